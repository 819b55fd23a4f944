/*
 * Runs WAV recordings through prepare_recording and encode_track_flac and checks which kind of
 * part comes out: a FLAC cut, a WAV cut or a whole copy. The tests write their own source files
 * into a fresh temporary directory, then compare the result sample by sample with the source,
 * decoding FLAC through test::decode_flac and WAV through WavReader. A cut reaches a quarter
 * second beyond the requested start and end, clamped to the file, and the expected frame numbers
 * follow from that. Several tests also run the flac command-line tool, so it has to be installed
 * where they run.
 */
#include "runner/pack/track_encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runner/pack/pack_fixtures_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

using test::quote;

// Builds a recording whose range is given in seconds. The source is the bare file name, which is
// the form the expected error texts show.
SessionRecording use(const std::filesystem::path& file, double start, double end, bool whole = false) {
  SessionRecording r;
  r.source = file.filename().string();
  r.track = "T";
  r.file = file;
  r.start = start;
  r.end = end;
  r.whole = whole;
  return r;
}

// Frame numbers become sample positions by multiplying with the channel count, as the samples are
// interleaved: frames 468000 to 972000 of a stereo signal are samples 936000 to 1944000. The end
// frame is exclusive.
std::vector<int32_t> slice(const std::vector<int32_t>& s, uint64_t first, uint64_t end, int ch) {
  return {s.begin() + static_cast<long>(first * ch), s.begin() + static_cast<long>(end * ch)};
}

// Covers the main path: a range inside a longer 24-bit stereo file has to come out as a bare FLAC
// stream that decodes to precisely the source samples.
TEST(TrackEncoding, CutOf24BitStereoIsExactFlac) {
  auto dir = testing::make_temp_dir();
  auto wav = dir / "take.wav";
  const uint64_t frames = 48000 * 21;
  auto samples = test::signal(frames, 2, 24);
  test::write_wav(wav, test::int_spec(2, 48000, 24), samples);
  std::vector<uint64_t> seen;
  auto r = prepare_recording(use(wav, 10, 20), dir / "part-0.tmp", [&](uint64_t b) { seen.push_back(b); });
  ASSERT_TRUE(r) << r.error().to_string();
  auto* cut = std::get_if<TrackCut>(&*r);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->extension, "flac");
  // The cut starts a quarter second early: 10 - 0.25 = 9.75 s, times 48000 is frame 468000.
  EXPECT_EQ(cut->first_frame, 468000u);
  EXPECT_EQ(cut->sample_rate, 48000u);

  std::string flac = testing::read_file(dir / "part-0.tmp");
  // The stream marker takes 4 bytes, the metadata block header 4 and STREAMINFO 34, so audio can
  // start no earlier than byte 42. The check also keeps the indexing below inside the string.
  ASSERT_GT(flac.size(), 42u);
  EXPECT_EQ(flac.substr(0, 4), "fLaC");
  EXPECT_EQ(static_cast<unsigned char>(flac[4]), 0x80);  // last block, STREAMINFO
  // The block length is a 24-bit big-endian number, 0x22 = 34 bytes. The explicit size 3 is needed
  // because the literal starts with NUL bytes, which would otherwise end the string at once.
  EXPECT_EQ(flac.substr(5, 3), std::string("\0\0\x22", 3));
  EXPECT_EQ(static_cast<unsigned char>(flac[42]), 0xFF);  // the first frame follows at once

  std::string out;
  EXPECT_EQ(test::run("flac -t -s " + quote(dir / "part-0.tmp"), &out), 0) << out;
  // The second argument is the sample width in bytes, 3 for 24 bits.
  auto decoded = test::decode_flac(dir / "part-0.tmp", 3);
  EXPECT_EQ(decoded, slice(samples, 468000, 972000, 2));
  // One report per block, in bytes of the source.
  ASSERT_FALSE(seen.empty());
  // A stereo 24-bit frame takes 6 source bytes, so the first block of 4096 frames reports 24576.
  // The reports are running totals: the last one equals the whole cut, 504000 frames or 3024000
  // bytes.
  EXPECT_EQ(seen.front(), 4096u * 6);
  EXPECT_EQ(seen.back(), (972000u - 468000u) * 6);
}

