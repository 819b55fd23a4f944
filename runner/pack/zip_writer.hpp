// The stored-only ZIP writer of the session and stems packs.
//
// Layout, fixed so that the same input always gives the same bytes:
// - every member is stored (method 0), unencrypted, dated 1980-01-01 00:00:00 (DOS date 0x0021,
//   time 0), with Unix mode 0644 for a regular file and no other extra data; a directory entry
//   (`add_directory`, a name ending in "/", no data) has Unix mode 0755 and the DOS directory
//   attribute;
// - a member started with `large_file` carries a ZIP64 extra field (sizes) in its local and its
//   central header, so it may exceed 4 GiB; any other member that reaches 0xFFFFFFFF bytes
//   fails the write;
// - a central header gets a ZIP64 extra field also when its local header lies at or beyond
//   0xFFFFFFFF; the ZIP64 end record and locator are written only when the entry count,
//   the central directory's size or its offset no longer fit the classic end record;
// - sizes and CRC-32 are written back into each local header when the member ends (no data
//   descriptors), so the writer needs a seekable file under its buffered writer.
//
// Failures are the bare system error of the underlying file, or one of the writer's own texts.
// Single-owner, not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "runner/pack/file_io.hpp"

namespace lk::upload {

class ZipWriter {
 public:
  // Nothing is written until the first member starts.
  explicit ZipWriter(BufferedWriter& out) : out_(out) {}
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the current member, if any, and starts a new one named `name` (UTF-8).
  Result<> start_member(const std::string& name, bool large_file);
  // Ends the current member, if any, and adds the empty directory entry `name`, which must end
  // in "/".
  Result<> add_directory(const std::string& name);
  // Appends bytes to the current member.
  Result<> write(const void* data, size_t n);
  // Copies `src` from its current position to its end into the current member, through a
  // buffer of `chunk` bytes; returns the number of bytes copied.
  Result<uint64_t> copy_from(File& src, size_t chunk, const CopyHook& hook = {});
  // Ends the last member and writes the central directory and the end records. The buffered
  // writer is left unflushed for the caller.
  Result<> finish();

 private:
  struct Entry {
    std::string name;
    uint64_t header_offset = 0;
    uint32_t crc = 0;
    uint64_t size = 0;
    bool large = false;
    bool directory = false;
  };
  Result<> end_member();

  BufferedWriter& out_;
  std::vector<Entry> entries_;
  bool open_ = false;
  bool finished_ = false;
};

}  // namespace lk::upload
