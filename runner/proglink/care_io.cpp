/*
 * Carries out the care's outside work on the real system: POSIX calls list and test paths,
 * platform helpers rename, read and write, and a walk over a proc tree finds a running program.
 * Looking that fails turns into an empty answer (no items, false or nullopt), while rename and
 * write hand their error to the caller. The process search narrows from numeric folder name to
 * comm to status, so the uid is read only for processes whose name matched.
 */
#include "runner/proglink/care_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "common/platform/files.hpp"
#include "common/proc/proc.hpp"
#include "common/text/utf8.hpp"

namespace lk::proglink {
namespace {

namespace fs = std::filesystem;

// Owns the directory stream and closes it on every way out. `d` is null when opendir failed, so
// callers test it before reading. Copying is deleted because two owners would close the same
// stream twice.
struct Dir {
  DIR* d = nullptr;
  explicit Dir(const fs::path& p) : d(::opendir(p.c_str())) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

bool all_digits(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The effective uid from a /proc/<pid>/status text ("Uid:\treal\teffective\tsaved\tfs").
std::optional<uid_t> effective_uid(std::string_view status) {
  for (std::size_t at = 0; at < status.size();) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    // Moves past the newline. After a last line without one, this is size + 1, which ends the
    // loop.
    at = end + 1;
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    // Field 0 is the real uid and is only skipped; field 1 is the effective one. For
    // "Uid:\t1000\t1001\t1001\t1001" the first pass removes 1000 and the second returns 1001.
    for (int field = 0; field < 2; ++field) {
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      std::size_t len = 0;
      while (len < line.size() && line[len] >= '0' && line[len] <= '9') ++len;
      if (len == 0) return std::nullopt;
      if (field == 1) {
        uid_t uid = 0;
        // A number too large for uid_t is an error here and gives none, so it cannot wrap round to
        // some other user's uid.
        auto [p, ec] = std::from_chars(line.data(), line.data() + len, uid);
        if (ec != std::errc() || p != line.data() + len) return std::nullopt;
        return uid;
      }
      line.remove_prefix(len);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<DirItem> FileCareStorage::list_dir(const fs::path& folder) {
  std::vector<DirItem> out;
  Dir dir(folder);
  if (!dir.d) return out;
  const int dfd = ::dirfd(dir.d);
  while (const dirent* e = ::readdir(dir.d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!text::is_valid_utf8(name)) continue;
    struct stat st {};
    // The lookup is relative to the open directory and does not follow links, so a link to a
    // folder is described as a link and gets is_dir false.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    out.push_back(DirItem{std::string(name), std::max<std::int64_t>(st.st_mtim.tv_sec, 0), S_ISDIR(st.st_mode)});
  }
  return out;
}

bool FileCareStorage::exists(const fs::path& path) {
  struct stat st {};
  // stat fails on a dangling link, so such a link counts as not existing.
  return ::stat(path.c_str(), &st) == 0;
}

Result<> FileCareStorage::rename(const fs::path& from, const fs::path& to) {
  return platform::rename_no_replace(from, to);
}

bool FileCareStorage::folder_in_use(const fs::path&) { return false; }

std::optional<std::string> FileCareStorage::read(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Result<> FileCareStorage::write(const fs::path& path, std::string_view bytes) {
  return platform::write_atomically(path, bytes);
}

bool bitwig_running_in(const fs::path& proc_root, uid_t uid, std::span<const std::string_view> names) {
  Dir dir(proc_root);
  if (!dir.d) return false;
  while (const dirent* e = ::readdir(dir.d)) {
    if (!all_digits(e->d_name)) continue;
    const fs::path process = proc_root / e->d_name;
    auto comm = platform::read_file(process / "comm");
    if (!comm) continue;
    std::string_view name = *comm;
    // The kernel ends comm with a newline, which would defeat the exact comparison with `names`.
    if (name.ends_with('\n')) name.remove_suffix(1);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    auto status = platform::read_file(process / "status");
    if (!status) continue;
    // An empty optional never equals a uid, so a status without a readable Uid line is no match.
    // After another user's process the walk goes on.
    if (effective_uid(*status) == uid) return true;
  }
  return false;
}

SystemCareLauncher::SystemCareLauncher() : SystemCareLauncher("/proc", ::geteuid()) {}

SystemCareLauncher::SystemCareLauncher(fs::path proc_root, uid_t uid) : proc_root_(std::move(proc_root)), uid_(uid) {}

bool SystemCareLauncher::bitwig_running() { return bitwig_running_in(proc_root_, uid_, kBitwigProcessNames); }

bool SystemCareLauncher::open_project(const fs::path& project_file) {
  proc::Command command;
  command.program = "bitwig-studio";
  // An absolute path, so a project name can never read as one of the program's options.
  std::error_code ec;
  const fs::path file = fs::absolute(project_file, ec);
  if (ec) return false;
  command.args = {file.string()};
  // True says only that the process was started, not that the project opened in it.
  return proc::spawn_detached(command).has_value();
}

}  // namespace lk::proglink