// The file lasts 1.25 s. With the quarter second added the range would begin at -0.15 s and end at
// 100.25 s, so both ends have to be pulled back and the output holds all 10000 frames.
TEST(TrackEncoding, StartNearZeroAndEndPastTheFileAreClamped) {
  auto dir = testing::make_temp_dir();
  auto wav = dir / "a.wav";
  auto samples = test::signal(10000, 1, 16);
  test::write_wav(wav, test::int_spec(1, 8000, 16), samples);
  auto r = prepare_recording(use(wav, 0.1, 100), dir / "p.tmp", {});
  ASSERT_TRUE(r);
  auto* cut = std::get_if<TrackCut>(&*r);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->first_frame, 0u);
  EXPECT_EQ(test::decode_flac(dir / "p.tmp", 2), samples);
}

// Pins the block size and the short last block: 10000 = 4096 + 4096 + 1808. Calling the encoder
// directly fixes the frame range, without the margins prepare_recording adds.
TEST(TrackEncoding, TenThousandFramesMakeThreeFrames) {
  auto dir = testing::make_temp_dir();
  auto wav = dir / "a.wav";
  auto samples = test::signal(10000, 2, 16);
  test::write_wav(wav, test::int_spec(2, 44100, 16), samples);
  TrackFormat fmt{10000, 44100, 2, 16, false};
  ASSERT_TRUE(encode_track_flac(wav, fmt, 0, 10000, 16, dir / "o.flac", {}));
  std::string out;
  // With -a the tool writes a text analysis of the stream instead of decoding it; the checks below
  // search that text.
  ASSERT_EQ(test::run("flac -a -s -f -o " + quote(dir / "o.ana") + " " + quote(dir / "o.flac"), &out), 0) << out;
  std::string ana = testing::read_file(dir / "o.ana");
  EXPECT_NE(ana.find("frame=0\t"), std::string::npos);
  // Stepping past each match keeps the search from finding the same one again.
  size_t blocks4096 = 0, at = 0;
  while ((at = ana.find("blocksize=4096", at)) != std::string::npos) ++blocks4096, ++at;
  EXPECT_EQ(blocks4096, 2u);
  EXPECT_NE(ana.find("blocksize=1808"), std::string::npos);
  // Frames count from 0, so a frame 3 would be a fourth one. The tab ends the number, which keeps
  // 3 from matching 30.
  EXPECT_EQ(ana.find("frame=3\t"), std::string::npos);
  EXPECT_EQ(test::decode_flac(dir / "o.flac", 2), samples);
}

TEST(TrackEncoding, RiceCodingFollowsTheDepthOfTheStream) {
  // Loud material (a wave at 60% of full scale with noise at 2.5%): 16-bit streams are coded
  // with 4-bit Rice parameters, up to 14; 24-bit streams may use 5-bit ones above 14, and
  // every sample still decodes exactly.
  auto dir = testing::make_temp_dir();
  for (uint16_t bits : {16, 24}) {
    SCOPED_TRACE(bits);
    const auto wav = dir / "loud.wav";
    const auto flac = dir / "loud.flac";
    const auto samples = test::signal(48000 * 3, 2, bits, 11);
    test::write_wav(wav, test::int_spec(2, 48000, bits), samples);
    TrackFormat fmt{48000 * 3, 48000, 2, bits, false};
    ASSERT_TRUE(encode_track_flac(wav, fmt, 0, fmt.frames, bits, flac, {}));
    std::string out;
    ASSERT_EQ(test::run("flac -a -s -f -o " + quote(dir / "loud.ana") + " " + quote(flac), &out), 0) << out;
    const std::string ana = testing::read_file(dir / "loud.ana");
    size_t rice = 0, rice2 = 0, partitions = 0;
    unsigned highest = 0;
    // "residual_type=" is 14 characters long, so the comparison looks at the value after it. The
    // tab makes sure the whole word was RICE2.
    for (size_t at = 0; (at = ana.find("residual_type=", at)) != std::string::npos; ++at)
      ++(ana.compare(at + 14, 6, "RICE2\t") == 0 ? rice2 : rice);
    // Takes the number after the next equals sign as the Rice parameter of one partition and keeps
    // the largest.
    for (size_t at = 0; (at = ana.find("parameter[", at)) != std::string::npos; ++at, ++partitions)
      highest = std::max(highest, static_cast<unsigned>(std::stoul(ana.substr(ana.find('=', at) + 1))));
    // Without any partition found, the limits below would hold for an empty analysis too.
    ASSERT_GT(partitions, 0u);
    if (bits == 16) {
      EXPECT_EQ(rice2, 0u);
      EXPECT_LE(highest, 14u);
    } else {
      EXPECT_LT(highest, 31u);  // 31 would be an escape code, which the encoder never writes
    }
    EXPECT_EQ(test::decode_flac(flac, bits / 8), samples);
  }
}

