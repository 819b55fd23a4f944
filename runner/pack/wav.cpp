/*
 * Parses and builds RIFF/WAVE files. Reading starts in WavReader::open, which walks the chunks up
 * to "data" and leaves the file at the first sample; read_ints and read_floats then fetch bytes
 * through read_raw and convert them. Writing starts in WavWriter::create, which puts out a header
 * with empty size fields; the write methods pack samples and pass them to write_raw, which counts
 * the bytes, and finish uses that count to fill in the sizes. A written file is therefore complete
 * only after finish has succeeded.
 */
#include "runner/pack/wav.hpp"

#include <array>
#include <cstring>

namespace lk::upload {
namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;
// The GUID tail shared by the extensible sub-formats (after the 16-bit format tag).
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr const char* kUnsupported = "The wave format of the file is not supported.";

// Values are put together byte by byte, so the result depends on neither the byte order nor the
// alignment rules of the machine.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Turns a short read into the error kWavShortRead, so callers need not compare counts. Errors from
// the file itself pass through unchanged.
Result<> read_exact(File& f, void* buf, size_t n) {
  auto r = f.read_full(buf, n);
  if (!r) return fail(r.error());
  if (*r < n) return fail(kWavShortRead);
  return {};
}

// Reads the bytes and drops them instead of seeking, so a chunk that claims more than the file
// holds fails here as a short read. 10000 bytes go in steps of 4096, 4096 and 1808.
Result<> skip(File& f, uint64_t n) {
  unsigned char buf[4096];
  while (n > 0) {
    size_t take = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
    if (auto r = read_exact(f, buf, take); !r) return r;
    n -= take;
  }
  return {};
}

// Reads the fields at their fixed offsets: tag 0, channels 2, rate 4, block align 12, bits 14. The
// container width comes from the block align, not from the bits field: 8 bytes for 2 channels make
// 4 bytes per sample. What passes here is what the readers rely on, above all that the valid bits
// fit the container.
Result<WavSpec> parse_fmt(const std::vector<unsigned char>& c) {
  if (c.size() < 16) return fail("invalid fmt chunk size");
  uint16_t tag = le16(&c[0]);
  WavSpec s;
  s.channels = le16(&c[2]);
  s.sample_rate = le32(&c[4]);
  uint16_t block_align = le16(&c[12]);
  uint16_t container_bits = le16(&c[14]);
  // Has to come before the block align is divided by the channel count.
  if (s.channels == 0) return fail("the file has no channels");
  if (block_align == 0 || block_align % s.channels != 0) return fail("invalid block align");
  s.bytes_per_sample = static_cast<uint16_t>(block_align / s.channels);
  s.bits_per_sample = container_bits;
  if (tag == kTagExtensible) {
    // The extensible form adds a 2-byte extension size, valid bits at 18, channel mask at 20 and a
    // 16-byte GUID at 24, which ends at byte 40. The first two GUID bytes are the real format tag.
    if (c.size() < 40) return fail("invalid fmt chunk size");
    uint16_t valid_bits = le16(&c[18]);
    uint16_t sub = le16(&c[24]);
    if (std::memcmp(&c[26], kGuidTail, sizeof kGuidTail) != 0) return fail(kUnsupported);
    // Zero valid bits leave the container width from the basic header in place.
    if (valid_bits != 0) s.bits_per_sample = valid_bits;
    if (valid_bits > container_bits) return fail("invalid bits per sample");
    tag = sub;
  }
  if (tag == kTagPcm) {
    s.format = SampleFormat::Int;
    if (s.bytes_per_sample > 4) return fail(kUnsupported);
  } else if (tag == kTagFloat) {
    s.format = SampleFormat::Float;
    if (s.bits_per_sample != 32 || s.bytes_per_sample != 4) return fail(kUnsupported);
  } else {
    return fail(kUnsupported);
  }
  if (s.bits_per_sample == 0 || s.bits_per_sample > 8u * s.bytes_per_sample) return fail("invalid bits per sample");
  // Still needed after the check above, which may have looked at the valid bits instead: a mono
  // file with block align 2, 24 container bits and 16 valid bits passes there and is refused here.
  if (container_bits > 8u * s.bytes_per_sample) return fail("invalid bits per sample");
  return s;
}

}  // namespace

