#include "common/platform/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/text/utf8.hpp"

namespace lk::platform {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Result<> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The file a chain of links at `target` leads to: the target itself when it is no link (or
// cannot be looked at: the steps after report that). A relative link is read from its own
// folder. More than 40 links in a row, as the system counts, is ELOOP.
Result<std::filesystem::path> linked_file(std::filesystem::path target) {
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
      if (n < 0) return fail_os(errno);
      if (static_cast<std::size_t>(n) < link.size()) {
        link.resize(static_cast<std::size_t>(n));
        break;
      }
      link.resize(link.size() * 2);  // the link grew since lstat
    }
    std::filesystem::path next(link);
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return fail_os(ELOOP);
}

}  // namespace

Result<> create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(Error::from(ec));
  return {};
}

Result<> create_private_dir_all(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::filesystem::path cur;
  for (const auto& part : path) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    // An existing folder is fine; mkdir may also refuse one we may not write beside.
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail_os(ENOTDIR);
      continue;
    }
    return fail_os(err);
  }
  return {};
}

Result<> write_atomically(const std::filesystem::path& link_or_target, std::string_view contents,
                          std::optional<std::filesystem::perms> mode) {
  auto resolved = linked_file(link_or_target);
  if (!resolved) return fail(std::move(resolved.error()));
  const std::filesystem::path& target = *resolved;
  std::filesystem::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return fail("no parent dir");
  if (auto r = create_dir_all(parent); !r) return r;

  // The mode the new file gets: the given one, else that of the file it replaces; a new file
  // without a given mode is left to the umask.
  std::optional<mode_t> bits;
  if (mode) bits = static_cast<mode_t>(*mode & std::filesystem::perms::all);
  struct stat old {};
  if (!bits && ::stat(target.c_str(), &old) == 0) bits = old.st_mode & 0777;

  std::filesystem::path tmp = parent / (target.filename().native() + ".tmp" + std::to_string(::getpid()));
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits ? 0600 : 0666));
  if (f.fd < 0) return fail_os(errno);
  // Set before a byte is written, so contents kept private are never readable by others.
  if (bits && ::fchmod(f.fd, *bits) != 0) return fail_os(errno);
  if (auto r = write_all(f.fd, contents); !r) return r;
  if (::fsync(f.fd) != 0) return fail_os(errno);
  if (::close(f.release()) != 0) return fail_os(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail_os(errno);

  // Make the rename itself durable. A folder that cannot be opened or flushed does not undo a
  // write that has already replaced the target, so this step reports nothing.
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return fail_os(errno);
  std::string out;
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Result<> rename_no_replace_fallback(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return fail_os(errno);
  if (S_ISDIR(st.st_mode)) {
    // A folder cannot be hard-linked: check, then rename. rename(2) still refuses to put a
    // folder over a file or over a folder that is not empty, so only an empty folder created
    // between the check and the rename could be replaced.
    if (::lstat(to.c_str(), &st) == 0) return fail_os(EEXIST);
    if (errno != ENOENT) return fail_os(errno);
    if (::rename(from.c_str(), to.c_str()) != 0) return fail_os(errno);
    return {};
  }
  if (::link(from.c_str(), to.c_str()) != 0) return fail_os(errno);
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());  // keep one name only; the source stays where it was
    return fail_os(err);
  }
  return {};
}

Result<> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail_os(errno);
#endif
  return rename_no_replace_fallback(from, to);
}

Result<> remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::os(errno).context(path_context("removing {}", path)));
  return {};
}

}  // namespace lk::platform