// Checks the scaling by 2^23 on single values first, then through a whole file. Since +1.0 would
// give 8388608, one more than 24 bits can hold, it is clamped to 8388607, while -1.0 fits exactly;
// NaN turns into 0.
TEST(TrackEncoding, FloatsWithinFullScaleBecome24BitFlac) {
  EXPECT_EQ(quantize_float_24(1.0f), 8388607);
  EXPECT_EQ(quantize_float_24(-1.0f), -8388608);
  EXPECT_EQ(quantize_float_24(0.5f), 4194304);
  EXPECT_EQ(quantize_float_24(std::nanf("")), 0);
  EXPECT_EQ(quantize_float_24(1.000001f), 8388607);

  auto dir = testing::make_temp_dir();
  auto wav = dir / "f.wav";
  // One second of stereo at 8000 Hz, all within -1 to 1. The first samples are replaced by the
  // edge values, the rest stay at 0.25, which becomes 0.25 * 8388608 = 2097152.
  std::vector<float> s(8000 * 2, 0.25f);
  s[0] = 1.0f;
  s[1] = -1.0f;
  s[2] = 0.5f;
  s[3] = 0.9f;
  test::write_float_wav(wav, 2, 8000, s);
  auto r = prepare_recording(use(wav, 0, 1), dir / "p.tmp", {});
  ASSERT_TRUE(r) << r.error().to_string();
  auto* cut = std::get_if<TrackCut>(&*r);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->extension, "flac");
  auto decoded = test::decode_flac(dir / "p.tmp", 3);
  ASSERT_EQ(decoded.size(), s.size());
  EXPECT_EQ(decoded[0], 8388607);
  EXPECT_EQ(decoded[1], -8388608);
  EXPECT_EQ(decoded[2], 4194304);
  EXPECT_EQ(decoded[3], quantize_float_24(0.9f));
  EXPECT_EQ(decoded[4], 2097152);
}

// A single sample above full scale, or a single NaN, is enough to switch the cut from 24-bit FLAC
// to a float WAV, because integers could not carry it.
TEST(TrackEncoding, FloatsOutOfRangeBecomeAFloatWavCut) {
  for (float bad : {1.5f, std::nanf("")}) {
    auto dir = testing::make_temp_dir();
    auto wav = dir / "f.wav";
    std::vector<float> s(16000, 0.1f);
    // Sample 8001 lies inside the cut, which covers frames 2000 to 11600, so the range check meets
    // it well after the start.
    s[8001] = bad;
    test::write_float_wav(wav, 1, 8000, s);
    auto r = prepare_recording(use(wav, 0.5, 1.2), dir / "p.tmp", {});
    ASSERT_TRUE(r);
    auto* cut = std::get_if<TrackCut>(&*r);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->extension, "wav");
    EXPECT_EQ(cut->first_frame, 2000u);
    auto back = WavReader::open(dir / "p.tmp");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->spec().format, SampleFormat::Float);
    EXPECT_EQ(back->len(), 11600u - 2000u);  // a quarter second after 1.2 s
    std::vector<float> got(back->len());
    ASSERT_EQ(*back->read_floats(got), got.size());
    // Compares bytes and not floats, since NaN is unequal even to itself. The file is mono, so
    // frame 2000 is also sample 2000.
    EXPECT_EQ(std::memcmp(got.data(), s.data() + 2000, got.size() * 4), 0);
  }
}

