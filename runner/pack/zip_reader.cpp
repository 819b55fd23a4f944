/*
 * Turns the bytes of a ZipSource into checked entries in steps that build on each other.
 * read_zip_directory searches the tail for the end record and parses the central directory it
 * points to; locate_zip_entry then fills an entry's data_offset and end from its local header;
 * ZipEntryReader::read streams from data_offset, so it needs a located entry. find_zip_overlap
 * compares end values and likewise needs located entries. Records are loaded into memory and
 * decoded through Fields, whose overrun flag lets a whole record be read before one test.
 */
#include "runner/pack/zip_reader.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <string>

#include "runner/pack/zip_format.hpp"

namespace lk::upload {

using namespace zip;

namespace {

using ByteView = std::span<const unsigned char>;

// Both block sizes fit zlib's avail_in and avail_out, to which ZipEntryReader::read narrows them.
constexpr std::size_t kInBlock = 1 << 20;
constexpr std::size_t kOutBlock = 256 << 10;

// Little-endian fields of a record held in memory; reading past its end marks it short
// instead of reading on.
class Fields {
 public:
  explicit Fields(std::span<const unsigned char> b) : b_(b) {}
  // The first byte is the lowest: 50 4b 03 04 gives 0x04034b50. n must be at most 8, since a wider
  // shift of the 64-bit value is undefined.
  std::uint64_t take(std::size_t n) {
    if (pos_ + n > b_.size()) {
      // Moving to the end makes later non-empty reads fail too, and short_ is never cleared, so a
      // caller can decode a whole record and test is_short() once.
      short_ = true;
      pos_ = b_.size();
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(b_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  // Returns a view into the same buffer, not a copy, so it lives no longer than the record's
  // bytes.
  std::span<const unsigned char> bytes(std::size_t n) {
    if (pos_ + n > b_.size()) {
      short_ = true;
      pos_ = b_.size();
      return {};
    }
    auto out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  bool is_short() const { return short_; }
  std::size_t position() const { return pos_; }

 private:
  std::span<const unsigned char> b_;
  std::size_t pos_ = 0;
  bool short_ = false;
};

// With fewer than four bytes this gives 0, which equals none of the ZIP signatures.
std::uint32_t read_le32(std::span<const unsigned char> b) { return Fields(b).u32(); }

// a + b, or none when it does not fit.
std::optional<std::uint64_t> checked_sum(std::uint64_t a, std::uint64_t b) {
  // Compares b with the room left above a, because the unsigned sum itself would wrap to a small
  // number and pass a later limit check.
  if (b > UINT64_MAX - a) return std::nullopt;
  return a + b;
}

// The buffer is allocated before anything is read, so callers bound n first: it is a fixed record
// size, a length built from 16-bit fields, or a directory size already held to
// kZipMaxDirectoryBytes.
Result<std::vector<unsigned char>> read_bytes(const ZipSource& source, std::uint64_t offset, std::uint64_t n) {
  std::vector<unsigned char> out(static_cast<std::size_t>(n));
  if (auto r = source.read_at(offset, out); !r) return fail(std::move(r.error()));
  return out;
}

// The ZIP64 extra field's values for the fields that are full in the header, in the
// format's fixed order (sizes and offset of 8 bytes, the disk of 4); false when the field is
// missing or too short.
struct Wide {
  // The header field to overwrite; it is left alone unless `wanted`, which callers set when the
  // field holds its all-ones marker.
  std::uint64_t* value;
  bool wanted;
  std::size_t bytes = 8;
};
bool read_zip64_extra(std::span<const unsigned char> extra, std::initializer_list<Wide> fields) {
  // When no field is full the extra area is not parsed at all, so malformed extra data does not
  // fail such an entry.
  if (std::none_of(fields.begin(), fields.end(), [](const Wide& w) { return w.wanted; })) return true;
  Fields f(extra);
  while (!f.is_short() && f.position() + 4 <= extra.size()) {
    const std::uint16_t id = f.u16();
    const std::uint16_t len = f.u16();
    // Each block is an id, a length and that many bytes. Taking the payload through f also moves
    // past it, so `continue` lands on the next block.
    Fields data(f.bytes(len));
    if (f.is_short()) return false;
    if (id != kZip64ExtraId) continue;
    // Values for fields that are not full are absent, not zero. If the offset alone is wanted, it
    // is the first 8 bytes of the payload.
    for (const Wide& w : fields)
      if (w.wanted) *w.value = data.take(w.bytes);
    return !data.is_short();
  }
  return false;
}

struct EndRecord {
  std::uint64_t count = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
  std::uint64_t limit = 0;  // where the end records begin: the directory lies before it
};

// The last end record whose comment fits in the file.
Result<EndRecord> read_end_record(const ZipSource& source) {
  const std::uint64_t size = source.size();
  // A comment has at most 65,535 bytes, so the record must start within the last 22 + 65,535 =
  // 65,557 bytes.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndSize + kMax16);
  if (tail_size < kEndSize) return fail("no ZIP end record (not a zip archive, or cut short)");
  const std::uint64_t tail_at = size - tail_size;
  LK_TRY(tail, read_bytes(source, tail_at, tail_size));
  std::optional<std::size_t> at;
  // Starts at the last place where 22 bytes still fit and walks back to 0. The decrement inside
  // the test keeps the unsigned index from wrapping: a 22-byte tail gives i = 1, and the body runs
  // once with i = 0.
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (read_le32(ByteView(tail).subspan(i)) != kEndSig) continue;
    // The signature's bytes may also occur in a comment or in data, so the comment length must fit
    // too. Bytes after the comment are tolerated, since the test is <= and not equality.
    const std::uint64_t comment = Fields(ByteView(tail).subspan(i + 20)).u16();
    if (i + kEndSize + comment <= tail.size()) {
      at = i;
      break;
    }
  }
  if (!at) return fail("no ZIP end record (not a zip archive, or cut short)");
  Fields f(ByteView(tail).subspan(*at + 4));
  // Each initialiser finishes before the next begins, so several reads in one declaration follow
  // the record's order.
  const std::uint16_t disk = f.u16(), directory_disk = f.u16();
  const std::uint16_t on_disk = f.u16(), count = f.u16();
  const std::uint32_t directory_size = f.u32(), directory_offset = f.u32();
  EndRecord end{count, directory_size, directory_offset, tail_at + *at};

  // The ZIP64 end record, where its locator stands right before the end record.
  const std::uint64_t end_at = tail_at + *at;
  bool wide = false;
  // Without this test the subtraction below would wrap for an end record that starts in the first
  // 20 bytes.
  if (end_at >= kZip64LocatorSize) {
    LK_TRY(locator, read_bytes(source, end_at - kZip64LocatorSize, kZip64LocatorSize));
    Fields l(locator);
    if (l.u32() == kZip64LocatorSig) {
      const std::uint32_t record_disk = l.u32();
      const std::uint64_t record_at = l.u64();
      const std::uint32_t disks = l.u32();
      if (record_disk != 0 || disks > 1) return fail("it spans several disks");
      // record_at is a full 64-bit number from the archive, so the sum may overflow. The record
      // must also end no later than the locator that points to it.
      const auto record_end = checked_sum(record_at, kZip64EndSize);
      if (!record_end || *record_end > end_at - kZip64LocatorSize) return fail("its ZIP64 end record is damaged");
      LK_TRY(record, read_bytes(source, record_at, kZip64EndSize));
      Fields r(record);
      if (r.u32() != kZip64EndSig) return fail("its ZIP64 end record is damaged");
      r.u64();  // the record's size
      r.u16();  // made by
      r.u16();  // needed
      const std::uint32_t disk64 = r.u32(), directory_disk64 = r.u32();
      const std::uint64_t on_disk64 = r.u64(), count64 = r.u64();
      if (disk64 != 0 || directory_disk64 != 0 || on_disk64 != count64) return fail("it spans several disks");
      // Braced initialisers run left to right, so the two u64() calls read size and then offset.
      // The limit moves down to the ZIP64 record, which the directory may not run into.
      end = {count64, r.u64(), r.u64(), record_at};
      wide = true;
    }
  }
  if (!wide) {
    // An all-ones field says that the real value stands in a ZIP64 record; taken literally, a
    // count of 0xFFFF would be wrong.
    if (count == kMax16 || directory_size == kMax32 || directory_offset == kMax32)
      return fail("its ZIP64 end record is missing");
    if (disk != 0 || directory_disk != 0 || on_disk != count) return fail("it spans several disks");
  }
  return end;
}

// Consumes exactly one header with its name, extra field and comment, leaving f at the next one,
// so repeated calls walk the directory.
Result<ZipEntry> parse_central_header(Fields& f) {
  ZipEntry e;
  if (f.u32() != kCentralSig) return fail("its central directory is damaged");
  f.u16();  // made by
  f.u16();  // needed
  e.flags = f.u16();
  e.method = f.u16();
  e.dos_time = f.u16();
  e.dos_date = f.u16();
  e.crc = f.u32();
  e.packed_size = f.u32();
  e.size = f.u32();
  const std::uint16_t name_len = f.u16(), extra_len = f.u16(), comment_len = f.u16();
  // Held in 64 bits, though the field has 16, so that a Wide can point to it.
  std::uint64_t disk = f.u16();
  f.u16();  // internal attributes
  f.u32();  // external attributes
  e.header_offset = f.u32();
  const auto name = f.bytes(name_len);
  const auto extra = f.bytes(extra_len);
  f.bytes(comment_len);
  // Checked before the name and extra views are used, since an overrun would have left them empty
  // and the numbers zero.
  if (f.is_short()) return fail("its central directory is damaged");
  e.name.assign(name.begin(), name.end());
  // The ZIP64 field gives size before packed_size, the reverse of the header's own order, so the
  // list must not be rearranged to match the reads above.
  if (!read_zip64_extra(extra, {{&e.size, e.size == kMax32},
                                {&e.packed_size, e.packed_size == kMax32},
                                {&e.header_offset, e.header_offset == kMax32},
                                {&disk, disk == kMax16, 4}}))
    return fail("its central directory is damaged");
  if (disk != 0) return fail("it spans several disks");
  return e;
}

// The data descriptor after an entry's data: its length when it gives the directory's CRC-32
// and sizes, with or without its signature, with 32- or 64-bit sizes (64-bit first when the
// entry needs them or its local header had the ZIP64 field).
std::optional<std::uint64_t> descriptor_length(std::span<const unsigned char> after, const ZipEntry& e,
                                               bool wide_first) {
  // The layouts run from 12 bytes (CRC-32 and two 32-bit sizes) to 24 (signature and 64-bit
  // sizes). Each attempt starts afresh at the first byte.
  for (const bool signature : {true, false}) {
    // The order matters when both widths match. For CRC 0, packed size 2 and size 0, an unsigned
    // 64-bit descriptor also reads correctly as a 32-bit one, because the upper half of the packed
    // size passes for the size; trying 32 bits first would then give 12 bytes instead of 20.
    for (const bool wide : {wide_first, !wide_first}) {
      Fields f(after);
      // The width does not affect the signature, so a mismatch leaves the inner loop and goes on
      // to the layouts without one.
      if (signature && f.u32() != kDescriptorSig) break;
      const std::uint32_t crc = f.u32();
      const std::uint64_t packed = wide ? f.u64() : f.u32();
      const std::uint64_t size = wide ? f.u64() : f.u32();
      if (!f.is_short() && crc == e.crc && packed == e.packed_size && size == e.size) return f.position();
    }
  }
  return std::nullopt;
}

// An entry's part that ends at `end` lies in the file, before the central directory.
Result<> within_entries(const ZipSource& source, const ZipDirectory& directory, std::optional<std::uint64_t> end) {
  // An empty `end` stands for a sum that overflowed, which lets callers pass the result of
  // checked_sum straight in.
  if (!end || *end > source.size()) return fail("its data lies outside the file");
  if (*end > directory.entries_end) return fail("its data runs into the central directory");
  return {};
}

}  // namespace

Result<> ZipFileSource::read_at(std::uint64_t offset, std::span<unsigned char> out) const {
  const auto end = checked_sum(offset, out.size());
  if (!end || *end > size_) return fail("the file ends early");
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, so the loop continues from what is done.
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_os(errno);
    // Bytes are still wanted but the file has ended, so it is shorter than size_ says; going on
    // would loop forever.
    if (n == 0) return fail("the file ends early");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<> ZipMemorySource::read_at(std::uint64_t offset, std::span<unsigned char> out) const {
  const auto end = checked_sum(offset, out.size());
  if (!end || *end > bytes_.size()) return fail("the archive ends early");
  // An empty span may have a null pointer, which memcpy does not accept even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

// A linear scan. The pointer leads into `entries` and becomes invalid when that vector reallocates
// or is destroyed.
ZipEntry* ZipDirectory::find(std::string_view name) {
  for (ZipEntry& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

Result<ZipDirectory> read_zip_directory(const ZipSource& source) {
  LK_TRY(end, read_end_record(source));
  const auto directory_end = checked_sum(end.directory_offset, end.directory_size);
  if (!directory_end || *directory_end > end.limit) return fail("its central directory lies outside the file");
  if (end.directory_size > kZipMaxDirectoryBytes)
    return fail("its central directory is larger than " + std::to_string(kZipMaxDirectoryBytes >> 20) + " MiB");
  if (end.count > kZipMaxEntries) return fail("it has more than " + std::to_string(kZipMaxEntries) + " entries");
  // Each header takes at least 46 bytes, so 3 entries need 138. The count limit above keeps the
  // product from overflowing, and the test comes before `reserve` trusts the count.
  if (end.count * kCentralHeaderSize > end.directory_size) return fail("its central directory is damaged");
  LK_TRY(bytes, read_bytes(source, end.directory_offset, end.directory_size));
  ZipDirectory out;
  out.entries_end = end.directory_offset;
  out.entries.reserve(static_cast<std::size_t>(end.count));
  Fields f(bytes);
  for (std::uint64_t i = 0; i < end.count; ++i) {
    LK_TRY(entry, parse_central_header(f));
    out.entries.push_back(std::move(entry));
  }
  // Bytes left over mean that the stated count and size disagree.
  if (f.position() != bytes.size()) return fail("its central directory is damaged");
  return out;
}

Result<> locate_zip_entry(const ZipSource& source, const ZipDirectory& directory, ZipEntry& e) {
  if (e.flags & kFlagEncrypted) return fail("it is encrypted");
  if (e.method != kMethodStored && e.method != kMethodDeflated)
    return fail("compression method " + std::to_string(e.method) + " is not supported");
  // Stored data is copied as it stands, and `read` relies on this equality when it takes
  // packed_size as the amount produced.
  if (e.method == kMethodStored && e.packed_size != e.size) return fail("its stored sizes differ");
  // header_offset may be a 64-bit value from the ZIP64 field, so adding 30 can overflow.
  const auto fixed_end = checked_sum(e.header_offset, kLocalHeaderSize);
  if (auto r = within_entries(source, directory, fixed_end); !r) return r;
  LK_TRY(fixed, read_bytes(source, e.header_offset, kLocalHeaderSize));
  Fields f(fixed);
  if (f.u32() != kLocalSig) return fail("its local header is missing");
  f.u16();  // needed
  const std::uint16_t flags = f.u16(), method = f.u16(), time = f.u16(), date = f.u16();
  const std::uint32_t crc = f.u32();
  std::uint64_t packed = f.u32(), size = f.u32();
  const std::uint16_t name_len = f.u16(), extra_len = f.u16();
  const std::uint64_t variable = std::uint64_t{name_len} + extra_len;
  if (auto r = within_entries(source, directory, *fixed_end + variable); !r) return r;
  LK_TRY(rest, read_bytes(source, *fixed_end, variable));
  const auto name = ByteView(rest).first(name_len);
  const auto extra = ByteView(rest).subspan(name_len);
  // Must be taken before read_zip64_extra, which overwrites the all-ones markers with the real
  // sizes.
  const bool wide = packed == kMax32 || size == kMax32;
  if (!read_zip64_extra(extra, {{&size, size == kMax32}, {&packed, packed == kMax32}}))
    return fail("its local header does not agree with the central directory");
  // The local header's flag decides here, not the directory's copy in e.flags.
  const bool later = (flags & kFlagDescriptor) != 0;
  const bool same = method == e.method && time == e.dos_time && date == e.dos_date &&
                    std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) == e.name;
  // The comparison uses sizes already widened, so a local header with all-ones fields and zeros in
  // its ZIP64 field also counts as holding zeros.
  const bool sizes = (crc == e.crc && packed == e.packed_size && size == e.size) ||
                     (later && crc == 0 && packed == 0 && size == 0);
  if (!same || !sizes) return fail("its local header does not agree with the central directory");

  e.data_offset = *fixed_end + variable;
  const auto data_end = checked_sum(e.data_offset, e.packed_size);
  if (auto r = within_entries(source, directory, data_end); !r) return r;
  e.end = *data_end;
  if (later) {
    constexpr std::uint64_t kLongest = 24;
    // Cannot wrap, because within_entries has just shown that the data ends at or before
    // entries_end. The cut keeps directory bytes from being read as a descriptor.
    const std::uint64_t room = std::min(kLongest, directory.entries_end - *data_end);
    LK_TRY(after, read_bytes(source, *data_end, room));
    const auto length = descriptor_length(after, e, wide || e.size >= kMax32 || e.packed_size >= kMax32);
    if (!length) return fail("its data descriptor does not agree with the central directory");
    e.end += *length;
  }
  return {};
}

std::optional<std::pair<std::size_t, std::size_t>> find_zip_overlap(const std::vector<ZipEntry>& entries) {
  // Indexes are sorted instead of entries, so the caller's order stays and the result refers to
  // it.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return entries[a].header_offset < entries[b].header_offset; });
  // Sorted by start, an overlap always shows between neighbours, or with the one reaching
  // furthest so far.
  std::optional<std::size_t> furthest;
  for (std::size_t i : order) {
    // Touching spans are no overlap: an entry ending at 100 and one starting at 100 share no byte.
    // Two entries with the same local header do overlap, as a located span has at least 30 bytes.
    if (furthest && entries[*furthest].end > entries[i].header_offset) return std::pair{*furthest, i};
    if (!furthest || entries[i].end > entries[*furthest].end) furthest = i;
  }
  return std::nullopt;
}

// Blocks reach `take` before the size and CRC-32 are confirmed, so the content counts as verified
// only once Whole is returned. Each span points into a buffer that the next block overwrites; a
// callback must copy what it keeps.
Result<ZipRead> ZipEntryReader::read(const ZipEntry& e, const ZipTake& take, const ZipStopping& stopping) {
  std::uint64_t left = e.packed_size;  // packed bytes not read yet
  std::uint64_t offset = e.data_offset;
  std::uint64_t produced = 0;
  uLong crc = crc32_z(0, nullptr, 0);
  in_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kInBlock, std::max<std::uint64_t>(left, 1))));
  const auto next_block = [&]() -> Result<std::size_t> {
    // The last block is shorter: 2.5 MiB of packed data arrives as 1, 1 and 0.5 MiB.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in_.size()));
    if (auto r = source_.read_at(offset, std::span<unsigned char>(in_).first(n)); !r) return fail(std::move(r.error()));
    offset += n;
    left -= n;
    return n;
  };
  const auto deliver = [&](const unsigned char* data, std::size_t n) {
    // The CRC covers the content after inflating and is kept up without a `take`, so a read with
    // no callback still verifies the entry.
    crc = crc32_z(crc, data, n);
    if (take) take(std::span<const unsigned char>(data, n));
  };

  if (e.method == kMethodStored) {
    while (left > 0) {
      if (stopping && stopping()) return ZipRead::Stopped;
      LK_TRY(n, next_block());
      deliver(in_.data(), n);
    }
    produced = e.packed_size;
  } else {
    // One byte more than the content when it is small, so content past its size shows.
    out_.resize(e.size < kOutBlock ? static_cast<std::size_t>(e.size) + 1 : kOutBlock);
    z_stream z{};
    // Negative window bits select raw deflate data, without the zlib header and checksum that ZIP
    // entries do not have.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("cannot start inflating");
    // Declared once inflateInit2 has succeeded, so each later return, stops and failures included,
    // releases zlib's state.
    struct End {
      z_stream& z;
      ~End() { inflateEnd(&z); }
    } end{z};
    for (;;) {
      if (stopping && stopping()) return ZipRead::Stopped;
      // Refilled only when zlib has used up the block, because next_in still points into in_ and a
      // new read would overwrite unused input.
      if (z.avail_in == 0 && left > 0) {
        LK_TRY(n, next_block());
        z.next_in = in_.data();
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = out_.data();
      z.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      const std::size_t have = out_.size() - z.avail_out;
      produced += have;
      // Tested before `deliver`, so surplus never reaches `take`. For a stated size of 10 the
      // buffer holds 11 bytes, and an eleventh one fails here.
      if (produced > e.size) return fail("it holds more than its stated " + std::to_string(e.size) + " bytes");
      deliver(out_.data(), have);
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR alone just means that no progress was possible this turn. It is final when
      // neither zlib nor the file has input left, where looping would never end.
      if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) return fail("its compressed data ends early");
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("its compressed data is damaged");
    }
  }
  // Catches a deflate stream that finishes early; for stored entries the two are equal already.
  if (produced != e.size)
    return fail("it ends after " + std::to_string(produced) + " of its stated " + std::to_string(e.size) + " bytes");
  if (static_cast<std::uint32_t>(crc) != e.crc) return fail("CRC error");
  return ZipRead::Whole;
}

}  // namespace lk::upload