// The fmt chunk has to come before the data chunk, since the sample count is derived from its
// width. Samples are not touched here, so a file with truncated data still opens and fails only
// when it is read.
Result<WavReader> WavReader::open(const std::filesystem::path& path) {
  auto f = File::open_read(path);
  if (!f) return fail(f.error());
  WavReader w;
  w.file_ = std::move(*f);
  unsigned char head[12];
  if (auto r = read_exact(w.file_, head, 12); !r) return fail(r.error());
  if (std::memcmp(head, "RIFF", 4) != 0) return fail("no RIFF tag found");
  if (std::memcmp(head + 8, "WAVE", 4) != 0) return fail("no WAVE tag found");
  // Counts the bytes consumed so far, to know where the data begins for later seeks.
  uint64_t at = 12;
  bool have_fmt = false;
  // Ends at the data chunk or with an error. A file without a data chunk runs into its end and
  // reports a short read.
  for (;;) {
    unsigned char ch[8];
    if (auto r = read_exact(w.file_, ch, 8); !r) return fail(r.error());
    at += 8;
    uint32_t len = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      // The length comes from the file, so it is bounded before that much memory is allocated.
      if (len > 4096) return fail("invalid fmt chunk size");
      std::vector<unsigned char> c(len);
      if (auto r = read_exact(w.file_, c.data(), len); !r) return fail(r.error());
      auto spec = parse_fmt(c);
      if (!spec) return fail(spec.error());
      w.spec_ = *spec;
      have_fmt = true;
      at += len;
      // Chunks start at even offsets, so an odd length is followed by one pad byte that the length
      // does not count.
      if (len % 2) {
        if (auto r = skip(w.file_, 1); !r) return fail(r.error());
        ++at;
      }
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!have_fmt) return fail("missing fmt chunk");
      // The division drops an incomplete last sample: 11 bytes of 3-byte samples count as 3.
      w.len_ = len / w.spec_.bytes_per_sample;
      w.data_offset_ = at;
      return w;
    } else {
      uint64_t n = len + (len % 2);
      if (auto r = skip(w.file_, n); !r) return fail(r.error());
      at += n;
    }
  }
}

Result<> WavReader::seek(uint64_t frame) {
  // Below 2^40 frames, the product with at most 65535 channels stays under 2^56 and cannot
  // overflow. Anything larger goes straight to the end.
  uint64_t sample = frame >= (uint64_t{1} << 40) ? len_ : frame * spec_.channels;
  if (sample > len_) sample = len_;
  if (auto r = file_.seek(data_offset_ + sample * spec_.bytes_per_sample); !r) return r;
  next_sample_ = sample;
  return {};
}

// Asks for no more than the header's count leaves, so the end of the data gives fewer samples or 0
// and no error. Bytes missing before that point are a failure of the whole call, and next_sample_
// then stays where it was.
Result<size_t> WavReader::read_raw(size_t samples) {
  uint64_t left = len_ - next_sample_;
  if (samples > left) samples = static_cast<size_t>(left);
  size_t bytes = samples * spec_.bytes_per_sample;
  raw_.resize(bytes);
  auto got = file_.read_full(raw_.data(), bytes);
  if (!got) return fail(got.error());
  if (*got < bytes) return fail(kWavShortRead);
  next_sample_ += samples;
  return samples;
}