// 8-bit and 32-bit integers are cut as WAV with their width kept. The range 1.0 to 1.5 s widens to
// 0.75 to 1.75 s, frames 6000 to 14000 at 8000 Hz. The upper-case extension has to be accepted as
// well.
TEST(TrackEncoding, OtherIntegerWidthsBecomeWavCutsInTheirOwnFormat) {
  for (uint16_t bits : {8, 32}) {
    auto dir = testing::make_temp_dir();
    auto wav = dir / "x.WAV";
    auto samples = test::signal(20000, 2, bits);
    test::write_wav(wav, test::int_spec(2, 8000, bits), samples);
    auto r = prepare_recording(use(wav, 1.0, 1.5), dir / "p.tmp", {});
    ASSERT_TRUE(r);
    auto* cut = std::get_if<TrackCut>(&*r);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->extension, "wav");
    EXPECT_EQ(cut->first_frame, 6000u);
    auto back = WavReader::open(dir / "p.tmp");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->spec().bits_per_sample, bits);
    std::vector<int32_t> got(back->len());
    ASSERT_EQ(*back->read_ints(got), got.size());
    EXPECT_EQ(got, slice(samples, 6000, 14000, 2));
  }
}

// Recordings that cannot or should not be cut are not errors: they succeed and ask for the file to
// be copied whole.
TEST(TrackEncoding, WholeCopies) {
  auto dir = testing::make_temp_dir();
  auto nine = dir / "nine.wav";
  // FLAC holds at most eight channels, so nine are one too many.
  test::write_wav(nine, test::int_spec(9, 8000, 16), test::signal(100, 9, 16));
  auto zero_rate = dir / "zero.wav";
  // With a rate of zero, seconds cannot be turned into frames.
  test::write_wav(zero_rate, test::int_spec(1, 0, 16), test::signal(100, 1, 16));
  auto few = dir / "few.wav";
  // One sample in a stereo file does not fill a single frame.
  test::write_wav(few, test::int_spec(2, 8000, 16), {1});
  auto fake = dir / "take.wav";
  testing::write_file(fake, "not a wave file at all");
  auto aiff = dir / "a.aiff";
  testing::write_file(aiff, "FORM");
  auto good = dir / "good.wav";
  test::write_wav(good, test::int_spec(1, 8000, 16), test::signal(100, 1, 16));

  // The last two use the same valid file: once with the whole flag set, once with a range from 5
  // to 6 s although the file lasts only 12.5 ms.
  for (const auto& rec : {use(nine, 0, 1), use(zero_rate, 0, 1), use(few, 0, 1), use(fake, 0, 1), use(aiff, 0, 1),
                          use(good, 0, 1, /*whole=*/true), use(good, 5, 6)}) {
    auto r = prepare_recording(rec, dir / "p.tmp", {});
    ASSERT_TRUE(r) << rec.source;
    EXPECT_TRUE(std::holds_alternative<WholeCopy>(*r)) << rec.source;
  }
}

