/*
 * Checks WavWriter and WavReader against each other, then each against input it has to refuse. The
 * round trips write a file, open it again and compare the spec, the sample count and the values.
 * The header tests instead assemble raw bytes by hand, because the writer refuses to produce such
 * files. The last test hands a file to the flac command-line tool as an independent reader, so
 * that tool has to be installed.
 */
#include "runner/pack/wav.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "runner/pack/pack_fixtures_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

// The container is in bytes and the valid bits may be fewer than it holds, as with 24 bits in 4
// bytes.
struct IntCase {
  uint16_t channels;
  uint16_t bits;
  uint16_t container;
};

class WavIntRoundTrip : public ::testing::TestWithParam<IntCase> {};

TEST_P(WavIntRoundTrip, ReadsBackWhatWasWritten) {
  const IntCase c = GetParam();
  WavSpec spec = test::int_spec(c.channels, 44100, c.bits);
  spec.bytes_per_sample = c.container;
  auto samples = test::signal(1001, c.channels, c.bits);
  // The extreme values survive too.
  samples[0] = static_cast<int32_t>(-(int64_t{1} << (c.bits - 1)));
  // The highest and lowest values would show a wrong sign extension or an off-by-one in the
  // writer's range check.
  samples[1] = static_cast<int32_t>((int64_t{1} << (c.bits - 1)) - 1);
  auto path = testing::make_temp_dir() / "x.wav";
  test::write_wav(path, spec, samples);

  auto r = WavReader::open(path);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->spec().channels, c.channels);
  EXPECT_EQ(r->spec().bits_per_sample, c.bits);
  EXPECT_EQ(r->spec().bytes_per_sample, c.container);
  EXPECT_EQ(r->len(), samples.size());
  // Ten places more than there are samples, so the read has to stop by itself at the header's
  // count.
  std::vector<int32_t> back(samples.size() + 10);
  auto n = r->read_ints(back);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, samples.size());
  back.resize(*n);
  EXPECT_EQ(back, samples);
  // Seeking lands on the frame asked for.
  ASSERT_TRUE(r->seek(500));
  int32_t one[1];
  ASSERT_EQ(*r->read_ints(one), 1u);
  EXPECT_EQ(one[0], samples[500 * c.channels]);
}

// The first two cases take the plain header. The other five take the extensible one, for more than
// 16 bits, more than two channels or a container wider than its valid bits.
INSTANTIATE_TEST_SUITE_P(Formats, WavIntRoundTrip,
                         ::testing::Values(IntCase{1, 8, 1}, IntCase{2, 16, 2}, IntCase{2, 24, 3}, IntCase{1, 32, 4},
                                           IntCase{3, 24, 3}, IntCase{2, 24, 4}, IntCase{6, 16, 2}));

// 1.5 lies beyond full scale and must come back unclamped. Asking a float file for integers is an
// error, not a conversion.
TEST(Wav, FloatRoundTrip) {
  auto path = testing::make_temp_dir() / "f.wav";
  std::vector<float> s = {0.0f, 1.0f, -1.0f, 0.5f, 1.5f, -0.25f};
  test::write_float_wav(path, 2, 48000, s);
  auto r = WavReader::open(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->spec().format, SampleFormat::Float);
  std::vector<float> back(8);
  ASSERT_EQ(*r->read_floats(back), s.size());
  back.resize(s.size());
  EXPECT_EQ(back, s);
  std::vector<int32_t> ints(2);
  EXPECT_FALSE(r->read_ints(ints));
}

TEST(Wav, TruncatedDataFailsWithTheShortReadText) {
  auto path = testing::make_temp_dir() / "t.wav";
  test::write_wav(path, test::int_spec(2, 48000, 16), test::signal(100, 2, 16));
  // Of the 400 data bytes 360 remain, enough for 180 samples. The header still says 200, so
  // opening works and the read fails as a whole instead of returning the 180.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 40);
  auto r = WavReader::open(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->len(), 200u);
  std::vector<int32_t> buf(200);
  auto n = r->read_ints(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().to_string(), "Failed to read enough bytes.");
}

// Builds a plain 44-byte header with 8 zero bytes of data. The underscores stand where the RIFF
// size belongs, which the reader does not look at.
std::string header(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t align) {
  std::string h = "RIFF____WAVEfmt ";
  auto u16 = [&](uint16_t v) { h += static_cast<char>(v & 0xFF); h += static_cast<char>(v >> 8); };
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF); };
  u32(16);
  u16(tag);
  u16(channels);
  u32(rate);
  u32(rate * align);
  u16(align);
  u16(bits);
  h += "data";
  u32(8);
  h += std::string(8, '\0');
  return h;
}

TEST(Wav, HeadersItRefuses) {
  auto dir = testing::make_temp_dir();
  // The 12-byte entries are just long enough for the first read, so the tags decide, while the
  // 10-byte one fails as short. The last two carry an unknown format tag and 64-bit floats.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"RIFX____WAVE", "no RIFF tag found"},
      {"RIFF____AVI ", "no WAVE tag found"},
      {"RIFF____WA", "Failed to read enough bytes."},
      {header(1, 0, 48000, 16, 2), "the file has no channels"},
      {header(2, 2, 48000, 4, 2), "The wave format of the file is not supported."},
      {header(3, 1, 48000, 64, 8), "The wave format of the file is not supported."},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "h.wav", c.bytes);
    auto r = WavReader::open(dir / "h.wav");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(Wav, WriterRefusesSamplesWiderThanItsFormat) {
  auto path = testing::make_temp_dir() / "w.wav";
  auto w = WavWriter::create(path, test::int_spec(1, 8000, 16));
  ASSERT_TRUE(w);
  // The largest 16-bit value is 32767.
  std::vector<int32_t> s = {40000};
  EXPECT_FALSE(w->write_ints(s));
}

TEST(Wav, OddDataIsPaddedAndTheToolsAgree) {
  auto path = testing::make_temp_dir() / "odd.wav";
  test::write_wav(path, test::int_spec(1, 8000, 8), {1, 2, 3});
  // Three data bytes and one pad byte follow the 44-byte header.
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 4u);
  std::string out;
  // The flac tool reads the file as a valid WAV.
  EXPECT_EQ(test::run("flac -s -f -o " + test::quote(path.string() + ".flac") + " " + test::quote(path), &out), 0)
      << out;
}

}  // namespace
}  // namespace lk::upload
