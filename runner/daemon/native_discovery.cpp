/*
 * Turns a home folder and a list of watched folders into a sorted, capped list of Ardour and
 * Reaper session files. find_ardour_folders and find_reaper_folders parse settings text loaded by
 * read_small_text and return sets of folders and sessions to look at. find_native_session_folders
 * adds the watched folders to both sets, lists them through list_folder and collects matching
 * regular files. One set of paths is shared by the Ardour and Reaper passes, so a file reached by
 * several routes is reported once. Sorting has to come before the cut to the cap, so that the
 * first paths are kept and not the first found.
 */
#include "runner/daemon/native_discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "common/text/utf8.hpp"
#include "runner/setup/ardour_folder.hpp"

namespace lk::daemon {
namespace fs = std::filesystem;

namespace {

// Independent of the locale; bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Follows links, so a settings folder or a recent session that is a link to a folder still counts.
bool is_dir_following(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Refuses a link to a folder, so a scan of a parent does not descend through links.
bool is_dir_no_follow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only the last component is left unresolved; links among the parent folders of the path are still
// followed.
bool is_file_no_follow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

template <typename F>
void list_names(const fs::path& folder, std::size_t limit, F&& each) {
  list_folder(folder, limit, [&](std::string_view name, unsigned char) { return each(name); });
}

bool starts_with_dot(std::string_view name) { return !name.empty() && name.front() == '.'; }

// Every file with the extension directly in the folder.
void add_files_with_extension(const fs::path& folder, std::string_view ext, NativeProgram program,
                              std::set<fs::path>& paths, std::vector<SessionCandidate>& out) {
  list_names(folder, SIZE_MAX, [&](std::string_view name) {
    const fs::path entry = folder / name;
    // The extension test comes first, so a path enters the set only when it is a match; insert
    // then reports whether it is new.
    if (has_extension(entry, ext) && paths.insert(entry).second) out.push_back({entry, program});
    return true;
  });
}

// Numeric version for ordering settings folders: "ardour10" gives 10 and ranks above "ardour8"
// with 8, which a text comparison would reverse. A name without digits, or with a number too large
// for 32 bits, gives 0 and ranks lowest.
std::uint32_t folder_version(std::string_view name) {
  std::string digits;
  for (char c : name)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.empty()) return 0;
  std::uint32_t v = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) return 0;
  return v;
}

// The separator has to go first: parent_path of "/a/b/" is "/a/b", not "/a".
fs::path parent_of(const fs::path& p) { return without_trailing_separator(p).parent_path(); }

}  // namespace

void list_folder(const fs::path& folder, std::size_t limit,
                 const std::function<bool(std::string_view name, unsigned char kind)>& each) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::size_t seen = 0;
  while (seen < limit) {
    const dirent* e = ::readdir(dir);
    if (!e) break;
    // The view points into the entry readdir returned, which the next readdir or closedir may
    // overwrite, so a callback that keeps the name must copy it.
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    ++seen;
    if (!each(name, e->d_type)) break;
  }
  ::closedir(dir);
}

fs::path without_trailing_separator(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

std::optional<std::string> name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A name ending in a dot, such as "Jam.", gives an empty extension, which is not the same as
  // none.
  const std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

// "C:\Band" passes and "C:Band" does not. The length test keeps the three index reads inside the
// text.
bool is_absolute_path_text(std::string_view text) {
  if (!text.empty() && text.front() == '/') return true;
  if (text.size() >= 3) {
    const char l = ascii_lower(text[0]);
    if (l >= 'a' && l <= 'z' && text[1] == ':' && (text[2] == '\\' || text[2] == '/')) return true;
  }
  return false;
}

std::optional<std::string> read_small_text(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // A file of exactly the limit is accepted; one byte more is refused.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsBytes) return std::nullopt;
  // Non-blocking, so a FIFO swapped in after the check cannot hold the pass.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  // Checks again on the descriptor, because the path may name a different file by the time it is
  // opened.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    char buf[65536];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // The file can grow after the size check, so the limit is applied to the bytes actually
      // read; the text exceeds it by at most one buffer before the read stops.
      if (text.size() > kMaxSettingsBytes) {
        ok = false;
        break;
      }
    }
    // After a read error or an overrun nothing is returned, so callers never parse a truncated
    // file.
    if (ok && text::is_valid_utf8(text)) out = std::move(text);
  }
  ::close(fd);
  return out;
}

bool has_extension(const fs::path& entry, std::string_view extension) {
  // The name is tested before lstat, so entries with other extensions cost no system call.
  const auto ext = name_extension(entry.filename().native());
  if (!ext || !iequals(*ext, extension)) return false;
  return is_file_no_follow(entry);
}