// Each of the three ways through the code meets data that ends before the header says, and the
// exact error text is pinned for each.
TEST(TrackEncoding, TruncatedRecordingsFailWithTheReaderText) {
  auto dir = testing::make_temp_dir();
  auto i24 = dir / "i24.wav";
  test::write_wav(i24, test::int_spec(1, 8000, 24), test::signal(16000, 1, 24));
  auto i8 = dir / "i8.wav";
  test::write_wav(i8, test::int_spec(1, 8000, 8), test::signal(16000, 1, 8));
  auto f32 = dir / "f32.wav";
  test::write_float_wav(f32, 1, 8000, std::vector<float>(16000, 0.1f));
  // Halving leaves the header intact with its count of 16000 samples, while only about 8000 are
  // still there. The requested range starts at frame 2000, so reading begins well and runs out on
  // the way.
  for (const auto& p : {i24, i8, f32}) std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);

  struct Case {
    std::filesystem::path file;
    std::string error;
  } cases[] = {
      {i24, "reading chunk: could not compress i24.wav: Failed to read enough bytes."},
      {i8, "reading chunk: could not cut i8.wav: Failed to read enough bytes."},
      {f32, "reading chunk: Failed to read enough bytes."},
  };
  for (const auto& c : cases) {
    auto r = prepare_recording(use(c.file, 0.5, 1.8), dir / "p.tmp", {});
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// The format passed in claims 200 frames, but the WAV header itself says 100. The reader then
// reports a normal end of data instead of a short read, and the encoder has to notice the gap and
// answer with its own text.
TEST(TrackEncoding, ShortDataEndsTheFlacWithItsOwnDetail) {
  auto dir = testing::make_temp_dir();
  auto wav = dir / "s.wav";
  test::write_wav(wav, test::int_spec(1, 8000, 16), test::signal(100, 1, 16));
  TrackFormat fmt{200, 8000, 1, 16, false};
  auto r = encode_track_flac(wav, fmt, 0, 200, 16, dir / "o.flac", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "reading chunk: could not compress s.wav: the file ends before its header says");
}

TEST(TrackEncoding, UnwritableOutputIsAPackFailure) {
  auto dir = testing::make_temp_dir();
  auto wav = dir / "s.wav";
  test::write_wav(wav, test::int_spec(1, 8000, 16), test::signal(100, 1, 16));
  TrackFormat fmt{100, 8000, 1, 16, false};
  // The directory "missing" is not created, so the output file cannot be opened.
  auto r = encode_track_flac(wav, fmt, 0, 100, 16, dir / "missing" / "o.flac", {});
  ASSERT_FALSE(r);
  // Matches only the start of the text, as what follows may depend on the system.
  EXPECT_EQ(r.error().to_string().rfind("reading chunk: could not pack the session: ", 0), 0u);
}

// 5000 frames at 384000 Hz last about 13 ms, so the requested second is clamped to the file and
// the whole signal has to come back.
TEST(TrackEncoding, HighSampleRatesEncodeOutsideTheSubset) {
  auto dir = testing::make_temp_dir();
  auto wav = dir / "hi.wav";
  auto samples = test::signal(5000, 2, 24);
  test::write_wav(wav, test::int_spec(2, 384000, 24), samples);
  auto r = prepare_recording(use(wav, 0, 1), dir / "p.tmp", {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(test::decode_flac(dir / "p.tmp", 3), samples);
}

// Uses stop tokens to end the work early, once before the call and once from the progress
// callback. Both have to end in an error with kStoppedText, not in a shorter cut.
TEST(TrackEncoding, AStopEndsTheWorkAtItsNextBlock) {
  auto dir = testing::make_temp_dir();
  test::write_wav(dir / "i16.wav", test::int_spec(2, 48000, 16), test::signal(48000 * 2, 2, 16));
  test::write_wav(dir / "i24.wav", test::int_spec(1, 48000, 24), test::signal(48000 * 2, 1, 24));
  test::write_wav(dir / "i8.wav", test::int_spec(1, 8000, 8), test::signal(8000 * 2, 1, 8));
  test::write_float_wav(dir / "soft.wav", 1, 8000, std::vector<float>(16000, 0.25f));
  test::write_float_wav(dir / "loud.wav", 1, 8000, std::vector<float>(16000, 1.5f));
  // Stopped before it begins: every kind of cut (FLAC, range check, WAV cut) ends at once.
  for (const char* name : {"i16.wav", "i24.wav", "i8.wav", "soft.wav", "loud.wav"}) {
    SCOPED_TRACE(name);
    std::stop_source stop;
    stop.request_stop();
    auto r = prepare_recording(use(dir / name, 0, 2), dir / "part.tmp", {}, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), kStoppedText);
  }
  // Stopped in the middle: no block is encoded after the one that saw the stop.
  std::stop_source stop;
  // The callback runs once per block and asks for the stop on its first call. The 96000 frames
  // would otherwise take 24 blocks, so a count of 1 shows that the token is looked at between
  // blocks.
  int blocks = 0;
  auto r = prepare_recording(use(dir / "i16.wav", 0, 2), dir / "part.tmp", [&](uint64_t) {
    ++blocks;
    stop.request_stop();
  }, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kStoppedText);
  EXPECT_EQ(blocks, 1);
}

}  // namespace
}  // namespace lk::upload
