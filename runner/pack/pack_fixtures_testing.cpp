/*
 * Builds the inputs of the upload tests and reads results back through tools that do not share our
 * code. Audio fixtures come from `signal` and go to disk through `WavWriter`; `decode_flac` brings
 * samples back as integers to compare with them. Archives are made in two ways: `write_zip` drives
 * our own writer, while `craft_zip` joins headers and data byte by byte, so that a test can state
 * wrong or unusual values. Checks go the other way, through libzip in `read_zip` and through
 * command-line tools started by `run`, whose path arguments `quote` prepares for the shell.
 */
#include "runner/pack/pack_fixtures_testing.hpp"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "runner/pack/zip_format.hpp"
#include "runner/pack/zip_writer.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload::test {

// The byte width is the bit width rounded up to whole bytes: 16 bits take 2, 20 bits take (20 + 7)
// / 8 = 3.
WavSpec int_spec(uint16_t channels, uint32_t rate, uint16_t bits) {
  WavSpec s;
  s.channels = channels;
  s.sample_rate = rate;
  s.bits_per_sample = bits;
  s.bytes_per_sample = static_cast<uint16_t>((bits + 7) / 8);
  s.format = SampleFormat::Int;
  return s;
}

// GTEST_FAIL returns from the function it stands in, so this helper has to return void. `finish`
// comes after the last sample, and its error counts like a failed write.
void write_wav(const std::filesystem::path& path, const WavSpec& spec, const std::vector<int32_t>& samples) {
  auto w = WavWriter::create(path, spec);
  if (!w) GTEST_FAIL() << w.error().to_string();
  auto r = w->write_ints(samples);
  if (!r) GTEST_FAIL() << r.error().to_string();
  auto f = w->finish();
  if (!f) GTEST_FAIL() << f.error().to_string();
}

// The spec is filled in by hand because `int_spec` sets the integer format.
void write_float_wav(const std::filesystem::path& path, uint16_t channels, uint32_t rate,
                     const std::vector<float>& samples) {
  WavSpec s;
  s.channels = channels;
  s.sample_rate = rate;
  s.bits_per_sample = 32;
  s.bytes_per_sample = 4;
  s.format = SampleFormat::Float;
  auto w = WavWriter::create(path, s);
  if (!w) GTEST_FAIL() << w.error().to_string();
  auto r = w->write_floats(samples);
  if (!r) GTEST_FAIL() << r.error().to_string();
  auto f = w->finish();
  if (!f) GTEST_FAIL() << f.error().to_string();
}

