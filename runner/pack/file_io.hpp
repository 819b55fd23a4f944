// Small file helpers of the upload module: an owning descriptor and a buffered writer.
//
// Every failure is the bare system error ("<text> (os error N)"); callers add the context that
// their own error texts need. Objects are single-owner and not thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "common/error/error.hpp"
#include "common/platform/fd.hpp"

namespace lk::upload {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}

  // Opens for reading, following links.
  static Result<File> open_read(const std::filesystem::path& path);
  // Opens for reading without following a final link (a link fails with ELOOP).
  static Result<File> open_read_nofollow(const std::filesystem::path& path);
  // Creates or truncates for writing (mode 0666 before the umask).
  static Result<File> create(const std::filesystem::path& path);

  // Reads up to n bytes; 0 means end of file.
  Result<size_t> read(void* buf, size_t n);
  // Reads until `n` bytes are in or the file ends; returns the count read.
  Result<size_t> read_full(void* buf, size_t n);
  Result<> write_all(const void* data, size_t n);
  Result<> write_at(const void* data, size_t n, uint64_t offset);
  Result<> seek(uint64_t offset);
  Result<> sync();
  Result<struct stat> stat() const;

  int fd() const { return fd_.get(); }
  bool is_open() const { return static_cast<bool>(fd_); }

 private:
  platform::UniqueFd fd_;
};

// Writes through a fixed-size buffer; writes at least as large as the buffer go straight to
// the file. `position()` counts every byte accepted, flushed or not.
class BufferedWriter {
 public:
  BufferedWriter(File& file, size_t capacity) : file_(file) { buf_.reserve(capacity); cap_ = capacity; }
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  Result<> write(const void* data, size_t n);
  Result<> flush();
  // Flushes, then overwrites bytes earlier in the file; the position does not move.
  Result<> write_at(const void* data, size_t n, uint64_t offset);
  uint64_t position() const { return pos_; }
  File& file() { return file_; }

 private:
  File& file_;
  std::vector<unsigned char> buf_;
  size_t cap_ = 0;
  uint64_t pos_ = 0;
};

// Metadata following links, or without following them.
Result<struct stat> stat_path(const std::filesystem::path& path);
Result<struct stat> lstat_path(const std::filesystem::path& path);

// True when the path, links followed, is a regular file.
bool names_regular_file(const std::filesystem::path& path);

// Modification time in nanoseconds since 1970; 0 for times before 1970.
uint64_t modified_ns(const struct stat& st);
// When the file came to be as it is here: the later of its modification and change times
// (ns since 1970). A copy that keeps its original times, or a file moved in, still has a
// change time of its arrival.
uint64_t arrived_ns(const struct stat& st);

// Called after every block copied into an archive member with the bytes copied so far. Only
// tests set it (to change a file in the middle of a copy).
using CopyHook = std::function<void(uint64_t copied)>;

}  // namespace lk::upload
