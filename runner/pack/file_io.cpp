/*
 * Wraps POSIX descriptor calls so that each failure comes back as a result holding the errno
 * error. Opening goes through one helper, and the read and write loops retry interrupted calls and
 * carry on after partial transfers. The buffered writer sits on top of a file it does not own:
 * small pieces gather in memory and reach the descriptor on a flush, so its owner must flush
 * before relying on the file's contents. The stat helpers at the end serve callers that have only
 * a path.
 */
#include "runner/pack/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lk::upload {

namespace {
uint64_t nanoseconds(const struct timespec& t) {
  // A negative second count would wrap to a huge value in the unsigned cast, so it becomes 0.
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

Result<File> open_with(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    // A signal can interrupt the open before it yields a descriptor, hence the retry. O_CLOEXEC
    // keeps the descriptor from leaking into programs the process executes.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_os(errno);
  return File(fd);
}
}  // namespace

Result<File> File::open_read(const std::filesystem::path& path) { return open_with(path, O_RDONLY); }
Result<File> File::open_read_nofollow(const std::filesystem::path& path) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of hanging.
  return open_with(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}
Result<File> File::create(const std::filesystem::path& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

Result<size_t> File::read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_.get(), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail_os(errno);
  }
}

Result<size_t> File::read_full(void* buf, size_t n) {
  size_t got = 0;
  auto* p = static_cast<unsigned char*>(buf);
  // One read may return less than asked before the end of the file, so only a count of 0 ends the
  // loop early.
  while (got < n) {
    auto r = read(p + got, n - got);
    if (!r) return fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

Result<> File::write_all(const void* data, size_t n) {
  auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t r = ::write(fd_.get(), p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

Result<> File::write_at(const void* data, size_t n, uint64_t offset) {
  auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t r = ::pwrite(fd_.get(), p, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return {};
}

Result<> File::seek(uint64_t offset) {
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail_os(errno);
  return {};
}

Result<> File::sync() {
  if (::fsync(fd_.get()) != 0) return fail_os(errno);
  return {};
}

Result<struct stat> File::stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail_os(errno);
  return st;
}

Result<> BufferedWriter::write(const void* data, size_t n) {
  // Buffered bytes must go out before this piece to keep the order. With a capacity of 10, 8 bytes
  // held and 4 arriving, the 8 are flushed and the 4 start a new buffer.
  if (buf_.size() + n > cap_) {
    if (auto r = flush(); !r) return r;
  }
  // The buffer is empty here: either it was just flushed, or n equals the capacity and nothing was
  // held.
  if (n >= cap_) {
    if (auto r = file_.write_all(data, n); !r) return r;
  } else {
    auto* p = static_cast<const unsigned char*>(data);
    buf_.insert(buf_.end(), p, p + n);
  }
  pos_ += n;
  return {};
}

Result<> BufferedWriter::flush() {
  if (buf_.empty()) return {};
  auto r = file_.write_all(buf_.data(), buf_.size());
  // Like a failed write, a failed flush keeps nothing: the caller abandons the file.
  buf_.clear();
  return r;
}

Result<> BufferedWriter::write_at(const void* data, size_t n, uint64_t offset) {
  // The bytes to overwrite may still be in the buffer; flushed later, they would land after the
  // patch. pwrite leaves the file offset alone, so later appends continue at the end.
  if (auto r = flush(); !r) return r;
  return file_.write_at(data, n, offset);
}

Result<struct stat> stat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_os(errno);
  return st;
}

Result<struct stat> lstat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_os(errno);
  return st;
}

bool names_regular_file(const std::filesystem::path& path) {
  // Any stat failure, such as a missing path, counts as false.
  auto st = stat_path(path);
  return st && S_ISREG(st->st_mode);
}

uint64_t modified_ns(const struct stat& st) { return nanoseconds(st.st_mtim); }

uint64_t arrived_ns(const struct stat& st) { return std::max(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)); }

}  // namespace lk::upload
