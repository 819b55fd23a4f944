/*
 * Unpacks, checks and swaps macOS app bundles for the self-updater. The pieces fit a fixed order:
 * unpack the archive and find its single app, check its identity and signature, then have
 * `replace_app` rename it into place, with `rollback_app` as the way back. No state is kept
 * between calls; what lasts is on disk, at the paths that `app_paths` derives. External tools are
 * reached through `SystemTools`, so a caller can supply another implementation.
 */
#include "runner/update/bundle.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "common/platform/fd.hpp"
#include "common/proc/proc.hpp"
#include "common/text/utf8.hpp"
#include "runner/status/desktop_notify.hpp"
#include "runner/update/location.hpp"

namespace lk::update {
namespace {

namespace fs = std::filesystem;

// A tool that cannot start or runs past `limit` gives nothing; `need_success` also refuses a
// failing exit status. Both streams are captured and joined, standard output first, because
// codesign writes its description to standard error.
std::optional<std::string> run_tool(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit, bool need_success) {
  proc::Command cmd;
  cmd.program = std::string(program);
  cmd.args = args;
  cmd.out = proc::Stdio::pipe;
  cmd.err = proc::Stdio::pipe;
  auto ran = proc::run(cmd, limit);
  if (!ran || ran->timed_out) return std::nullopt;
  if (need_success && !ran->status.success()) return std::nullopt;
  return lk::text::lossy_utf8(ran->out) + lk::text::lossy_utf8(ran->err);
}

// lstat looks at the link itself, so a dangling link counts as existing; the two checks below
// follow links and would call it missing.
bool exists_no_follow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_dir_followed(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_followed(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<> rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_os(errno);
  return {};
}

// The file's bytes, or nothing when it cannot be read or is larger than `limit`.
std::optional<std::string> read_small_file(const fs::path& path, std::uint64_t limit) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  // Checked on the open descriptor, so the answer belongs to the very file that is read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > limit) return std::nullopt;  // grew past the limit while read
  }
  return data;
}

std::optional<std::string> string_item(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text) return std::nullopt;
  // Copied because the pointer belongs to the plist tree, which the caller frees.
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<std::string> ProcessSystemTools::output_if_success(std::string_view program,
                                                                 const std::vector<std::string>& args) const {
  return run_tool(program, args, limit_, true);
}

std::optional<std::string> ProcessSystemTools::output_any_status(std::string_view program,
                                                                 const std::vector<std::string>& args) const {
  return run_tool(program, args, limit_, false);
}

std::string_view bundle_identifier() { return status::kNotificationAppId; }

Result<fs::path> unpack_zip_with_ditto(const fs::path& archive, const fs::path& dest, const SystemTools& tools) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(Error::from(ec));
  if (!tools.output_if_success(kDittoPath, {"-x", "-k", lk::text::path_lossy(archive), lk::text::path_lossy(dest)}))
    return fail("could not unpack the download");
  // Every app folder directly inside `dest` is counted, so one left there from before would make
  // the count two and fail the unpacking.
  std::vector<fs::path> apps;
  fs::directory_iterator it(dest, ec);
  if (ec) return fail(Error::from(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the listing of what follows it
    if (is_app_dir(it->path())) apps.push_back(it->path());
  }
  if (apps.size() != 1) return fail("the download holds " + std::to_string(apps.size()) + " apps, expected one");
  return apps.front();
}

bool is_app_dir(const fs::path& path) {
  const std::string name = path.filename().native();
  // The last dot decides: "Larkspire.app" passes, "Larkspire.app.zip" does not, and a bare ".app"
  // is refused because its dot comes first. The comparison is case-sensitive.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "app") return false;
  return is_dir_followed(path);
}

std::optional<BundleInfo> read_bundle_info(const fs::path& app) {
  auto data = read_small_file(app / "Contents" / "Info.plist", kMaxInfoPlistBytes);
  if (!data) return std::nullopt;
  plist_t root = nullptr;
  // The length parameter has 32 bits, so the size limit passed above has to stay within that
  // range. A text that does not parse leaves `root` null.
  plist_from_memory(data->data(), static_cast<std::uint32_t>(data->size()), &root);
  if (!root) return std::nullopt;
  // Frees the whole tree on each return below; the nodes read from it must not be freed on their
  // own.
  std::unique_ptr<void, decltype(&plist_free)> owned(root, &plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  auto identifier = string_item(root, "CFBundleIdentifier");
  auto version = string_item(root, "CFBundleShortVersionString");
  if (!identifier || !version) return std::nullopt;
  return BundleInfo{std::move(*identifier), std::move(*version)};
}

// Identity comes first, then the version, then the two programs inside, so the error names the
// most basic mismatch. The version is compared as text: "1.2" and "1.2.0" differ.
Result<> check_new_app(const fs::path& app, std::string_view version) {
  auto info = read_bundle_info(app);
  if (!info) return fail("the new app has no readable Info.plist");
  if (info->identifier != bundle_identifier())
    return fail("the new app is " + lk::text::debug_quote(info->identifier) + ", not Larkspire");
  if (info->version != version)
    return fail("the new app says it is version " + info->version + ", not " + std::string(version));
  for (std::string_view inner : {kBundleRunner, kBundleWindow})
    if (!is_regular_followed(app / inner)) return fail("the new app is missing " + std::string(inner));
  return {};
}

std::optional<std::string> team_identifier(const SystemTools& tools, const fs::path& app) {
  auto out = tools.output_any_status(kCodesignPath, {"-dv", "--verbose=2", lk::text::path_lossy(app)});
  if (!out) return std::nullopt;
  constexpr std::string_view kPrefix = "TeamIdentifier=";
  for (std::string_view line : split_lines(*out)) {
    line = lk::text::trim_white_space(line);
    if (!line.starts_with(kPrefix)) continue;
    const std::string_view team = lk::text::trim_white_space(line.substr(kPrefix.size()));
    // codesign prints "not set" for a signature that carries no team, which is treated like having
    // none.
    if (team.empty() || team == "not set") return std::nullopt;
    return std::string(team);
  }
  return std::nullopt;
}

Result<> check_app_signature(const fs::path& installed, const fs::path& fresh, const SystemTools& tools) {
  if (!tools.output_if_success(kCodesignPath, {"--verify", "--deep", "--strict", lk::text::path_lossy(fresh)}))
    return fail("the new app's signature is not valid");
  const auto team = team_identifier(tools, installed);
  // Without a team on the installed app there is nothing to compare, and the verification above
  // decides alone.
  if (!team) return {};
  // A new app without a readable team gives an empty optional, which differs from the installed
  // team and is refused.
  if (team_identifier(tools, fresh) != team) return fail("the new app was not signed by the same developer as this one");
  return {};
}

AppPaths app_paths(const fs::path& bundle) {
  const std::string name = bundle.filename().empty() ? std::string("Larkspire.app") : lk::text::path_lossy(bundle.filename());
  const fs::path folder = bundle.parent_path();
  // Both names are hidden siblings of the bundle, which keeps the later renames within one folder:
  // "/Applications/Larkspire.app" gets "/Applications/.Larkspire.app.new" and
  // "/Applications/.Larkspire.app.previous".
  return AppPaths{bundle, folder / ("." + name + ".new"), folder / ("." + name + ".previous")};
}

Result<> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // removes a link itself and never descends through one
  // A path that is already gone counts as removed.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::from(ec));
  return {};
}

// Needs the new app complete at `staged`. Between the two renames nothing stands at `current`; if
// the second fails, the old app is moved back and the error still names the failed step.
Result<> replace_app(const AppPaths& paths) {
  // Anything at all, a dangling link included: it would make the rename below fail.
  if (exists_no_follow(paths.previous)) {
    if (auto r = remove_tree(paths.previous); !r)
      return std::unexpected(std::move(r.error()).context(path_context("removing {}", paths.previous)));
  }
  if (auto r = rename_path(paths.current, paths.previous); !r)
    return std::unexpected(std::move(r.error()).context(path_context("keeping the old app as {}", paths.previous)));
  if (auto r = rename_path(paths.staged, paths.current); !r) {
    (void)rename_path(paths.previous, paths.current);
    return std::unexpected(std::move(r.error()).context(path_context("replacing {}", paths.current)));
  }
  return {};
}

// Swaps `current` and `previous` by way of a third name, so a second rollback returns to the newer
// app. The check comes first, so a missing previous version leaves everything untouched.
Result<> rollback_app(const AppPaths& paths) {
  if (!is_dir_followed(paths.previous))
    return fail("There is no previous version to go back to (" + lk::text::path_lossy(paths.previous) +
                " does not exist).");
  std::string name = paths.current.filename().native();
  if (name.empty() || !lk::text::is_valid_utf8(name)) name = "app";
  const fs::path undo = paths.current.parent_path() / (name + ".undo");
  (void)remove_tree(undo);
  // A full folder left at the undo path would make this rename fail, hence the removal just before
  // it.
  if (auto r = rename_path(paths.current, undo); !r)
    return std::unexpected(std::move(r.error()).context("keeping the current app"));
  if (auto r = rename_path(paths.previous, paths.current); !r) {
    (void)rename_path(undo, paths.current);
    return std::unexpected(std::move(r.error()).context("restoring the previous app"));
  }
  // The older app is already in place at this point; an error here means that the replaced one
  // still lies at the undo path.
  if (auto r = rename_path(undo, paths.previous); !r)
    return std::unexpected(std::move(r.error()).context("keeping the replaced app as the previous one"));
  return {};
}

}  // namespace lk::update