Result<size_t> WavReader::read_ints(std::span<int32_t> out) {
  if (spec_.format != SampleFormat::Int) return fail("The sample format of the file does not match the requested type.");
  auto n = read_raw(out.size());
  if (!n) return n;
  const unsigned char* p = raw_.data();
  // Valid bits sit at the top of their container, so the unused low bits are shifted out: 24 bits
  // in 4 bytes give a shift of 8. parse_fmt guarantees that this is never negative.
  const int shift = 8 * spec_.bytes_per_sample - spec_.bits_per_sample;
  switch (spec_.bytes_per_sample) {
    case 1:
      // One-byte samples are stored unsigned with 128 as silence: 0 becomes -128 and 255 becomes
      // 127.
      for (size_t i = 0; i < *n; ++i) out[i] = (static_cast<int32_t>(p[i]) - 128) >> shift;
      break;
    case 2:
      for (size_t i = 0; i < *n; ++i, p += 2) out[i] = static_cast<int16_t>(le16(p)) >> shift;
      break;
    case 3:
      for (size_t i = 0; i < *n; ++i, p += 3) {
        // The three bytes go into the top of the word so that the sign bit lands in bit 31. The
        // signed shift back by 8 then extends it: FF FF FF becomes 0xFFFFFF00 and then -1.
        uint32_t u = static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 24;
        out[i] = static_cast<int32_t>(u) >> (8 + shift);
      }
      break;
    default:
      for (size_t i = 0; i < *n; ++i, p += 4) out[i] = static_cast<int32_t>(le32(p)) >> shift;
      break;
  }
  return n;
}

Result<size_t> WavReader::read_floats(std::span<float> out) {
  if (spec_.format != SampleFormat::Float) return fail("The sample format of the file does not match the requested type.");
  auto n = read_raw(out.size());
  if (!n) return n;
  const unsigned char* p = raw_.data();
  for (size_t i = 0; i < *n; ++i, p += 4) {
    uint32_t u = le32(p);
    // Copies the bit pattern, so values beyond full scale arrive as they are. The 4-byte width was
    // checked when the header was parsed.
    std::memcpy(&out[i], &u, 4);
  }
  return n;
}

// Refuses a format it cannot store before creating the file, so a bad spec leaves nothing on disk.
Result<WavWriter> WavWriter::create(const std::filesystem::path& path, const WavSpec& spec) {
  if (spec.channels == 0) return fail("the format has no channels");
  if (spec.bytes_per_sample == 0 || spec.bytes_per_sample > 4 || spec.bits_per_sample == 0 ||
      spec.bits_per_sample > 8 * spec.bytes_per_sample ||
      (spec.format == SampleFormat::Float && (spec.bits_per_sample != 32 || spec.bytes_per_sample != 4)))
    return fail(kUnsupported);
  auto f = File::create(path);
  if (!f) return fail(f.error());
  WavWriter w;
  w.spec_ = spec;
  // The buffered writer is built on this File, which lives on the heap so that its address stays
  // the same when the WavWriter is moved to the caller.
  w.file_ = std::make_unique<File>(std::move(*f));
  w.out_ = std::make_unique<BufferedWriter>(*w.file_, 64 * 1024);

  // The extensible form for more than two channels, odd widths and integers above 16 bits, as
  // readers expect of such files.
  const bool plain = spec.channels <= 2 && spec.bits_per_sample == 8 * spec.bytes_per_sample &&
                     (spec.format == SampleFormat::Float || spec.bits_per_sample <= 16);
  const uint16_t tag = spec.format == SampleFormat::Float ? kTagFloat : kTagPcm;
  const uint32_t block_align = static_cast<uint32_t>(spec.channels) * spec.bytes_per_sample;
  std::vector<unsigned char> h;
  auto u16 = [&](uint16_t v) { h.push_back(v & 0xFF); h.push_back(v >> 8); };
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back((v >> (8 * i)) & 0xFF); };
  auto tag4 = [&](const char* t) { h.insert(h.end(), t, t + 4); };
  tag4("RIFF");
  // The RIFF size at offset 4 and the data size in the last 4 header bytes are unknown yet; finish
  // overwrites both.
  u32(0);
  tag4("WAVE");
  tag4("fmt ");
  // The extensible chunk is the basic 16 bytes, a 2-byte extension size and the 22 bytes it
  // announces: valid bits 2, mask 4, GUID 16. The whole header is thus 44 or 68 bytes long.
  u32(plain ? 16 : 40);
  u16(plain ? tag : kTagExtensible);
  u16(spec.channels);
  u32(spec.sample_rate);
  u32(spec.sample_rate * block_align);
  u16(static_cast<uint16_t>(block_align));
  u16(static_cast<uint16_t>(8 * spec.bytes_per_sample));
  if (!plain) {
    u16(22);
    u16(spec.bits_per_sample);
    u32(0);  // channel mask: unspecified
    u16(tag);
    h.insert(h.end(), std::begin(kGuidTail), std::end(kGuidTail));
  }
  tag4("data");
  u32(0);
  if (auto r = w.out_->write(h.data(), h.size()); !r) return fail(r.error());
  w.header_bytes_ = h.size();
  return w;
}

