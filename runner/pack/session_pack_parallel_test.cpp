// The session pack with several encoding threads: the same bytes as one thread, failures in
// pack order, no thread or temporary file left behind, and encoding at the lowest priority.
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "runner/pack/pack_fixtures_testing.hpp"
#include "runner/pack/session_pack.hpp"
#include "testing/eventually.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

using test::session_recording;

// As long as a real session key and made of a hex digit.
const std::string kKey(64, 'b');

// Wraps recordings in a minimal session. Its text need not mention them, since the pack stores the
// bytes without parsing them.
SessionFile session(std::vector<SessionRecording> recs) {
  SessionFile s;
  s.name = "Song";
  s.program = SessionProgram::Ardour;
  s.bytes = "<Session/>";
  s.recordings = std::move(recs);
  s.key = kKey;
  return s;
}

// Every format the pack treats differently, the longest first so that later recordings finish
// before earlier ones when several are encoded at once.
SessionFile mixed_session(const std::filesystem::path& dir) {
  std::vector<SessionRecording> recs;
  // Writes an integer WAV and lists it as used from `start` to `end` seconds; a different seed for
  // each call keeps the signals apart.
  auto add_int = [&](const std::string& name, uint16_t ch, uint32_t rate, uint16_t bits, uint64_t frames,
                     double start, double end, uint32_t seed) {
    test::write_wav(dir / name, test::int_spec(ch, rate, bits), test::signal(frames, ch, bits, seed));
    recs.push_back(session_recording(name, dir / name, start, end));
  };
  add_int("long-24.wav", 2, 48000, 24, 48000 * 6, 0, 6, 1);
  // Uses 0.7 to 1.5 s of a 2 s file, so there is unused sound on both sides of the span.
  add_int("mono-16.wav", 1, 44100, 16, 44100 * 2, 0.7, 1.5, 2);
  std::vector<float> soft(48000 * 2), loud(48000 * 2);
  for (size_t i = 0; i < soft.size(); ++i) {
    // The remainder runs from 0 to 2000, which keeps `soft` within ±0.9, while `loud` reaches
    // about ±1.44, past full scale. The member names expected below show the difference: the soft
    // take becomes FLAC, the loud one stays WAV.
    soft[i] = static_cast<float>(((i * 7919) % 2001) / 1000.0 - 1.0) * 0.9f;
    loud[i] = soft[i] * 1.6f;
  }
  test::write_float_wav(dir / "soft-float.wav", 2, 48000, soft);
  recs.push_back(session_recording("soft-float.wav", dir / "soft-float.wav", 0.3, 0.8));
  test::write_float_wav(dir / "loud-float.wav", 2, 48000, loud);
  recs.push_back(session_recording("loud-float.wav", dir / "loud-float.wav", 0, 1));
  add_int("eight-bit.wav", 1, 8000, 8, 16000, 0.5, 1, 3);
  // Not real audio, which is enough for a file copied whole. Its 70000 bytes need more than one
  // copy chunk of 65536, and the upper-case extension must come out as "aif".
  testing::write_file(dir / "Room.AIF", std::string(70000, 'r'));
  recs.push_back(session_recording("Room.AIF", dir / "Room.AIF", 0, 0, true));
  add_int("whole-16.wav", 2, 48000, 16, 4800, 0, 0, 4);
  // Takes precedence over the empty span of 0 to 0 given above, so this file goes in as WAV
  // although it has 16-bit samples.
  recs.back().whole = true;
  add_int("short-16.wav", 2, 48000, 16, 24000, 0, 0.1, 5);
  return session(std::move(recs));
}

// Lists everything in the work folder, not just parts. The existence check is needed because
// directory_iterator throws on a missing folder.
std::vector<std::string> leftover_parts(const std::filesystem::path& work) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(work)) return names;
  for (const auto& e : std::filesystem::directory_iterator(work)) names.push_back(e.path().filename().string());
  return names;
}

struct TaskInfo {
  std::string name;
  int nice = 0;
  int policy = 0;
};

// The threads of this process with their names, nice values and scheduling policies.
std::vector<TaskInfo> tasks() {
  std::vector<TaskInfo> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    TaskInfo t;
    std::ifstream(e.path() / "comm") >> t.name;
    // The name inside the parentheses may itself hold spaces or a closing parenthesis, so the
    // split starts after the last one in the line.
    std::string stat = testing::read_file(e.path() / "stat");
    // Fields after the name in parentheses start at field 3; nice is field 19, policy 41.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 39) continue;  // ended while it was read
    // fields[0] is field 3, so index 16 is field 19 and index 38 is field 41; the check for 39
    // fields covers both.
    t.nice = std::stoi(fields[16]);
    t.policy = std::stoi(fields[38]);
    out.push_back(t);
  }
  return out;
}

