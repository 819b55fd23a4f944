/*
 * Runs the project reader on small texts and checks the recordings, key lines and errors it gives.
 * One full fixture covers the usual layout; the later tests build minimal projects through `item`
 * and change one thing at a time. Tests about found files create them in a temporary folder, while
 * the others need none, because a recording is listed whether or not its file exists.
 */
#include "runner/pack/reaper.hpp"

#include <gtest/gtest.h>

#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

// Holds a plain cut, a looped item and an item on a muted track. The text starts with a newline
// and indentation, which the reader has to skip.
const char* kProject = R"(
  <REAPER_PROJECT 0.1 "6.0" 1600000000
  RECORD_PATH "Media" ""
  SAMPLERATE 48000 0 0
  MARKER 1 10.5 "Verse" 0 0 1 R {GUID-X} 0
  <TRACK {AAAA-GUID}
    NAME "Lead Vox"
    VOLPAN 1 0 -1 -1 1
    MUTESOLO 0 0 0
    <ITEM
      POSITION 2
      LENGTH 4
      SOFFS 1.5
      MUTE 0 0
      IGUID {1234}
      NAME "Vox take"
      <SOURCE WAVE
        FILE "Media\vox.wav"
      >
    >
    <ITEM
      POSITION 10
      LENGTH 2
      LOOP 1
      <SOURCE WAVE
        FILE "drums.flac"
      >
    >
  >
  <TRACK
    NAME Muted
    MUTESOLO 1 0 0
    <ITEM
      LENGTH 1
      <SOURCE WAVE
        FILE "gtr.wav"
      >
    >
  >
>
)";

TEST(Reaper, FixtureGivesRecordingsAndKeyLines) {
  auto dir = testing::make_temp_dir();
  testing::write_file(dir / "Media" / "vox.wav", "x");
  testing::write_file(dir / "Media" / "drums.flac", "x");
  auto r = parse_reaper_project(kProject, dir);
  ASSERT_TRUE(r) << r.error().to_string();
  // The trailing space comes from the empty second value of RECORD_PATH, which is kept as a token.
  EXPECT_EQ(r->key_lines, (std::vector<std::string>{
                              "REAPER_PROJECT#RECORD_PATH Media ",
                              "REAPER_PROJECT#SAMPLERATE 48000 0 0",
                              "MARKER 1 10.5 Verse 0",
                              "REAPER_PROJECT/TRACK#NAME Lead Vox",
                              "REAPER_PROJECT/TRACK#VOLPAN 1 0 -1 -1 1",
                              "REAPER_PROJECT/TRACK#MUTESOLO 0 0 0",
                              "REAPER_PROJECT/TRACK/ITEM#POSITION 2",
                              "REAPER_PROJECT/TRACK/ITEM#LENGTH 4",
                              "REAPER_PROJECT/TRACK/ITEM#SOFFS 1.5",
                              "REAPER_PROJECT/TRACK/ITEM#MUTE 0 0",
                              "REAPER_PROJECT/TRACK/ITEM#NAME Vox take",
                              "REAPER_PROJECT/TRACK/ITEM/SOURCE#FILE Media\\vox.wav",
                              "REAPER_PROJECT/TRACK/ITEM#POSITION 10",
                              "REAPER_PROJECT/TRACK/ITEM#LENGTH 2",
                              "REAPER_PROJECT/TRACK/ITEM#LOOP 1",
                              "REAPER_PROJECT/TRACK/ITEM/SOURCE#FILE drums.flac",
                              "REAPER_PROJECT/TRACK#NAME Muted",
                              "REAPER_PROJECT/TRACK#MUTESOLO 1 0 0",
                              "REAPER_PROJECT/TRACK/ITEM#LENGTH 1",
                              "REAPER_PROJECT/TRACK/ITEM/SOURCE#FILE gtr.wav",
                          }));
  // The muted track's "gtr.wav" gives no recording, although its lines are among the key lines.
  ASSERT_EQ(r->recordings.size(), 2u);
  const auto& vox = r->recordings.at("Media/vox.wav");
  EXPECT_EQ(vox.track, "Lead Vox");
  // SOFFS 1.5 gives the start, and LENGTH 4 puts the end at 5.5. POSITION plays no part, since
  // these are times within the file.
  EXPECT_DOUBLE_EQ(vox.start, 1.5);
  EXPECT_DOUBLE_EQ(vox.end, 5.5);
  EXPECT_FALSE(vox.whole);
  EXPECT_EQ(vox.file, dir / "Media/vox.wav");
  const auto& drums = r->recordings.at("drums.flac");
  EXPECT_TRUE(drums.whole);
  // The project names it without a folder, so it is found through the record path "Media".
  EXPECT_EQ(drums.file, dir / "Media" / "drums.flac");
}