ArdourFolders find_ardour_folders(const fs::path& home) {
  ArdourFolders out;
  fs::path default_parent = home;
  std::vector<std::pair<std::uint32_t, fs::path>> configs;
  for (const char* root : {".config", ".var/app/org.ardour.Ardour/config", "AppData/Local", "AppData/Roaming",
                           "Library/Preferences"}) {
    const fs::path r = home / root;
    list_names(r, SIZE_MAX, [&](std::string_view name) {
      const std::string lname = lower(text::lossy_utf8(name));
      // The lossy lower-case copy serves only for matching; the path is built from the original
      // bytes, so it still names the real folder.
      if (lname.starts_with("ardour") && is_dir_following(r / name)) configs.emplace_back(folder_version(lname), r / name);
      return true;
    });
  }
  // Ascending by version, then by path, so in the loop below the highest version with a non-empty
  // option has the last word. The recent lists of all versions are accumulated instead.
  std::sort(configs.begin(), configs.end());
  for (const auto& [version, folder] : configs) {
    if (auto text = read_small_text(folder / "config")) {
      // Read exactly as the service's own edit of this option reads it (the element Ardour
      // reads, never markup in a comment), so a folder the service set is the folder watched.
      if (auto option = setup::session_parent_option(*text)) {
        const std::string& value = *option;
        // With home "/h", "~" gives "/h" and "~/Music" gives "/h/Music". An empty value keeps what
        // a lower version set.
        if (value == "~") default_parent = home;
        else if (value.starts_with("~/")) default_parent = home / value.substr(2);
        else if (!value.empty()) default_parent = fs::path(value);
      }
    }
    if (auto text = read_small_text(folder / "recent")) {
      std::vector<std::string_view> lines;
      std::string_view rest(*text);
      for (;;) {
        const std::size_t nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      // Lines come in pairs, a name and then its path, so the paths are at indexes 1, 3, 5 and so
      // on. An unpaired last name is never taken for a path.
      for (std::size_t i = 1; i < lines.size(); i += 2) {
        const std::string_view p = trim(lines[i]);
        if (!is_absolute_path_text(p)) continue;
        const fs::path session = without_trailing_separator(fs::path(std::string(p)));
        // The root is its own parent, and a drive-letter path with backslashes has an empty one
        // here; neither adds a folder to scan.
        if (const fs::path parent = session.parent_path(); !parent.empty() && parent != session)
          out.parents.insert(parent);
        out.sessions.insert(session);
      }
    }
  }
  out.parents.insert(without_trailing_separator(default_parent));
  return out;
}

ReaperFolders find_reaper_folders(const fs::path& home) {
  ReaperFolders out;
  for (const char* ini : {".config/REAPER/reaper.ini", ".var/app/fm.reaper.Reaper/config/REAPER/reaper.ini",
                          "AppData/Roaming/REAPER/reaper.ini"}) {
    const auto text = read_small_text(home / ini);
    if (!text) continue;
    // Reset for each file, so an open section does not carry over into the next one.
    bool recent = false;
    std::string_view rest(*text);
    for (bool more = true; more;) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // The last line may lack a newline; it is still handled before the loop ends.
      if (nl == std::string_view::npos) more = false;
      else rest.remove_prefix(nl + 1);
      line = trim(line);
      if (line.starts_with('[')) {
        recent = iequals(line, "[recent]");
        continue;
      }
      if (!recent) continue;
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      if (!lower(line.substr(0, eq)).starts_with("recent")) continue;
      // Not trimmed after the "=", so a value that starts with a space fails the absolute path
      // test.
      const std::string_view value = line.substr(eq + 1);
      if (value.empty() || !lower(value).ends_with(".rpp") || !is_absolute_path_text(value)) continue;
      const fs::path project{std::string(value)};
      if (const fs::path parent = parent_of(project); !parent.empty() && parent != project) out.parents.insert(parent);
      out.projects.insert(project);
    }
  }
  for (const char* folder : {"Documents/REAPER Media", "REAPER Media", "Documents/REAPER Projects"})
    out.parents.insert(home / folder);
  return out;
}

std::vector<SessionCandidate> find_native_session_folders(const fs::path& home, const std::vector<fs::path>& watched) {
  std::set<fs::path> paths;
  std::vector<SessionCandidate> found;

  ArdourFolders ardour = find_ardour_folders(home);
  // "/w/" and "/w" are different set elements, so the separator is dropped to avoid scanning one
  // folder twice.
  for (const auto& w : watched) ardour.parents.insert(without_trailing_separator(w));
  PathSet sessions;
  for (const auto& s : ardour.sessions)
    if (is_dir_following(s)) sessions.insert(s);
  for (const auto& parent : ardour.parents) {
    list_names(parent, kMaxParentEntries, [&](std::string_view name) {
      if (starts_with_dot(text::lossy_utf8(name))) return true;
      const fs::path entry = parent / name;
      std::string file(name);
      file += ".ardour";
      // A scanned folder is a session only if it holds a file named after itself, such as
      // Song/Song.ardour. Once accepted, its other .ardour files become candidates too.
      if (is_file_no_follow(entry / file) && is_dir_no_follow(entry)) sessions.insert(entry);
      return true;
    });
  }
  for (const auto& folder : sessions) add_files_with_extension(folder, "ardour", NativeProgram::Ardour, paths, found);

  ReaperFolders reaper = find_reaper_folders(home);
  for (const auto& w : watched) reaper.parents.insert(without_trailing_separator(w));
  for (const auto& project : reaper.projects)
    if (is_file_no_follow(project) && paths.insert(project).second) found.push_back({project, NativeProgram::Reaper});
  for (const auto& parent : reaper.parents) {
    add_files_with_extension(parent, "rpp", NativeProgram::Reaper, paths, found);
    list_names(parent, kMaxParentEntries, [&](std::string_view name) {
      if (starts_with_dot(text::lossy_utf8(name))) return true;
      const fs::path entry = parent / name;
      if (is_dir_no_follow(entry)) add_files_with_extension(entry, "rpp", NativeProgram::Reaper, paths, found);
      return true;
    });
  }

  // Paths compare by component, so "a/b" sorts before "a-b", although "-" precedes "/" as text.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  if (found.size() > kMaxSessionCandidates) found.resize(kMaxSessionCandidates);
  return found;
}

}  // namespace lk::daemon