// One encoder makes the reference, which 2, 3 and 8 encoders must then reproduce byte for byte.
// `saved_at` is fixed at 42 because the manifest contains it. The packs can share a work folder
// since they run one after another.
TEST(ParallelPack, SameBytesAsOneRecordingAtATime) {
  auto dir = testing::make_temp_dir();
  const SessionFile s = mixed_session(dir);
  auto serial = build_session_pack(s, kKey, 42, dir / "serial.zip", dir / "w", {}, {}, PackOptions{.encoders = 1});
  ASSERT_TRUE(serial) << serial.error().to_string();
  const std::string reference = testing::read_file(dir / "serial.zip");
  auto members = test::read_zip(dir / "serial.zip");
  // Eight recordings between the session and the manifest. All files were written just now, so
  // none is left out as older. The check must stop the test on failure, as the loop below indexes
  // an array of ten names.
  ASSERT_EQ(members.size(), 10u);
  const char* names[] = {"session.ardour",  "audio/0000.flac", "audio/0001.flac", "audio/0002.flac",
                         "audio/0003.wav",  "audio/0004.wav",  "audio/0005.aif",  "audio/0006.wav",
                         "audio/0007.flac", "manifest.json"};
  for (size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i].name, names[i]);

  for (unsigned encoders : {2u, 3u, 8u}) {
    SCOPED_TRACE(encoders);
    std::vector<uint64_t> seen;
    uint64_t last_total = 0;
    auto progress = [&](uint64_t done, uint64_t total) {
      seen.push_back(done);
      last_total = total;
    };
    const auto out = dir / ("parallel-" + std::to_string(encoders) + ".zip");
    auto stats = build_session_pack(s, kKey, 42, out, dir / "w", progress, {}, PackOptions{.encoders = encoders});
    ASSERT_TRUE(stats) << stats.error().to_string();
    // Compared as a bool, so that a failure prints the message and not two binary archives.
    EXPECT_TRUE(testing::read_file(out) == reference) << "the pack's bytes depend on its threads";
    EXPECT_EQ(stats->pack_bytes, serial->pack_bytes);
    EXPECT_EQ(stats->source_bytes, serial->source_bytes);
    EXPECT_EQ(stats->recording_count, 8u);
    // Several recordings report at once, yet the reported value never goes back.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), last_total);
    EXPECT_EQ(last_total, stats->source_bytes);
    EXPECT_EQ(leftover_parts(dir / "w"), std::vector<std::string>{});
  }
}

