/*
 * Checks how uses of a recording merge, which names count as audio, how the session key is made
 * and which session files are refused. Most cases write tiny session files into a temporary folder
 * and load them with read_session_file, while the key text is also compared literally and against
 * sha256sum. Several cases change a file between two loads to show which changes reach the key.
 */
#include "runner/pack/session_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "runner/pack/pack_fixtures_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

// Uses of one source merge into a single range: 2.0 to 3.0 and 1.0 to 2.5 give 1.0 to 3.0. The
// first track name stays.
TEST(SessionRecords, AddRecordingUse) {
  RecordingsMap m;
  add_recording_use(m, "a.wav", "Bass", 2.0, 3.0, false);
  add_recording_use(m, "a.wav", "Keys", 1.0, 2.5, false);
  EXPECT_EQ(m.at("a.wav").track, "Bass");
  EXPECT_EQ(m.at("a.wav").start, 1.0);
  EXPECT_EQ(m.at("a.wav").end, 3.0);
  EXPECT_FALSE(m.at("a.wav").whole);
  // Once set, whole stays set. The empty range 0 to 0 pulls the start down to 0 but leaves the end
  // at 3.0.
  add_recording_use(m, "a.wav", "Keys", 0.0, 0.0, true);
  EXPECT_TRUE(m.at("a.wav").whole);
  EXPECT_EQ(m.at("a.wav").start, 0.0);
  EXPECT_EQ(m.at("a.wav").end, 3.0);
  // NaN times must not reach the stored range; the end stays 0.
  add_recording_use(m, "b.wav", "X", NAN, NAN, false);
  EXPECT_EQ(m.at("b.wav").end, 0.0);
}

TEST(SessionRecords, AudioNames) {
  for (const char* yes : {"Take.WAV", "take.Flac", "a.m4a", "dir/x.aiff", "x.wave"})
    EXPECT_TRUE(is_session_audio_name(yes)) << yes;
  // A leading dot alone makes no extension, the last extension decides, and an extension that is
  // not valid UTF-8 is refused.
  for (const char* no : {".wav", "take.wav.bak", "take", "x/..", "", "a.mp4", "a.w\xFF"})
    EXPECT_FALSE(is_session_audio_name(no)) << no;
}

// The key lines are passed in unsorted on purpose: "rate" must come out before "route".
TEST(SessionRead, TheExampleKeyIsTheDigestOfItsText) {
  auto dir = testing::make_temp_dir();
  auto wav = dir / "Bass-1.wav";
  testing::write_file(wav, std::string(1000, 'x'));
  SessionRecording r;
  r.source = "Bass-1.wav";
  r.file = wav;
  std::string text = session_key_text(SessionProgram::Ardour, {"route Bass|false", "rate 48000"}, {r});
  EXPECT_EQ(text, "larkspire-practice-v1\nArdour\nrate 48000\nroute Bass|false\nsrc Bass-1.wav 1000\n");
  testing::write_file(dir / "key.txt", text);
  std::string out;
  // An outside tool computes the digest, so the test needs sha256sum on the machine. Its output
  // starts with the 64 hex digits, followed by the file name.
  ASSERT_EQ(test::run("sha256sum " + test::quote(dir / "key.txt"), &out), 0);
  EXPECT_EQ(session_key(SessionProgram::Ardour, {"route Bass|false", "rate 48000"}, {r}), out.substr(0, 64));
  // A missing file counts 0 bytes; a prefix sorts first.
  r.file.reset();
  EXPECT_EQ(session_key_text(SessionProgram::Reaper, {"ab", "a"}, {r}),
            "larkspire-practice-v1\nReaper\na\nab\nsrc Bass-1.wav 0\n");
}

// None of the first three files exists, yet the error is about the file type, which proves that
// the extension is judged before the disk is touched.
TEST(SessionRead, ExtensionsDecideBeforeTheFileIsTouched) {
  auto dir = testing::make_temp_dir();
  for (const char* name : {"Song.rpp.bak", "Song", ".rpp"}) {
    auto r = read_session_file(dir / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "That is not a session file Larkspire can read.");
  }
  auto missing = read_session_file(dir / "gone.ardour");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "The session file could not be opened: No such file or directory (os error 2)");
  testing::write_file(dir / "Song.ARDOUR", "<Session sample-rate=\"48000\"/>");
  testing::write_file(dir / "Song.Rpp", "<REAPER_PROJECT\n>");
  EXPECT_TRUE(read_session_file(dir / "Song.ARDOUR"));
  auto rpp = read_session_file(dir / "Song.Rpp");
  ASSERT_TRUE(rpp);
  EXPECT_EQ(rpp->name, "Song");
  EXPECT_EQ(rpp->program, SessionProgram::Reaper);
  EXPECT_EQ(rpp->bytes, "<REAPER_PROJECT\n>");
  EXPECT_TRUE(rpp->recordings.empty());
  // An empty project adds no key lines, so its key equals that of no lines and no recordings.
  EXPECT_EQ(rpp->key, session_key(SessionProgram::Reaper, {}, {}));
}

