// The bounded ZIP reader: reads archives that come from outside (a music program's export, an
// installed extension) with work and memory bounded by the archive's own size, whatever its
// headers claim.
//
// - `read_zip_directory` reads the end record (and the ZIP64 end record where its locator
//   stands before it) and the central directory, which must lie in the archive before the end
//   records and hold exactly the entries they count: each entry's name (its bytes as
//   written), method, flags, DOS time, CRC-32, sizes and local-header offset (ZIP64 fields
//   where the 32-bit ones are full). A directory of more than 16 MiB or 100,000 entries and
//   an archive on several disks are refused, so memory stays bounded.
// - `locate_zip_entry` reads an entry's local header and finds its data. The header must
//   agree with the directory (method, DOS time, name; CRC-32 and sizes too, unless bit 3 of
//   its flags says a data descriptor carries them and it holds zeros there). Only stored
//   (both sizes equal) and deflated entries are read; any other method and encryption are
//   refused here, before a byte of data is read. With bit 3 a data descriptor must follow
//   the data (signature optional, 32- or 64-bit sizes, as Java's zip writer and others write
//   it) and give the directory's CRC-32 and sizes. The entry's span, from its local header to
//   the end of its data or descriptor, must lie in the file before the central directory.
// - `find_zip_overlap`: two located entries whose spans share a byte (the "non-recursive"
//   zip bomb's shape: many entries reading the same data).
// - `ZipEntryReader::read` reads a located entry's content block by block (stored: as it
//   stands; deflated: inflated), hands each block to `take`, and succeeds only when the
//   content ends exactly at its stated size with its stated CRC-32; it fails as soon as the
//   content passes its stated size. `stopping`, asked before each block, ends the read there
//   (`ZipRead::Stopped`). A block is at most 1 MiB of the file or 256 KiB of content.
//
// Bounds: when every entry is located and none overlaps another, each byte of the archive
// is read at most once, and deflate expands at most about 1032 to 1, so reading every entry
// costs at most about a thousand times the archive's size. Memory: the directory and one
// reader's two blocks.
//
// Failures are short reasons without the entry's name, which callers add ("CRC error",
// "compression method 12 is not supported", "its data runs into the central directory").
//
// Thread-safety: sources only read (`pread`), so one may serve several threads; a
// `ZipEntryReader` is single-owner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.hpp"

namespace lk::upload {

// Where the archive's bytes come from.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `out.size()` bytes from `offset`; a range past the end or a read error fails.
  virtual Result<> read_at(std::uint64_t offset, std::span<unsigned char> out) const = 0;
};

// A file through a descriptor the caller keeps open, of the size the caller found.
class ZipFileSource final : public ZipSource {
 public:
  ZipFileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<> read_at(std::uint64_t offset, std::span<unsigned char> out) const override;

 private:
  int fd_;
  std::uint64_t size_;
};

// Bytes in memory, which outlive the source.
class ZipMemorySource final : public ZipSource {
 public:
  explicit ZipMemorySource(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<> read_at(std::uint64_t offset, std::span<unsigned char> out) const override;

 private:
  std::span<const unsigned char> bytes_;
};

struct ZipEntry {
  std::string name;  // the bytes the directory gives
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc = 0;
  std::uint64_t packed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;
  // Set by `locate_zip_entry`.
  std::uint64_t data_offset = 0;
  std::uint64_t end = 0;  // one past the entry's last byte, its data descriptor included
};

struct ZipDirectory {
  std::vector<ZipEntry> entries;   // in directory order
  std::uint64_t entries_end = 0;   // where the central directory starts
  // The first entry whose name is exactly these bytes, or none.
  ZipEntry* find(std::string_view name);
};

inline constexpr std::uint64_t kZipMaxDirectoryBytes = 16 << 20;
inline constexpr std::uint64_t kZipMaxEntries = 100'000;

Result<ZipDirectory> read_zip_directory(const ZipSource& source);

// Fills the entry's `data_offset` and `end`.
Result<> locate_zip_entry(const ZipSource& source, const ZipDirectory& directory, ZipEntry& entry);

// Two located entries that share bytes: (the one that starts first, the other), by index.
std::optional<std::pair<std::size_t, std::size_t>> find_zip_overlap(const std::vector<ZipEntry>& entries);

enum class ZipRead { Whole, Stopped };
using ZipTake = std::function<void(std::span<const unsigned char>)>;
using ZipStopping = std::function<bool()>;

class ZipEntryReader {
 public:
  explicit ZipEntryReader(const ZipSource& source) : source_(source) {}
  // A located entry's content; `take` and `stopping` may be empty.
  Result<ZipRead> read(const ZipEntry& entry, const ZipTake& take = {}, const ZipStopping& stopping = {});

 private:
  const ZipSource& source_;
  std::vector<unsigned char> in_;
  std::vector<unsigned char> out_;
};

}  // namespace lk::upload
