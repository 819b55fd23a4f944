/*
 * Collects the names of installed programs and matches them against the recipes' Linux hints.
 * `detect_programs_linux` walks the folders of the scan once and keeps the names in a
 * `LinuxProbe`; `match_evidence` then works on those lists alone, without touching the disk.
 * Folders and files that cannot be read are skipped, so a partly readable system still gives a
 * result.
 */
#include "runner/setup/linux_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/text/utf8.hpp"

namespace lk::setup {
namespace {

namespace fs = std::filesystem;

// Bytes outside A to Z pass unchanged, whatever the locale, so multi-byte UTF-8 characters stay
// intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because `std::equal` is given no end for `b` and would read past a
// shorter one.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Folders carry execute bits too, hence the regular-file test. 0111 accepts the bit for owner,
// group or others; it does not ask whether this user may run the file.
bool is_executable_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> list_commands(const std::vector<fs::path>& dirs) {
  std::vector<std::string> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // PATH often names folders that do not exist; one of them must not end the scan.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().native();
      if (text::is_valid_utf8(name) && is_executable_file(it->path())) out.push_back(std::move(name));
    }
  }
  // `std::unique` drops neighbours only, so the sort has to come first. A program present in two
  // folders is then listed once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The first `limit` bytes of a regular file (links followed); empty when it cannot be read.
// Opened without blocking, so a FIFO among the entries cannot stall the scan.
std::string read_head(const fs::path& p, std::size_t limit) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out;
  struct stat st;
  // The type is checked on the open descriptor, so it describes the very file that is read next.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(limit);
    std::size_t got = 0;
    while (got < limit) {
      // A read may return less than asked, so the loop goes on until the limit, the end of the
      // file or an error; bytes already read are kept.
      ssize_t n = ::read(fd, out.data() + got, limit - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}

// The unlocalised Name of the "[Desktop Entry]" group; empty when there is none.
std::string desktop_entry_name(std::string_view contents) {
  bool in_entry = false;
  std::size_t start = 0;
  while (start < contents.size()) {
    std::size_t end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    std::string_view line = contents.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      // Later groups such as "[Desktop Action ...]" have a `Name` of their own, which must not be
      // taken for the program's.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || line.starts_with('#')) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The whole key is compared, so a localised "Name[de]" does not match.
    if (text::trim_white_space(line.substr(0, eq)) != "Name") continue;
    return text::lossy_utf8(text::trim_white_space(line.substr(eq + 1)));
  }
  return {};
}

// The order of `dirs` is significant: an id found in an earlier folder hides the same id in later
// ones.
std::vector<MenuEntry> list_menu_entries(const std::vector<fs::path>& dirs) {
  std::vector<MenuEntry> out;
  std::set<std::string> seen;
  constexpr std::string_view suffix = ".desktop";
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string rel = it->path().lexically_relative(dir).native();
      // The size test drops a file called just ".desktop", which would give an empty id.
      if (rel.size() <= suffix.size() || !rel.ends_with(suffix) || !text::is_valid_utf8(rel)) continue;
      std::string id = rel.substr(0, rel.size() - suffix.size());
      std::replace(id.begin(), id.end(), '/', '-');
      std::error_code kind_ec;
      // The type is tested before the id is recorded, so a folder or broken link named like an
      // entry does not hide a real one further on.
      if (!it->is_regular_file(kind_ec) || !seen.insert(id).second) continue;
      out.push_back({id, desktop_entry_name(read_head(it->path(), kDesktopEntryReadLimit))});
    }
  }
  std::sort(out.begin(), out.end(), [](const MenuEntry& a, const MenuEntry& b) { return a.id < b.id; });
  return out;
}

bool any_hint(const std::vector<std::string>& hints, std::string_view name) {
  return std::ranges::any_of(hints, [&](const std::string& h) { return hint_matches(h, name); });
}

}  // namespace

// A lone "*" or "#" has an empty prefix and matches nothing, so it cannot claim every program.
bool hint_matches(std::string_view hint, std::string_view name) {
  if (hint.ends_with('*') || hint.ends_with('#')) {
    std::string_view prefix = hint.substr(0, hint.size() - 1);
    if (prefix.empty() || name.size() < prefix.size() || !ascii_iequals(prefix, name.substr(0, prefix.size()))) {
      return false;
    }
    if (hint.ends_with('*')) return true;
    std::string_view rest = name.substr(prefix.size());
    // `all_of` is true for an empty rest, which is how "ardour#" also matches plain "ardour".
    return std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; });
  }
  return !hint.empty() && ascii_iequals(hint, name);
}

LinuxProbe detect_programs_linux(const SystemScan& scan) {
  LinuxProbe probe;
  probe.commands = list_commands(scan.program_dirs);
  probe.menu_entries = list_menu_entries(scan.application_dirs);
  probe.flatpak_apps = scan.flatpak_apps.value_or(std::vector<std::string>{});
  return probe;
}

// Recipes form the outer loop, so evidence is grouped in recipe order, and one program may count
// for several recipes.
ProbeMatch LinuxProbe::match_evidence(const RecipeSet& recipes) const {
  ProbeMatch m;
  for (const auto& r : recipes.recipes) {
    if (!r.detect.linux_hints) continue;
    const LinuxHints& hints = *r.detect.linux_hints;
    for (const auto& c : commands) {
      if (any_hint(hints.executables, c)) m.evidence.push_back({r.id, "command " + c});
    }
    for (const auto& e : menu_entries) {
      bool by_id = any_hint(hints.desktop_ids, e.id);
      bool by_name = !e.name.empty() && std::ranges::any_of(hints.desktop_names, [&](const std::string& p) {
        return name_matches(p, e.name);
      });
      // An entry that matches by both id and name still gives one piece of evidence.
      if (by_id || by_name) m.evidence.push_back({r.id, "app menu entry " + (e.name.empty() ? e.id : e.name)});
    }
    for (const auto& app : flatpak_apps) {
      if (any_hint(hints.flatpak, app)) m.evidence.push_back({r.id, "Flatpak app " + app});
    }
  }
  m.checked = {
      "The names of the programs in the folders of your PATH",
      "The names of the apps in your app menu, Flatpak and Snap apps included",
      "Whether each program's usual project folder exists, such as Documents/Bitwig Studio",
      "Only names were looked at. No project or audio file was opened.",
  };
  return m;
}

}  // namespace lk::setup