// Equal arguments give equal samples. The wave stays within 0.6 and the noise within 0.025 of full
// scale, so 16-bit samples stay within about 0.625 * 32767 = 20479 and the cast cannot overflow.
// `bits` must be from 1 to 32.
std::vector<int32_t> signal(uint64_t frames, uint16_t channels, uint16_t bits, uint32_t seed) {
  std::vector<int32_t> out;
  out.reserve(frames * channels);
  // Unsigned arithmetic wraps by definition, which the generator relies on. The seed changes the
  // noise, not the wave.
  uint32_t x = seed * 2654435761u + 12345;
  // 64 bits wide, so that `bits` = 32 gives 2147483648 without overflow.
  const int64_t half = int64_t{1} << (bits - 1);
  for (uint64_t f = 0; f < frames; ++f) {
    for (uint16_t c = 0; c < channels; ++c) {
      x = x * 1664525u + 1013904223u;
      // A slow wave plus a little noise: compressible, but not trivially.
      double wave = std::sin(static_cast<double>(f) * (0.01 + 0.003 * c)) * 0.6;
      // Uses the upper 24 bits, since the low bits of such a generator repeat after short periods.
      // Dividing by 2^24 gives a value from 0 up to, but not including, 1.
      double noise = (static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 0.05;
      out.push_back(static_cast<int32_t>((wave + noise) * static_cast<double>(half - 1)));
    }
  }
  return out;
}

namespace {

// Writes the lowest byte first and cuts a value that is wider than the field: 20 in two bytes is
// 0x14 0x00. Positions from the ninth byte on are zeros, because shifting a 64-bit value by 64 or
// more is undefined; the 12-byte zero run in the central header needs this.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(i < 8 ? static_cast<char>((v >> (8 * i)) & 0xff) : '\0');
}

}  // namespace

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// Negative window bits tell zlib to leave out its header and trailer, which is the form ZIP
// members hold. The buffer has the size of `deflateBound`, so a single call with Z_FINISH can
// complete the stream; it is then cut to the bytes produced.
std::string deflate_raw(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  // zlib's input pointer is not const by default, but deflate does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

namespace {

// The fields both headers give alike, from the flags to the name's length.
void put_shared_fields(std::string& out, const CraftedHeader& h) {
  put_le(out, h.flags, 2);
  put_le(out, h.method, 2);
  put_le(out, 0, 4);  // DOS time and date
  put_le(out, h.crc, 4);
  put_le(out, h.packed_size, 4);
  put_le(out, h.size, 4);
  put_le(out, h.name.size(), 2);
}

}  // namespace

// Comes to 30 bytes plus the name. The name's length is among the shared fields, so the name must
// follow the extra length directly.
std::string zip_local_header(const CraftedHeader& h) {
  std::string out;
  put_le(out, zip::kLocalSig, 4);
  put_le(out, 20, 2);  // needed to extract
  put_shared_fields(out, h);
  put_le(out, 0, 2);  // extra length
  return out + h.name;
}

// Comes to 46 bytes plus the name. `local_offset` is where the member's local header starts,
// counted from the start of the archive.
std::string zip_central_header(const CraftedHeader& h, std::uint32_t local_offset) {
  std::string out;
  put_le(out, zip::kCentralSig, 4);
  put_le(out, 20, 2);  // made by
  put_le(out, 20, 2);  // needed to extract
  put_shared_fields(out, h);
  put_le(out, 0, 12);  // extra and comment lengths, disk, attributes
  put_le(out, local_offset, 4);
  return out + h.name;
}

// Comes to 22 bytes with an empty comment. The count appears twice, for this disk and for the
// whole archive, which agree in a one-disk archive.
std::string zip_end_record(std::size_t count, std::size_t central_size, std::size_t central_offset) {
  std::string out;
  put_le(out, zip::kEndSig, 4);
  put_le(out, 0, 4);  // disks
  put_le(out, count, 2);
  put_le(out, count, 2);
  put_le(out, central_size, 4);
  put_le(out, central_offset, 4);
  put_le(out, 0, 2);
  return out;
}

// Appends each member's local part to `out` and its central header to `central`, then joins the
// two and adds the end record. The stated sizes change what the headers say, not the bytes that
// are written.
std::string craft_zip(const std::vector<CraftedMember>& members) {
  std::string out, central;
  for (const CraftedMember& m : members) {
    std::string packed = m.method == zip::kMethodDeflated ? deflate_raw(m.data) : m.data;
    // The length stays, so the packed size still fits. The low three bits of 0xff announce a final
    // block of the reserved type 3, which a deflate decoder must reject.
    if (m.bad_deflate) packed.assign(packed.size(), '\xff');
    CraftedHeader h{m.name, m.method, 0, crc_of(m.data),
                    m.stated_packed_size.value_or(static_cast<std::uint32_t>(packed.size())),
                    m.stated_size.value_or(static_cast<std::uint32_t>(m.data.size()))};
    // Flipping one bit makes the value differ from the true checksum whatever the data is.
    if (m.bad_crc) h.crc ^= 1;
    // Taken before anything of this member is appended, so it points at its local header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    if (m.descriptor) {
      h.flags = zip::kFlagDescriptor;
      // Checksum and sizes keep their zero defaults here. The real values stay in `h` for the
      // descriptor and the central header, which also gets the flag.
      out += zip_local_header({h.name, h.method, h.flags});
      out += packed;
      if (m.descriptor_signature) put_le(out, zip::kDescriptorSig, 4);
      put_le(out, h.crc, 4);
      // With its signature the descriptor takes 4 + 4 + 4 + 4 = 16 bytes, or 24 with wide sizes;
      // without it, 12 or 20.
      put_le(out, h.packed_size, m.wide_descriptor ? 8 : 4);
      put_le(out, h.size, m.wide_descriptor ? 8 : 4);
    } else {
      out += zip_local_header(h) + packed;
    }
    central += zip_central_header(h, offset);
  }
  // `out` itself is not changed by the joining, so its size is the offset where the central
  // directory starts.
  return out + central + zip_end_record(members.size(), central.size(), out.size());
}