Result<> WavWriter::write_raw(const unsigned char* p, size_t n) {
  // Sizes in the file are 32-bit fields. Leaving room for the header keeps the RIFF size, which
  // counts more than the data, within that range too.
  if (data_bytes_ + n > 0xFFFFFFFFull - header_bytes_) return fail("the WAV data would pass 4 GiB");
  if (auto r = out_->write(p, n); !r) return r;
  data_bytes_ += n;
  return {};
}

Result<> WavWriter::write_ints(std::span<const int32_t> samples) {
  if (spec_.format != SampleFormat::Int) return fail("The sample format of the file does not match the requested type.");
  const int bits = spec_.bits_per_sample;
  const int shift = 8 * spec_.bytes_per_sample - bits;
  // Worked out in 64 bits, as 2^31 does not fit an int32_t when the format has 32 bits. For 16
  // bits the range is -32768 to 32767.
  const int64_t lo = -(int64_t{1} << (bits - 1));
  const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
  raw_.resize(samples.size() * spec_.bytes_per_sample);
  unsigned char* p = raw_.data();
  for (int32_t s : samples) {
    // The bytes of a call are gathered in raw_ first, so one sample out of range means that none
    // of the call's samples are written.
    if (s < lo || s > hi) return fail("The sample has more bits than the file's format allows.");
    // Moves the value to the top of its container, the reverse of the shift in read_ints: with 24
    // valid bits in 4 bytes, 1 becomes 0x100.
    uint32_t u = static_cast<uint32_t>(s) << shift;
    if (spec_.bytes_per_sample == 1) {
      *p++ = static_cast<unsigned char>(static_cast<int32_t>(u) + 128);
    } else {
      for (int i = 0; i < spec_.bytes_per_sample; ++i) *p++ = static_cast<unsigned char>(u >> (8 * i));
    }
  }
  return write_raw(raw_.data(), raw_.size());
}

Result<> WavWriter::write_floats(std::span<const float> samples) {
  if (spec_.format != SampleFormat::Float) return fail("The sample format of the file does not match the requested type.");
  raw_.resize(samples.size() * 4);
  unsigned char* p = raw_.data();
  for (float f : samples) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(u >> (8 * i));
  }
  return write_raw(raw_.data(), raw_.size());
}

// Call it once, after the last write, because with odd data each call appends a pad byte.
Result<> WavWriter::finish() {
  if (data_bytes_ % 2) {
    unsigned char pad = 0;
    if (auto r = out_->write(&pad, 1); !r) return r;
  }
  auto le = [](uint32_t v) {
    std::array<unsigned char, 4> b{};
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    return b;
  };
  // The RIFF size leaves out its own 8-byte chunk head but includes the pad byte, while the data
  // size does not. Three bytes of 8-bit mono give 44 - 8 + 3 + 1 = 40 here and 3 there.
  const uint64_t riff = header_bytes_ - 8 + data_bytes_ + (data_bytes_ % 2);
  auto a = le(static_cast<uint32_t>(riff));
  if (auto r = out_->write_at(a.data(), 4, 4); !r) return r;
  auto d = le(static_cast<uint32_t>(data_bytes_));
  if (auto r = out_->write_at(d.data(), 4, header_bytes_ - 4); !r) return r;
  return out_->flush();
}

}  // namespace lk::upload
