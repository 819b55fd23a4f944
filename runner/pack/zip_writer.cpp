/*
 * Writes stored members one after another, going back only to fill in each local header's CRC-32
 * and sizes. start_member puts out a header and opens an entry, write or copy_from adds to the
 * last one in entries_, and end_member patches its header. finish, called once at the end, builds
 * the central directory from entries_. Dates and modes are constants, so they do not vary with the
 * source files.
 */
#include "runner/pack/zip_writer.hpp"

#include <zlib.h>

#include <vector>

#include "runner/pack/zip_format.hpp"

namespace lk::upload {
namespace {

using namespace zip;

// Day 1 plus month 1 shifted left by 5 gives 0x21; the year counts from 1980. Zero would give
// month 0 and day 0, which is no date.
constexpr uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kVersionPlain = 20;
constexpr uint16_t kVersionZip64 = 45;
// The high byte names Unix as the host, so that readers take the upper 16 bits of the external
// attributes as a file mode.
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint32_t kRegularFile0644 = 0100644u << 16;
constexpr uint32_t kDirectory0755 = (040755u << 16) | 0x10;  // with the DOS directory attribute

struct Bytes {
  std::vector<unsigned char> b;
  void u16(uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  void str(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
};

uint16_t name_flags(const std::string& name) {
  // Read as unsigned char because, where char is signed, bytes from 0x80 up would be negative and
  // the test would never hold.
  for (unsigned char c : name)
    if (c >= 0x80) return kFlagUtf8;
  return 0;
}

}  // namespace

Result<> ZipWriter::start_member(const std::string& name, bool large_file) {
  if (finished_) return fail("the archive is already finished");
  // Closes the previous member, so callers need not. This happens before the name check, so a
  // refused name still ends that member.
  if (auto r = end_member(); !r) return r;
  if (name.size() > 0xFFFF) return fail("member name too long");

  Entry e;
  e.name = name;
  // Taken before the header is written; the later patches and the directory count from here.
  e.header_offset = out_.position();
  e.large = large_file;

  Bytes h;
  h.u32(kLocalSig);
  h.u16(large_file ? kVersionZip64 : kVersionPlain);
  h.u16(name_flags(name));
  h.u16(0);  // stored
  h.u16(kDosTime);
  h.u16(kDosDate);
  h.u32(0);  // CRC-32, written back when the member ends
  h.u32(large_file ? kMax32 : 0);
  h.u32(large_file ? kMax32 : 0);
  h.u16(static_cast<uint16_t>(name.size()));
  // 20 is the id and length (2 + 2) plus two 8-byte sizes.
  h.u16(large_file ? 20 : 0);
  h.str(name);
  if (large_file) {
    h.u16(kZip64ExtraId);
    h.u16(16);
    h.u64(0);  // uncompressed size, written back
    h.u64(0);  // compressed size, written back
  }
  if (auto r = out_.write(h.b.data(), h.b.size()); !r) return r;
  // Recorded once the header is out, so a failed write leaves no member open.
  entries_.push_back(std::move(e));
  open_ = true;
  return {};
}

Result<> ZipWriter::add_directory(const std::string& name) {
  if (name.empty() || name.back() != '/') return fail("a directory entry's name must end in /");
  if (auto r = start_member(name, false); !r) return r;
  // Changes only the attributes written by finish(); in the local header a directory is an empty
  // member whose name ends in a slash.
  entries_.back().directory = true;
  return end_member();
}

Result<> ZipWriter::write(const void* data, size_t n) {
  if (!open_) return fail("no archive member is open");
  Entry& e = entries_.back();
  // Refused before any byte goes out. 0xFFFFFFFF itself is reserved as the ZIP64 marker, so the
  // largest plain member has 4,294,967,294 bytes.
  if (!e.large && e.size + n >= kMax32)
    return fail("the member " + e.name + " is too large without the large-file option");
  if (auto r = out_.write(data, n); !r) return r;
  // Continues from the running value, so data written in pieces gets the same CRC as in one call.
  e.crc = static_cast<uint32_t>(crc32_z(e.crc, static_cast<const Bytef*>(data), n));
  e.size += n;
  return {};
}

// Appends to the open member and leaves it open. `hook` gets the running total after each chunk,
// and is not called for an empty source.
Result<uint64_t> ZipWriter::copy_from(File& src, size_t chunk, const CopyHook& hook) {
  std::vector<unsigned char> buf(chunk);
  uint64_t copied = 0;
  for (;;) {
    auto n = src.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto r = write(buf.data(), *n); !r) return fail(r.error());
    copied += *n;
    if (hook) hook(copied);
  }
  return copied;
}

Result<> ZipWriter::end_member() {
  if (!open_) return {};
  // Cleared before the write-back, so a failed patch is not tried again by the next call.
  open_ = false;
  const Entry& e = entries_.back();
  // The CRC-32 stands at offset 14, after the signature (4) and five 16-bit fields (10), with the
  // two sizes right behind it.
  Bytes crc_and_sizes;
  crc_and_sizes.u32(e.crc);
  if (e.large) {
    // The 32-bit size fields stay 0xFFFFFFFF; the sizes go into the ZIP64 field.
    if (auto r = out_.write_at(crc_and_sizes.b.data(), 4, e.header_offset + 14); !r) return r;
    Bytes sizes;
    sizes.u64(e.size);
    sizes.u64(e.size);
    // Skips the fixed header, the name and the field's id and length: for "project.xml" at offset
    // 0 that is 30 + 11 + 4 = 45.
    uint64_t extra_at = e.header_offset + 30 + e.name.size() + 4;
    return out_.write_at(sizes.b.data(), sizes.b.size(), extra_at);
  }
  crc_and_sizes.u32(static_cast<uint32_t>(e.size));
  crc_and_sizes.u32(static_cast<uint32_t>(e.size));
  return out_.write_at(crc_and_sizes.b.data(), crc_and_sizes.b.size(), e.header_offset + 14);
}

Result<> ZipWriter::finish() {
  if (finished_) return fail("the archive is already finished");
  if (auto r = end_member(); !r) return r;
  finished_ = true;

  const uint64_t cd_offset = out_.position();
  for (const Entry& e : entries_) {
    // >= because an offset equal to the marker would itself be read as "see the ZIP64 field".
    const bool far = e.header_offset >= kMax32;
    Bytes extra;
    // Holds just the values whose header fields are full, sizes before offset: 20 bytes for a
    // large member, 12 for a far one, 28 for both.
    if (e.large || far) {
      Bytes fields;
      if (e.large) {
        fields.u64(e.size);
        fields.u64(e.size);
      }
      if (far) fields.u64(e.header_offset);
      extra.u16(kZip64ExtraId);
      extra.u16(static_cast<uint16_t>(fields.b.size()));
      extra.b.insert(extra.b.end(), fields.b.begin(), fields.b.end());
    }
    const uint16_t version = extra.b.empty() ? kVersionPlain : kVersionZip64;
    Bytes h;
    h.u32(kCentralSig);
    h.u16(kMadeByUnix | version);
    h.u16(version);
    h.u16(name_flags(e.name));
    h.u16(0);
    h.u16(kDosTime);
    h.u16(kDosDate);
    h.u32(e.crc);
    h.u32(e.large ? kMax32 : static_cast<uint32_t>(e.size));
    h.u32(e.large ? kMax32 : static_cast<uint32_t>(e.size));
    h.u16(static_cast<uint16_t>(e.name.size()));
    h.u16(static_cast<uint16_t>(extra.b.size()));
    h.u16(0);  // comment
    h.u16(0);  // disk
    h.u16(0);  // internal attributes
    h.u32(e.directory ? kDirectory0755 : kRegularFile0644);
    h.u32(far ? kMax32 : static_cast<uint32_t>(e.header_offset));
    h.str(e.name);
    h.b.insert(h.b.end(), extra.b.begin(), extra.b.end());
    if (auto r = out_.write(h.b.data(), h.b.size()); !r) return r;
  }
  const uint64_t cd_end = out_.position();
  const uint64_t cd_size = cd_end - cd_offset;
  const uint64_t count = entries_.size();

  // A count of exactly 65,535 already needs the ZIP64 record, since that value is the marker.
  const bool many = count >= 0xFFFF;
  const bool big_size = cd_size >= kMax32;
  const bool big_offset = cd_offset >= kMax32;
  Bytes end;
  if (many || big_size || big_offset) {
    end.u32(kZip64EndSig);
    // The record's size without its signature and this field: 56 - 4 - 8 = 44.
    end.u64(44);
    end.u16(kMadeByUnix | kVersionZip64);
    end.u16(kVersionZip64);
    end.u32(0);
    end.u32(0);
    end.u64(count);
    end.u64(count);
    end.u64(cd_size);
    end.u64(cd_offset);
    end.u32(kZip64LocatorSig);
    end.u32(0);
    // The ZIP64 record directly follows the directory, so it starts at cd_end.
    end.u64(cd_end);
    end.u32(1);
  }
  end.u32(kEndSig);
  end.u16(0);
  end.u16(0);
  end.u16(many ? 0xFFFF : static_cast<uint16_t>(count));
  end.u16(many ? 0xFFFF : static_cast<uint16_t>(count));
  end.u32(big_size ? kMax32 : static_cast<uint32_t>(cd_size));
  end.u32(big_offset ? kMax32 : static_cast<uint32_t>(cd_offset));
  end.u16(0);
  return out_.write(end.b.data(), end.b.size());
}

}  // namespace lk::upload
