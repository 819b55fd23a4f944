/*
 * Builds small session packs in temporary folders and checks the zip, the manifest, the returned
 * counts and the error texts. Each packing case writes its own recordings, wraps them in a
 * SessionFile, calls build_session_pack and, on success, reads the zip back member by member. The
 * expected member order is session file, recordings, manifest, so the manifest index moves with
 * the number of packed recordings. Most cases that pack also hand the zip to outside tools through
 * expect_tools_accept, so a reader and a writer that share a mistake do not pass.
 */
#include "runner/pack/session_pack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cmath>
#include <fstream>

#include "runner/pack/pack_fixtures_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

using test::expect_tools_accept;
using test::session_recording;

// Has the 64 characters of a hex SHA-256 digest. It goes both into the SessionFile and into
// build_session_pack as an argument, so the two agree in these cases.
const std::string kKey(64, 'a');

// The bytes are the smallest text that fits each program. The pack is built from the fields alone,
// so no session file has to exist on disk.
SessionFile session(SessionProgram program, std::vector<SessionRecording> recs) {
  SessionFile s;
  s.name = "Song";
  s.program = program;
  s.bytes = program == SessionProgram::Ardour ? "<Session/>" : "<REAPER_PROJECT\n>";
  s.recordings = std::move(recs);
  s.key = kKey;
  return s;
}

// Sets access and modification time to whole seconds, which keeps age differences exact. A failed
// ASSERT here returns from this helper only; the calling test runs on, though it is marked as
// failed.
void set_mtime(const std::filesystem::path& p, time_t secs) {
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// Four seconds of 24-bit stereo are cut to the used range plus a quarter second on both sides. The
// start is 2.234 * 48000 = 107,232 frames, less 12,000 frames of lead-in, which gives the offset
// 95,232.
TEST(SessionPack, CutRecordingGivesTheExactManifest) {
  auto dir = testing::make_temp_dir();
  auto wav = dir / "Bass-1.wav";
  auto samples = test::signal(48000 * 4, 2, 24);
  test::write_wav(wav, test::int_spec(2, 48000, 24), samples);
  // A use from 2.234 s puts the cut's first frame at 95,232.
  auto s = session(SessionProgram::Ardour, {session_recording("Bass-1.wav", wav, 2.234, 3.0)});
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto stats = build_session_pack(s, kKey, 1700000000123456789, dir / "p.zip", dir / "work",
                                  [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); });
  ASSERT_TRUE(stats) << stats.error().to_string();
  auto members = test::read_zip(dir / "p.zip");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "session.ardour");
  EXPECT_EQ(members[0].data, "<Session/>");
  EXPECT_EQ(members[1].name, "audio/0000.flac");
  EXPECT_EQ(members[2].name, "manifest.json");
  // The text is compared whole, so key order (alphabetical), spacing and number format are all
  // fixed by this test.
  EXPECT_EQ(members[2].data,
            "{\"files\":{\"Bass-1.wav\":{\"member\":\"audio/0000.flac\",\"offset\":95232,\"rate\":48000}},"
            "\"format\":\"ardour\",\"key\":\"" + kKey + "\",\"older\":[],\"saved_at\":1700000000123456789,"
            "\"session\":\"session.ardour\",\"v\":1}");
  // Progress and source_bytes count the complete WAV, even though just part of it ends up in the
  // pack.
  const uint64_t size = std::filesystem::file_size(wav);
  EXPECT_EQ(stats->source_bytes, size);
  EXPECT_EQ(stats->pack_bytes, std::filesystem::file_size(dir / "p.zip"));
  EXPECT_EQ(stats->recording_count, 1u);
  EXPECT_EQ(stats->older_count, 0u);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(size, size));
  EXPECT_FALSE(std::filesystem::exists(dir / "work" / "part-0.tmp"));
  expect_tools_accept(dir / "p.zip");

  // The member is the FLAC of the cut, decodable to the exact samples.
  testing::write_file(dir / "m.flac", members[1].data);
  auto decoded = test::decode_flac(dir / "m.flac", 3);
  // The cut ends at 3.25 * 48000 = frame 156,000, exclusive. The samples are interleaved stereo,
  // so frame numbers are doubled to index the vector.
  uint64_t end = static_cast<uint64_t>(std::ceil((3.0 + 0.25) * 48000));
  EXPECT_EQ(decoded, std::vector<int32_t>(samples.begin() + 95232 * 2, samples.begin() + static_cast<long>(end) * 2));
}