std::string deflated_export(std::size_t audio_bytes) {
  std::string audio(audio_bytes, '\0');
  // The first term repeats every 256 bytes and the second changes every 2048, so nearby stretches
  // match and deflate well: byte 1 is 7, byte 2048 is 0 ^ 1 = 1.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>((i * 7) ^ (i >> 11));
  return craft_zip({{"project.xml", "<Project/>", zip::kMethodDeflated}, {"audio/take.wav", audio, zip::kMethodDeflated}});
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
  if (members.empty()) {
    // Signature and 18 zero bytes make the 22-byte end record of an archive without entries.
    lk::testing::write_file(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    return;
  }
  auto f = File::create(path);
  ASSERT_TRUE(f) << f.error().to_string();
  BufferedWriter out(*f, 8192);
  ZipWriter zip(out);
  for (const auto& m : members) {
    ASSERT_TRUE(zip.start_member(m.name, false));
    ASSERT_TRUE(zip.write(m.data.data(), m.data.size()));
  }
  // `finish` goes before `flush`, because `zip` writes into `out` and its last bytes may still be
  // in that buffer.
  ASSERT_TRUE(zip.finish());
  ASSERT_TRUE(out.flush());
}

// ZIP_CHECKCONS makes libzip compare the headers with each other and refuse an archive where they
// disagree. A failed open is recorded and gives an empty list; ADD_FAILURE is used since the fatal
// macros need a void function.
std::vector<ZipMember> read_zip(const std::filesystem::path& path) {
  std::vector<ZipMember> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) {
    ADD_FAILURE() << "zip_open failed with " << err << " for " << path;
    return out;
  }
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    ZipMember m;
    m.name = st.name;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    // The test is marked as failed but reading goes on, so the result can be shorter than the
    // archive.
    if (!f) {
      ADD_FAILURE() << "cannot open member " << m.name;
      continue;
    }
    char buf[65536];
    zip_int64_t got;
    while ((got = zip_fread(f, buf, sizeof buf)) > 0) m.data.append(buf, static_cast<size_t>(got));
    zip_fclose(f);
    out.push_back(std::move(m));
  }
  zip_close(z);
  return out;
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.native()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Both tools run even when the first one fails. `out` is replaced by each run, so the second
// tool's text is what remains.
std::string expect_tools_accept(const std::filesystem::path& zip) {
  std::string out;
  EXPECT_EQ(run("unzip -t " + quote(zip), &out), 0) << out;
  EXPECT_EQ(run("zipinfo -v " + quote(zip), &out), 0) << out;
  return out;
}

// Reads to the end of the pipe before `pclose`, so a command with much output is not left waiting
// on a full pipe. Returns -1 when the pipe cannot be opened, with `output` untouched, or when the
// shell did not exit normally.
int run(const std::string& command, std::string* output) {
  std::string cmd = command + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Leaves the decoded samples beside the input, with ".raw" added to its name, and replaces an
// older file there. `bytes` must be from 1 to 4; an incomplete sample at the end is dropped.
std::vector<int32_t> decode_flac(const std::filesystem::path& flac, int bytes) {
  std::filesystem::path raw = flac;
  raw += ".raw";
  std::string out;
  int rc = run("flac -d -s -f --force-raw-format --endian=little --sign=signed -o " + quote(raw) + " " + quote(flac),
               &out);
  EXPECT_EQ(rc, 0) << out;
  std::string data = lk::testing::read_file(raw);
  std::vector<int32_t> samples;
  for (size_t i = 0; i + bytes <= data.size(); i += static_cast<size_t>(bytes)) {
    uint32_t u = 0;
    for (int b = 0; b < bytes; ++b) u |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
    int shift = 32 - 8 * bytes;
    // Moves the sample's sign bit to bit 31 and shifts back with sign extension: the bytes FE FF
    // give 0xFFFE, then 0xFFFE0000, then -2.
    samples.push_back(static_cast<int32_t>(u << shift) >> shift);
  }
  return samples;
}

SessionRecording session_recording(const std::string& source, std::optional<std::filesystem::path> file,
                                   double start, double end, bool whole) {
  SessionRecording r;
  r.source = source;
  r.track = "T";
  r.file = std::move(file);
  r.start = start;
  r.end = end;
  r.whole = whole;
  return r;
}

}  // namespace lk::upload::test