// Wraps `body` in an item of length 2 on one track. The `track` lines come before the item, where
// a MUTESOLO line can still affect it.
std::string item(const std::string& body, const std::string& track = "") {
  return "<REAPER_PROJECT\n<TRACK\n" + track + "<ITEM\nLENGTH 2\n" + body + ">\n>\n>\n";
}

// `recorded` and `whole` speak of "a.wav" alone, so the case with two sources checks one of its
// two recordings.
TEST(Reaper, WhatMakesAnItemWholeOrSilent) {
  struct Case {
    std::string project;
    bool recorded;
    bool whole;
  } cases[] = {
      {item("SOFFS 1\n<SOURCE WAVE\nFILE a.wav\n>\n"), true, false},
      {item("TAKE\n<SOURCE WAVE\nFILE a.wav\n>\n"), true, true},
      {item("<SOURCE WAVE\nFILE a.wav\n>\n<SOURCE WAVE\nFILE b.wav\n>\n"), true, true},
      {item("LOOP 1\n<SOURCE WAVE\nFILE a.wav\n>\n"), true, true},
      {item("PLAYRATE 1.5 1 0\n<SOURCE WAVE\nFILE a.wav\n>\n"), true, true},
      {item("PLAYRATE 1 1 0\n<SOURCE WAVE\nFILE a.wav\n>\n"), true, false},
      {item("MUTE 1 0\n<SOURCE WAVE\nFILE a.wav\n>\n"), false, false},
      {item("<SOURCE WAVE\nFILE a.wav\n>\n", "MUTESOLO 1\n"), false, false},
      {item("<SOURCE WAVE\nFILE a.mid\n>\n"), false, false},
  };
  for (const auto& c : cases) {
    auto r = parse_reaper_project(c.project, ".");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->recordings.count("a.wav"), c.recorded ? 1u : 0u) << c.project;
    // `at` throws for a missing key, so the flag is read just for cases that expect a recording.
    if (c.recorded) {
      EXPECT_EQ(r->recordings.at("a.wav").whole, c.whole) << c.project;
    }
  }
  auto cut = parse_reaper_project(item("SOFFS 1\n<SOURCE WAVE\nFILE a.wav\n>\n"), ".");
  // The offset of 1 is the start; adding the item's length of 2 gives the end at 3.
  EXPECT_DOUBLE_EQ(cut->recordings.at("a.wav").start, 1.0);
  EXPECT_DOUBLE_EQ(cut->recordings.at("a.wav").end, 3.0);
}

// The first project sets STARTPOS in the outer block and names the file in an inner one, which
// starts at 0 again. The second has both in one block, so the 5 applies.
TEST(Reaper, StartPositionOfASectionSource) {
  auto p = item("<SOURCE SECTION\nSTARTPOS 5\n<SOURCE WAVE\nFILE a.wav\n>\n>\n");
  auto r = parse_reaper_project(p, ".");
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->recordings.at("a.wav").start, 0.0);
  auto own = parse_reaper_project(item("<SOURCE WAVE\nSTARTPOS 5\nFILE a.wav\n>\n"), ".");
  EXPECT_DOUBLE_EQ(own->recordings.at("a.wav").start, 5.0);
}