// Covers one cut recording and one copied as it is. The two runs share a work folder and the
// saved_at value 5, so leftovers of the first run must not alter the second.
TEST(SessionPack, TwoPacksOfTheSameInputAreIdentical) {
  auto dir = testing::make_temp_dir();
  auto wav = dir / "a.wav";
  test::write_wav(wav, test::int_spec(1, 8000, 16), test::signal(40000, 1, 16));
  auto aif = dir / "Pad.AIFF";
  testing::write_file(aif, std::string(5000, 'p'));
  auto s = session(SessionProgram::Reaper, {session_recording("a.wav", wav, 1, 2), session_recording("Pad.AIFF", aif)});
  ASSERT_TRUE(build_session_pack(s, kKey, 5, dir / "1.zip", dir / "w", {}));
  ASSERT_TRUE(build_session_pack(s, kKey, 5, dir / "2.zip", dir / "w", {}));
  EXPECT_EQ(testing::read_file(dir / "1.zip"), testing::read_file(dir / "2.zip"));
  auto members = test::read_zip(dir / "1.zip");
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "session.rpp");
  EXPECT_EQ(members[1].name, "audio/0000.flac");
  // Member numbers run on across compressed and copied recordings, and the extension is
  // lowercased.
  EXPECT_EQ(members[2].name, "audio/0001.aiff");
  EXPECT_EQ(members[2].data, std::string(5000, 'p'));
  expect_tools_accept(dir / "1.zip");
}

// A recording copied whole keeps its extension in lower case. A name without one gets .wav, while
// a name ending in a dot has an empty extension and keeps the bare dot.
TEST(SessionPack, WholeCopyMemberNames) {
  auto dir = testing::make_temp_dir();
  struct Case {
    std::string file;
    std::string member;
  } cases[] = {{"Guitar.WAV", "audio/0000.wav"}, {"Kick", "audio/0000.wav"}, {"Pad.AIFF", "audio/0000.aiff"},
               {"odd.", "audio/0000."}};
  for (const auto& c : cases) {
    auto f = dir / c.file;
    testing::write_file(f, "not really audio");
    auto s = session(SessionProgram::Ardour, {session_recording(c.file, f, 0, 0, true)});
    auto stats = build_session_pack(s, kKey, 0, dir / "p.zip", dir / "w", {});
    ASSERT_TRUE(stats) << stats.error().to_string();
    auto members = test::read_zip(dir / "p.zip");
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[1].name, c.member);
    // The closing braces belong to the searched text: they prove that a whole copy carries neither
    // offset nor rate in the manifest.
    EXPECT_NE(members[2].data.find("{\"" + c.file + "\":{\"member\":\"" + c.member + "\"}}"), std::string::npos)
        << members[2].data;
    expect_tools_accept(dir / "p.zip");
  }
}

