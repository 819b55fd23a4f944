/*
 * Judges from a program's path whether it may be replaced in place, and by whom it is managed if
 * not. A path is first resolved with realpath, then compared with a table of folders, and last its
 * folder is tried by creating a file there; an application bundle skips the table and has the
 * folder around the bundle tried. The checks return the refusal text, so an empty optional means
 * go ahead. Package tools are asked only for paths under /usr/bin/, and their output is parsed
 * here into owner names.
 */
#include "runner/update/location.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "common/error/error.hpp"
#include "common/proc/proc.hpp"
#include "common/text/utf8.hpp"

namespace lk::update {
namespace {

namespace fs = std::filesystem;

struct KindRow {
  std::string_view prefix;
  std::string_view word;
};
constexpr std::array<KindRow, 7> kKinds{{
    {"/nix/store/", "nix"},
    {"/usr/", "package"},
    {"/opt/", "other"},
    {"/snap/", "snap"},
    {"/var/lib/flatpak/", "flatpak"},
    {"/app/", "flatpak"},
    {"/gnu/store/", "other"},
}};

// The next non-empty component of `s` from `i` on ("" at the end).
std::string_view next_component(std::string_view s, std::size_t& i) {
  while (i < s.size() && s[i] == '/') ++i;
  // Both loops stop at the end of `s`, so `start` is at most s.size() and substr cannot throw.
  // From 0, "//usr//bin/x" gives "usr" and leaves `i` at 5, ready for the next call.
  const std::size_t start = i;
  while (i < s.size() && s[i] != '/') ++i;
  return s.substr(start, i - start);
}

// realpath allocates the result, so the unique_ptr frees it with free. A missing file or an empty
// path fails to resolve and is judged by its text as given.
fs::path canonical_or_given(const fs::path& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? fs::path(real.get()) : path;
}

// The folder of `path`, or nothing for an empty path or a bare root.
std::optional<fs::path> folder_of(const fs::path& path) {
  // The parent of "/" is "/" itself, so without this test a bare root would count as its own
  // folder.
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  // A bare name such as "larkspire" has no parent part and so no folder to test.
  if (parent.empty()) return std::nullopt;
  return parent;
}

// Returns nothing when the folder is writable and the refusal when it is not. Really creating a
// file also catches what mode bits do not show, such as a read-only file system.
std::optional<std::string> write_test(const fs::path& folder) {
  const fs::path probe = folder / (".larkspire-write-test-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::string(kManagedSentence) + " (" + lk::text::path_lossy(folder) + " is not writable: " +
           Error::os(errno).to_string() + ")";
  ::unlink(probe.c_str());  // a failure leaves the file behind; nothing more to do
  ::close(fd);
  return std::nullopt;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (lk::text::is_white_space(lk::text::next_scalar(s, i))) return true;
  return false;
}

// Trims the end but keeps leading white space: for "  a " the trimmed view starts at offset 2 with
// length 1, so the first 3 characters are kept.
std::string_view trim_end(std::string_view s) {
  const std::string_view t = lk::text::trim_white_space(s);
  return t.empty() ? t : s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

}  // namespace

// The lines are views into `text`, which must outlive them. A final line feed adds no empty line,
// so "a\n" gives one line, while "\n\n" gives two empty ones.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and loop
    // for ever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A path equal to the prefix counts as under it, with or without the last slash. ".." is compared
// like any other name, so callers resolve the path first where they can.
bool path_under(std::string_view path, std::string_view prefix) {
  if (!path.starts_with('/')) return false;
  std::size_t i = 0, j = 0;
  for (;;) {
    const std::string_view want = next_component(prefix, j);
    if (want.empty()) return true;
    // A path that ends early yields "" here, which differs from `want`, so "/usr" is not under
    // "/usr/bin/".
    if (next_component(path, i) != want) return false;
  }
}

std::optional<ManagedKind> package_managed_kind(const fs::path& path) {
  for (const auto& row : kKinds)
    if (path_under(path.native(), row.prefix))
      return ManagedKind{std::string(row.word), std::string(kManagedSentence) + " (" + lk::text::path_lossy(path) +
                                                    " is a package-managed location)"};
  return std::nullopt;
}

std::optional<std::string> check_writable(const fs::path& program) {
  // The bundle is looked for in the path as given, before links are resolved, and its answer is
  // final: the folder table is not consulted for it.
  if (auto bundle = find_app_bundle(program)) return check_bundle_location(*bundle);
  const fs::path canonical = canonical_or_given(program);
  if (auto kind = package_managed_kind(canonical)) return std::move(kind->refusal);
  auto folder = folder_of(canonical);
  if (!folder) return std::string(kManagedSentence);
  return write_test(*folder);
}

bool is_own_package_name(std::string_view name) {
  return name == "larkspire" || name == "larkspire-runner" || name == "larkspire-desktop";
}

InstallLocation check_install_location(const fs::path& program, const PackageQuery& query) {
  const fs::path canonical = canonical_or_given(program);
  if (auto kind = package_managed_kind(canonical)) {
    // Elsewhere in the table, /usr/local/bin/ included, the answer is the row's word and no tool
    // is started. Under /usr/bin/ one matching name is enough, and anything else falls through to
    // Managed.
    if (path_under(canonical.native(), "/usr/bin/")) {
      if (auto owner = query.package_owner(canonical)) {
        for (const auto& name : owner->names)
          if (is_own_package_name(name)) return {InstallLocation::OwnPackage{owner->manager}};
      }
    }
    return {InstallLocation::Managed{std::move(kind->word)}};
  }
  // A value here is a refusal, so true means the file cannot be replaced.
  if (check_writable(program)) return {InstallLocation::Managed{"folder"}};
  return {InstallLocation::Replaceable{}};
}

std::vector<std::string> parse_dpkg_owners(std::string_view output, std::string_view path) {
  std::vector<std::string> names;
  for (std::string_view line : split_lines(output)) {
    // Compares the end of the line, so "other: /usr/bin/larkspire2" is not taken for
    // /usr/bin/larkspire.
    if (!line.ends_with(path)) continue;
    std::string_view head = trim_end(line.substr(0, line.size() - path.size()));
    // What is left must be a name list closed by a colon; a line holding just the path has an
    // empty head and is skipped.
    if (head.empty() || head.back() != ':') continue;
    head.remove_suffix(1);
    for (;;) {
      const auto comma = head.find(',');
      // With no comma left, npos makes substr take the whole rest. "larkspire:amd64,
      // larkspire-runner" gives "larkspire", then "larkspire-runner"; an empty element is kept as
      // "".
      std::string_view element = lk::text::trim_white_space(head.substr(0, comma));
      names.emplace_back(element.substr(0, element.find(':')));  // drops ":amd64"
      if (comma == std::string_view::npos) break;
      head.remove_prefix(comma + 1);
    }
  }
  return names;
}

std::vector<std::string> parse_rpm_owners(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : split_lines(output)) {
    line = lk::text::trim_white_space(line);
    // A name has no white space, so messages such as "file X is not owned by any package" drop out
    // here.
    if (line.empty() || has_white_space(line)) continue;
    names.emplace_back(line);
  }
  return names;
}

std::optional<std::string> ProcessPackageTool::run(std::string_view program,
                                                   const std::vector<std::string>& args) const {
  proc::Command cmd;
  cmd.program = std::string(program);
  cmd.args = args;
  cmd.env_set = {{"LC_ALL", "C"}};
  cmd.out = proc::Stdio::pipe;
  cmd.err = proc::Stdio::pipe;
  auto ran = proc::run(cmd, limit_);
  // Output from a tool that failed or ran out of time is discarded, even if it had already printed
  // a plausible answer.
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  return lk::text::lossy_utf8(ran->out);
}

std::optional<PackageOwner> query_package_owner(const fs::path& path, const PackageTool& tool) {
  const std::string& text = path.native();
  if (!lk::text::is_valid_utf8(text)) return std::nullopt;
  // Any successful dpkg run settles the question, even when no name is parsed from it; rpm is
  // tried only when dpkg gives no answer.
  if (auto out = tool.run("dpkg", {"-S", text})) return PackageOwner{PackageManager::Dpkg, parse_dpkg_owners(*out, text)};
  if (auto out = tool.run("rpm", {"-qf", "--qf", "%{NAME}\n", text}))
    return PackageOwner{PackageManager::Rpm, parse_rpm_owners(*out)};
  return std::nullopt;
}

std::optional<fs::path> find_app_bundle(const fs::path& program) {
  const fs::path a = program.parent_path();
  const fs::path b = a.parent_path();
  const fs::path c = b.parent_path();
  // At the top of a path parent_path stops changing, so an equal neighbour means there are fewer
  // than three levels above the program.
  if (a == program || b == a || c == b) return std::nullopt;
  if (a.filename() != "MacOS" || b.filename() != "Contents") return std::nullopt;
  const std::string name = c.filename().native();
  const auto dot = name.rfind('.');
  // For "Larkspire.app" the dot is at 9 and the rest is "app". A dot at 0 is refused, so a folder
  // named just ".app" is no bundle, and the case must match.
  if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "app") return std::nullopt;
  return c;
}

std::optional<std::string> check_bundle_location(const fs::path& bundle) {
  if (is_translocated(bundle)) return std::string(kTranslocatedSentence);
  auto folder = folder_of(bundle);
  // A bundle given as a bare relative name is not refused here; run_bundle_branch turns it down
  // later because it needs a folder to work in.
  if (!folder) return std::nullopt;
  return write_test(*folder);
}

bool is_translocated(const fs::path& path) {
  const std::string text = lk::text::path_lossy(path);
  // The first text may stand anywhere in the path, the second only at its start, so
  // /Applications/Volumes/ does not match.
  return text.find("/AppTranslocation/") != std::string::npos || text.starts_with("/Volumes/");
}

}  // namespace lk::update