TEST(Reaper, ProjectStart) {
  EXPECT_TRUE(parse_reaper_project("\n  \t<REAPER_PROJECT\n>", "."));
  // A byte order mark is not white space, so it is refused like any other leading text, and the
  // keyword's case matters.
  for (const char* bad : {"\xEF\xBB\xBF<REAPER_PROJECT\n>", "x<REAPER_PROJECT", "<reaper_project", ""}) {
    auto r = parse_reaper_project(bad, ".");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "That is not a Reaper project file.");
  }
}

// Two projects that differ just in their braced identifiers must give the same lines. The second
// check fixes the text itself, so two empty results would not pass.
TEST(Reaper, GuidsDoNotEnterKeyLines) {
  auto a = parse_reaper_project("<REAPER_PROJECT\n<TRACK {A}\nVOLPAN 1 {X} 0\n>\n>", ".");
  auto b = parse_reaper_project("<REAPER_PROJECT\n<TRACK {B}\nVOLPAN 1 {Y} 0\n>\n>", ".");
  EXPECT_EQ(a->key_lines, b->key_lines);
  EXPECT_EQ(a->key_lines, std::vector<std::string>{"REAPER_PROJECT/TRACK#VOLPAN 1 0"});
}

TEST(Reaper, LineTokens) {
  using V = std::vector<std::string>;
  // Quotes in the middle join their content to the token around them, and repeated spaces make no
  // empty token.
  EXPECT_EQ(split_rpp_line("ab\"c d\"e  f"), (V{"abc de", "f"}));
  EXPECT_EQ(split_rpp_line("a \"\" b"), (V{"a", "", "b"}));
  // Inside one kind of quote the other kinds are ordinary characters.
  EXPECT_EQ(split_rpp_line("'x y' `z \"w`"), (V{"x y", "z \"w"}));
  // The no-break space U+00A0 separates tokens as well. The literal is split after \xA0 because
  // the following b would otherwise be read as another hex digit. The open quote at the end still
  // gives its token.
  EXPECT_EQ(split_rpp_line("a\xC2\xA0" "b \"open"), (V{"a", "b", "open"}));
  EXPECT_EQ(split_rpp_line("   "), V{});
  EXPECT_EQ(parse_number_or_zero(std::nullopt), 0.0);
  EXPECT_EQ(parse_number_or_zero("x"), 0.0);
  EXPECT_EQ(parse_number_or_zero("2.5"), 2.5);
}

TEST(Reaper, RecordingLookup) {
  auto dir = testing::make_temp_dir();
  testing::write_file(dir / "a.wav", "x");
  testing::write_file(dir / "rec" / "b.wav", "x");
  testing::write_file(dir / "c.wav", "x");
  EXPECT_EQ(find_reaper_recording_file("a.wav", dir, ""), dir / "a.wav");
  EXPECT_EQ(find_reaper_recording_file("b.wav", dir, "rec"), dir / "rec" / "b.wav");
  EXPECT_EQ(find_reaper_recording_file("b.wav", dir, "../rec"), std::nullopt);
  // "c.wav" exists and "rec" does too, so the path would resolve; it is the ".." component that
  // makes the lookup refuse it.
  EXPECT_EQ(find_reaper_recording_file("rec/../c.wav", dir, ""), std::nullopt);
  // An absolute source does not depend on the project's folder, which here does not contain the
  // file.
  EXPECT_EQ(find_reaper_recording_file((dir / "c.wav").string(), "/elsewhere", ""), dir / "c.wav");
  // The length is passed explicitly, since the string would otherwise end at the zero byte and
  // lose its extension.
  EXPECT_EQ(find_reaper_recording_file(std::string("a\0.wav", 6), dir, ""), std::nullopt);
  EXPECT_EQ(find_reaper_recording_file("a.txt", dir, ""), std::nullopt);
}

}  // namespace
}  // namespace lk::upload
