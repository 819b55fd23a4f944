#include "runner/daemon/dawproject.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "runner/pack/path_names.hpp"

namespace lk::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = "dawproject";

// Rules on the name alone: a name other than "..", with the extension "dawproject".
bool has_dawproject_name(std::string_view name) {
  if (name.empty() || name == "..") return false;
  const auto ext = upload::extension_text(fs::path(name));
  return ext && upload::equals_ascii_nocase(*ext, kExtension);
}

// The entry itself (a final link not followed) is a regular file.
bool is_regular_entry(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool is_dawproject_candidate(const fs::path& folder, const fs::path& path) {
  if (!path.has_filename() || !has_dawproject_name(path.filename().native())) return false;
  std::error_code ec;
  const fs::path parent = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  if (ec) return false;
  const fs::path watched = fs::canonical(folder, ec);
  if (ec || parent != watched) return false;
  return is_regular_entry(path);
}

void scan_watch_folder(const fs::path& folder, std::set<fs::path>& pending) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  // Entries come from this folder's own listing, so they lie directly in it: only the name and
  // the entry's type are left to test.
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || !has_dawproject_name(name)) continue;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG) continue;
    fs::path entry = folder / name;
    if (is_regular_entry(entry)) pending.insert(std::move(entry));
  }
  ::closedir(dir);
}

Result<> check_dawproject_zip(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail_os(errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // Non-blocking, so a FIFO swapped in after the check cannot hold the open.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return fail_os(errno);
  if (::fstat(file.fd, &st) != 0) return fail_os(errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");

  int code = 0;
  zip_t* archive = ::zip_fdopen(file.fd, 0, &code);
  if (!archive) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string reason = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail("not a readable zip: " + reason);
  }
  file.fd = -1;  // the archive owns it now
  const bool found = ::zip_name_locate(archive, "project.xml", ZIP_FL_ENC_RAW) >= 0;
  ::zip_discard(archive);
  if (!found) return fail("zip has no project.xml");
  return {};
}

}  // namespace lk::daemon