// Packs a single recording each time, so the exact list of reported values can be worked out; with
// several, the values in between would depend on the timing of the threads.
TEST(ParallelPack, ProgressIsReportedForEveryEncodedBlock) {
  auto dir = testing::make_temp_dir();
  struct Case {
    uint16_t channels;
    uint16_t bits;
    uint64_t frames;
  } cases[] = {{2, 16, 144000}, {1, 24, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels of " + std::to_string(c.bits) + " bits");
    test::write_wav(dir / "take.wav", test::int_spec(c.channels, 48000, c.bits), test::signal(c.frames, c.channels, c.bits, 7));
    const double seconds = static_cast<double>(c.frames) / 48000;
    std::vector<uint64_t> seen;
    auto progress = [&](uint64_t done, uint64_t) { seen.push_back(done); };
    auto stats = build_session_pack(session({session_recording("take.wav", dir / "take.wav", 0, seconds)}), kKey, 0,
                                    dir / "p.zip", dir / "w", progress);
    ASSERT_TRUE(stats) << stats.error().to_string();
    // Every block of 4096 frames as it is encoded, then the recording as it goes into the pack.
    const uint64_t frame_bytes = uint64_t{c.channels} * (c.bits / 8);
    // For 144000 stereo frames of 16 bits, at 4 bytes each, this gives 35 full blocks from 16384
    // to 573440, then 576000 after the short last block, then the file's size, which is larger by
    // the WAV header.
    std::vector<uint64_t> expected;
    // Strictly below the end, so that a length divisible by 4096 would not have its last block
    // listed twice.
    for (uint64_t frames = 4096; frames < c.frames; frames += 4096) expected.push_back(frames * frame_bytes);
    expected.push_back(c.frames * frame_bytes);
    expected.push_back(std::filesystem::file_size(dir / "take.wav"));
    EXPECT_EQ(seen, expected);
  }
}

// Runs each case with 1, 2 and 4 encoders and expects the same text every time, whichever thread
// fails first. The runs share a work folder, which must be empty after each.
TEST(ParallelPack, TheFirstFailureInPackOrderEndsThePackAndLeavesNothingBehind) {
  auto dir = testing::make_temp_dir();
  auto good = [&](const std::string& name, double seconds) {
    test::write_wav(dir / name, test::int_spec(2, 48000, 24), test::signal(48000 * seconds, 2, 24, 9));
    return session_recording(name, dir / name, 0, seconds);
  };
  // The header still promises 16000 frames, or 32000 bytes, but the file ends at 3000. The used
  // span starts at 0.5 s, 8000 bytes into the samples, so the cut finds no data there.
  auto truncated = [&](const std::string& name) {
    test::write_wav(dir / name, test::int_spec(1, 8000, 16), test::signal(16000, 1, 16));
    std::filesystem::resize_file(dir / name, 3000);
    return session_recording(name, dir / name, 0.5, 1.5);
  };
  const std::string cut_text = "reading chunk: could not compress broken.wav: Failed to read enough bytes.";
  // Names the file alone, without the "Audio/" of its source.
  const std::string missing_text = "The recording gone.wav is missing.";
  // A missing file can fail on one thread while an earlier recording is still being encoded on
  // another. The second case would therefore get the wrong text if the pack returned the failure
  // that came first in time.
  struct Case {
    const char* what;
    std::vector<SessionRecording> recs;
    std::string text;
  } cases[] = {
      {"a broken cut after a long one", {good("a.wav", 4), truncated("broken.wav"), good("c.wav", 3)}, cut_text},
      {"a broken cut before a missing file",
       {good("a.wav", 2), truncated("broken.wav"), good("c.wav", 3), session_recording("Audio/gone.wav", std::nullopt, 0, 1)},
       cut_text},
      {"a missing file before a broken cut",
       {session_recording("Audio/gone.wav", std::nullopt, 0, 1), good("a.wav", 3), truncated("broken.wav")}, missing_text},
      {"a broken cut last", {good("a.wav", 1), good("b.wav", 1), good("c.wav", 1), truncated("broken.wav")},
       cut_text},
  };
  for (const auto& c : cases) {
    for (unsigned encoders : {1u, 2u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + ", encoders " + std::to_string(encoders));
      auto r = build_session_pack(session(c.recs), kKey, 0, dir / "p.zip", dir / "w", {}, {},
                                  PackOptions{.encoders = encoders});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.text);
      EXPECT_EQ(leftover_parts(dir / "w"), std::vector<std::string>{});
      // Holds for failed packs too, where cuts may still be under way or waiting when the error is
      // returned.
      for (const auto& t : tasks()) EXPECT_NE(t.name, "lk-encode") << "a thread of the pack outlived it";
    }
  }
}

TEST(ParallelPack, EncodingThreadsRunAtTheLowestPriorityAndEndWithThePack) {
  auto dir = testing::make_temp_dir();
  std::vector<SessionRecording> recs;
  // One recording more than there are encoders.
  for (int i = 0; i < 3; ++i) {
    const std::string name = "t" + std::to_string(i) + ".wav";
    test::write_wav(dir / name, test::int_spec(2, 48000, 16), test::signal(48000, 2, 16, i + 1));
    recs.push_back(session_recording(name, dir / name, 0, 1));
  }
  // Both encoding threads live until the pack ends; by the first copy into the archive one
  // has finished a recording, and the other names itself (after taking its priority) when it
  // starts, which the hook waits for.
  std::vector<TaskInfo> encoders_seen;
  bool looked = false;
  auto hook = [&](uint64_t) {
    // exchange sets the flag and returns its old value, so only the first call looks at the
    // threads and later ones return at once.
    if (std::exchange(looked, true)) return;
    // The hook runs on the thread that writes the archive, so waiting here holds the pack open and
    // keeps its encoding threads alive to be seen. The list is cleared on each try, or the same
    // thread would be counted again.
    lk::testing::eventually([&] {
      encoders_seen.clear();
      for (const auto& t : tasks())
        if (t.name == "lk-encode") encoders_seen.push_back(t);
      return encoders_seen.size() == 2;
    });
  };
  auto stats = build_session_pack(session(recs), kKey, 0, dir / "p.zip", dir / "w", {}, hook,
                                  PackOptions{.encoders = 2});
  ASSERT_TRUE(stats) << stats.error().to_string();
  // The archive is written on the calling thread, at its own priority, while the pack's
  // encoding threads wait for more work.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  ASSERT_EQ(encoders_seen.size(), 2u);
  // Nice 19 is accepted as well, being what the pack falls back to where SCHED_IDLE cannot be had.
  for (const auto& t : encoders_seen) EXPECT_TRUE(t.policy == SCHED_IDLE || t.nice == 19) << t.policy << " " << t.nice;
  for (const auto& t : tasks()) EXPECT_NE(t.name, "lk-encode");
}

}  // namespace
}  // namespace lk::upload