TEST(SessionRead, SizeLimitIsExactly64MiB) {
  auto dir = testing::make_temp_dir();
  auto path = dir / "big.ardour";
  testing::write_file(path, "<Session/>");
  // Growing the file appends zero bytes without filling the disk. The parser has to accept them
  // after the closing tag for the file at the limit to load.
  std::filesystem::resize_file(path, kMaxSessionFileBytes);  // sparse
  auto at_limit = read_session_file(path);
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->bytes.size(), kMaxSessionFileBytes);
  // One byte more is already refused on the file's metadata.
  std::filesystem::resize_file(path, kMaxSessionFileBytes + 1);
  auto over = read_session_file(path);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "The session file is too large to read.");
}

// Covers the three signs of MIDI: a Reaper source, an Ardour route type and an Ardour Source line,
// the last with CRLF line ends.
TEST(SessionRead, MidiOnlySessionsAreRefused) {
  auto dir = testing::make_temp_dir();
  const std::string midi_text =
      "This session only has MIDI tracks. Larkspire needs recorded audio: record or bounce the tracks to audio, then "
      "save.";
  testing::write_file(dir / "m.rpp", "<REAPER_PROJECT\n<TRACK\n<ITEM\n<SOURCE MIDI\nHASDATA 1\n>\n>\n>\n>\n");
  testing::write_file(dir / "m.ardour",
                      "<Session><Routes><Route name=\"S\" default-type=\"midi\"/></Routes></Session>");
  testing::write_file(dir / "s.ardour",
                      "<Session>\r\n<Sources>\r\n<Source name=\"a.mid\" type=\"midi\" id=\"1\"/>\r\n</Sources></Session>");
  for (const char* name : {"m.rpp", "m.ardour", "s.ardour"}) {
    auto r = read_session_file(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(), midi_text);
  }
  EXPECT_FALSE(mentions_midi(SessionProgram::Reaper, "<SOURCE midi"));
  // The tag and the type stand on different lines here, which does not count.
  EXPECT_FALSE(mentions_midi(SessionProgram::Ardour, "<Source \n type=\"midi\""));
}

TEST(SessionRead, KeyFollowsArrangementAndRecordingSizes) {
  auto dir = testing::make_temp_dir();
  const std::string a = "<REAPER_PROJECT\n<TRACK\n<ITEM\nPOSITION 1\nLENGTH 2\n<SOURCE WAVE\nFILE t.wav\n>\n>\n>\n"
                        "<TRACK\nNAME B\n>\n>\n";
  // The same project with its tracks swapped and POSITION and LENGTH exchanged. Key lines are
  // sorted, so the key must not change.
  const std::string reordered = "<REAPER_PROJECT\n<TRACK\nNAME B\n>\n<TRACK\n<ITEM\nLENGTH 2\nPOSITION 1\n"
                                "<SOURCE WAVE\nFILE t.wav\n>\n>\n>\n>\n";
  testing::write_file(dir / "t.wav", "1234");
  testing::write_file(dir / "a.rpp", a);
  testing::write_file(dir / "b.rpp", reordered);
  auto ka = read_session_file(dir / "a.rpp");
  auto kb = read_session_file(dir / "b.rpp");
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->key, kb->key);
  ASSERT_EQ(ka->recordings.size(), 1u);
  EXPECT_EQ(ka->recordings[0].file, dir / "t.wav");
  // One more byte, 4 to 5, changes the recording's line in the key text. Removing the file below
  // makes the size 0 and gives a different key again, while the session still loads.
  testing::write_file(dir / "t.wav", "12345");
  EXPECT_NE(read_session_file(dir / "a.rpp")->key, ka->key);
  std::filesystem::remove(dir / "t.wav");
  auto gone = read_session_file(dir / "a.rpp");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->recordings[0].file);
  EXPECT_NE(gone->key, ka->key);
}

TEST(SessionRead, BareFileNameLooksInTheCurrentFolder) {
  auto dir = testing::make_temp_dir();
  testing::write_file(dir / "t.wav", "1234");
  testing::write_file(dir / "p.rpp", "<REAPER_PROJECT\n<TRACK\n<ITEM\n<SOURCE WAVE\nFILE t.wav\n>\n>\n>\n>\n");
  // The current folder belongs to the whole process. It is restored before the first ASSERT, which
  // could return early and leave later tests in the temporary folder.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto r = read_session_file("p.rpp");
  std::filesystem::current_path(old);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->recordings.size(), 1u);
  // The path stays relative, so it is valid only while the current folder is the same.
  EXPECT_EQ(r->recordings[0].file, std::filesystem::path("t.wav"));
}

}  // namespace
}  // namespace lk::upload
