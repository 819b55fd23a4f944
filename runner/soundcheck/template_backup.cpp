/*
 * Four pieces feed one another: an instant from the wall clock limits the search for the latest
 * saved template, the folder found there is read into memory, the newest settings folder supplies
 * a program version, and the last function joins these results into JSON text. The functions share
 * no state and pass data by value, so the caller decides the order. The searches answer a folder
 * they cannot list with an empty optional, while reading a template returns an error text and
 * drops whatever it had collected.
 */
#include "runner/soundcheck/template_backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/codec/base64.hpp"
#include "common/error/error.hpp"
#include "common/json/json.hpp"
#include "common/platform/fd.hpp"
#include "common/text/utf8.hpp"
#include "runner/state/dirs.hpp"

namespace lk::soundcheck {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemplateSuffix = ".bwtemplate";
constexpr std::string_view kPrefsSuffix = ".prefs";

std::string os_text(int code) { return Error::os(code).to_string(); }

// The seconds are widened before the multiplication, so it runs in 64 bits: 1700000000 s and 5 ns
// give 1700000000000000005.
std::int64_t nanos_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The names in a folder (without "." and ".."), or the errno of opening it.
std::expected<std::vector<std::string>, int> list_names(int dir_fd) {
  // closedir also closes the descriptor it was given, so the listing works on a duplicate and the
  // caller's descriptor stays usable for fstatat and openat. Both share one read position, so a
  // second listing through the same descriptor would not start at the beginning.
  int again = ::dup(dir_fd);
  if (again < 0) return std::unexpected(errno);
  DIR* d = ::fdopendir(again);
  if (!d) {
    // close may overwrite errno, so the cause is saved first.
    int e = errno;
    ::close(again);
    return std::unexpected(e);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and errno alone tells them apart, so it
  // has to be zero before the loop.
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return std::unexpected(e);
  return names;
}

// Reads the open regular file whole, but never more than `left` + 1 bytes: more than `left`
// means the limit is passed. The errno on a failed read.
std::expected<std::string, int> read_at_most(int fd, std::uint64_t left) {
  std::string out;
  char buf[65536];
  for (;;) {
    // The one extra byte tells a file that just fits from one that is too long. With `left` 0, an
    // empty file returns 0 bytes and passes, while a longer one returns 1 byte, which the caller
    // sees as over the limit. Each read is capped at `room`, so the subtraction cannot wrap.
    const std::uint64_t room = left + 1 - out.size();
    if (room == 0) return out;
    ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buf)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Splits at the dots and accepts decimal digits alone: "5.2.1" gives {5, 2, 1}. An empty part
// ("5." or "5..1"), another character or a part above 4294967295 rejects the whole text.
std::optional<std::vector<std::uint32_t>> version_parts(std::string_view text) {
  std::vector<std::uint32_t> parts;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint32_t v = 0;
    if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(v);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::int64_t file_time_now() {
  // The system clock is used because the result is compared with file times; a steady clock has an
  // unrelated starting point.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::path bitwig_templates_folder(const fs::path& home) {
  return state::bitwig_studio_folder(home) / "Library" / "Templates";
}

std::optional<TemplateCandidate> newest_template(const fs::path& templates, std::int64_t after) {
  std::error_code ec;
  fs::directory_iterator it(templates, ec);
  if (ec) return std::nullopt;
  std::optional<TemplateCandidate> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error midway ends the search but keeps the best template found so far.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || name.size() <= 10 || !name.ends_with(kTemplateSuffix)) continue;
    struct stat st{};
    // This one call also filters: it fails for a plain file with the right suffix and for a folder
    // without a project file, and both are skipped.
    if (::stat((it->path() / kTemplateProject).c_str(), &st) != 0) continue;
    const std::int64_t modified = nanos_of(st.st_mtim);
    // With `after` 100 and times 90, 120 and 110, the first is too early, the second is kept and
    // the third loses to it.
    if (modified <= after || (kept && modified <= kept->modified)) continue;
    kept = TemplateCandidate{name.substr(0, name.size() - kTemplateSuffix.size()), it->path(), modified};
  }
  return kept;
}

std::expected<TemplateFiles, std::string> backup_template(const fs::path& folder, const BeforeRead& before_read) {
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected("cannot read the template folder: " + os_text(errno));
  auto names = list_names(dir.get());
  if (!names) return std::unexpected("cannot read the template folder: " + os_text(names.error()));
  // A directory listing has no promised order. Sorting makes the output, and which file meets a
  // limit first, repeatable.
  std::ranges::sort(*names);  // byte order

  TemplateFiles out;
  std::uint64_t listed_total = 0;
  std::uint64_t read_total = 0;
  for (const std::string& name : *names) {
    struct stat st{};
    // Without following links, a link is reported as a link, so it is neither collected nor taken
    // for the "project" folder.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected("cannot read " + text::lossy_utf8(name) + ": " + os_text(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (name == "project") out.has_project_folder = true;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // links, FIFOs, sockets, devices
    // Checked before adding, so the ninth regular file is refused; folders and links do not count.
    if (out.files.size() >= kTemplateMaxFiles) return std::unexpected(std::string(kTooBigText));
    listed_total += static_cast<std::uint64_t>(st.st_size);
    if (listed_total > kTemplateMaxBytes) return std::unexpected(std::string(kTooBigText));

    if (before_read) before_read(name);
    // The entry may have changed since fstatat. A link put in its place makes the open fail, and a
    // FIFO opens without waiting for a writer, to be sorted out by the fstat below.
    platform::UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::unexpected("cannot read " + text::lossy_utf8(name) + ": " + os_text(errno));
    struct stat opened{};
    if (::fstat(file.get(), &opened) != 0) {
      return std::unexpected("cannot read " + text::lossy_utf8(name) + ": " + os_text(errno));
    }
    if (!S_ISREG(opened.st_mode)) continue;  // replaced since the listing
    // `read_total` is at most the limit here, because the check below returns otherwise, so the
    // difference cannot wrap.
    auto bytes = read_at_most(file.get(), kTemplateMaxBytes - read_total);
    if (!bytes) return std::unexpected("cannot read " + text::lossy_utf8(name) + ": " + os_text(bytes.error()));
    read_total += bytes->size();
    if (read_total > kTemplateMaxBytes) return std::unexpected(std::string(kTooBigText));
    // The name is converted only now, since opening the file needed its original bytes.
    out.files.push_back(TemplateFile{text::lossy_utf8(name), std::move(*bytes)});
  }
  if (std::ranges::none_of(out.files, [](const TemplateFile& f) { return f.name == kTemplateProject; })) {
    return std::unexpected("no " + std::string(kTemplateProject) + " in the template folder");
  }
  return out;
}

std::optional<std::string> newest_prefs_version(const fs::path& home) {
  std::error_code ec;
  fs::directory_iterator it(home / ".BitwigStudio" / "prefs", ec);
  if (ec) return std::nullopt;
  std::optional<std::string> kept;
  std::vector<std::uint32_t> kept_parts;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kPrefsSuffix) || name.size() <= 5) continue;
    std::string version = name.substr(0, name.size() - kPrefsSuffix.size());
    // Comparing numbers instead of text puts "5.10" above "5.2.1", because 10 is greater than 2 in
    // the second part.
    auto parts = version_parts(version);
    if (!parts) continue;
    // Lexicographic order is exactly the rule: the first difference decides, a prefix loses.
    if (kept && !(*parts > kept_parts)) continue;
    kept = std::move(version);
    kept_parts = std::move(*parts);
  }
  return kept;
}

std::string template_backup_body(const std::optional<std::string>& version, std::string_view name,
                                 const std::optional<std::string>& interface, const TemplateFiles& files) {
  // Created as an array explicitly, so that no files gives [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const TemplateFile& f : files.files) {
    nlohmann::json o = nlohmann::json::object();
    // File contents are arbitrary bytes, which a JSON string cannot hold directly.
    o["b64"] = codec::base64_encode(as_bytes(f.bytes));
    o["name"] = f.name;
    list.push_back(std::move(o));
  }
  nlohmann::json body = nlohmann::json::object();
  body["files"] = std::move(list);
  body["interface"] = interface.value_or("");
  body["program"] = "bitwig";
  body["program_version"] = version.value_or("");
  body["template"] = std::string(name);
  return json::dump_compact(body);
}

}  // namespace lk::soundcheck