// Age is measured against the newest recording, not the clock. Exactly 12 hours (43,200 s) is
// still packed, while 13 hours is left out and named in the manifest.
TEST(SessionPack, OlderRecordingsAreLeftOutAndListed) {
  auto dir = testing::make_temp_dir();
  const time_t newest = 1700000000;
  std::vector<SessionRecording> recs;
  struct Case {
    std::string name;
    time_t age;
  } cases[] = {{"a-new.wav", 0}, {"b-13h.wav", 13 * 3600}, {"c-1h.wav", 3600}, {"d-12h.wav", 43200}};
  for (const auto& c : cases) {
    auto f = dir / c.name;
    testing::write_file(f, "x");
    set_mtime(f, newest - c.age);
    recs.push_back(session_recording(c.name, f, 0, 0, true));
  }
  auto stats = build_session_pack(session(SessionProgram::Reaper, recs), kKey, 0, dir / "p.zip", dir / "w", {});
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->older_count, 1u);
  EXPECT_EQ(stats->recording_count, 3u);
  auto members = test::read_zip(dir / "p.zip");
  ASSERT_EQ(members.size(), 5u);
  // Left-out recordings use up no number: a-new is 0000, c-1h is 0001 and d-12h is 0002.
  EXPECT_EQ(members[3].name, "audio/0002.wav");  // d-12h is packed
  EXPECT_NE(members[4].data.find("\"older\":[\"b-13h.wav\"]"), std::string::npos) << members[4].data;
  expect_tools_accept(dir / "p.zip");
}

// An empty session is still a valid pack. The saved_at of -1 shows that times before the epoch are
// written as signed numbers.
TEST(SessionPack, NoRecordingsGivesSessionAndManifestOnly) {
  auto dir = testing::make_temp_dir();
  auto stats = build_session_pack(session(SessionProgram::Reaper, {}), kKey, -1, dir / "p.zip", dir / "w", {});
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->recording_count, 0u);
  auto members = test::read_zip(dir / "p.zip");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].data, "{\"files\":{},\"format\":\"reaper\",\"key\":\"" + kKey +
                                 "\",\"older\":[],\"saved_at\":-1,\"session\":\"session.rpp\",\"v\":1}");
  expect_tools_accept(dir / "p.zip");
}

// The message names the last part of the source path, without its folder. The zip exists even
// after the failure, so callers must go by the result and not by the file's presence.
TEST(SessionPack, MissingRecordingFailsThePack) {
  auto dir = testing::make_temp_dir();
  auto good = dir / "good.wav";
  testing::write_file(good, "x");
  auto s = session(SessionProgram::Ardour, {session_recording("Audio/take 3.wav", std::nullopt), session_recording("good.wav", good, 0, 0, true)});
  auto r = build_session_pack(s, kKey, 0, dir / "p.zip", dir / "w", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The recording take 3.wav is missing.");
  EXPECT_TRUE(std::filesystem::exists(dir / "p.zip"));
}

TEST(SessionPack, RecordingThatGrowsWhileCopiedFailsThePack) {
  auto dir = testing::make_temp_dir();
  auto f = dir / "grow.aif";
  testing::write_file(f, std::string(200000, 'g'));
  auto s = session(SessionProgram::Ardour, {session_recording("Audio/grow.aif", f, 0, 0, true)});
  bool grown = false;
  // The flag makes the hook append once. The temporary stream closes at the end of its statement,
  // so the extra bytes are in the file before the hook returns.
  auto r = build_session_pack(s, kKey, 0, dir / "p.zip", dir / "w", {}, [&](uint64_t) {
    if (grown) return;
    grown = true;
    std::ofstream(f, std::ios::app) << "more";
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "reading chunk: grow.aif changed while it was being packed");
}

TEST(SessionPack, FailedCutEndsThePackWithItsText) {
  auto dir = testing::make_temp_dir();
  auto wav = dir / "t.wav";
  test::write_wav(wav, test::int_spec(1, 8000, 16), test::signal(16000, 1, 16));
  // The header still promises 16,000 samples, but the file now stops at 3,000 bytes. The cut
  // starts at 0.25 s, frame 2,000, which lies at least 4,000 bytes in, so its samples are gone.
  std::filesystem::resize_file(wav, 3000);
  auto r = build_session_pack(session(SessionProgram::Ardour, {session_recording("t.wav", wav, 0.5, 1.5)}), kKey, 0,
                              dir / "p.zip", dir / "w", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "reading chunk: could not compress t.wav: Failed to read enough bytes.");
}

TEST(SessionPack, ManifestEscapesSources) {
  EXPECT_EQ(json_string("a\"b\\c\n\x01é"), "\"a\\\"b\\\\c\\n\\u0001é\"");
}

}  // namespace
}  // namespace lk::upload
