/*
 * Runs the session parser on XML held in strings and checks the key lines, recording ranges, error
 * sentences and file lookup. One broad fixture covers how the sections work together, while a
 * small builder makes sessions that vary in a single respect. Tests that need files on disk create
 * them in a temporary folder; the others pass "." and do not check where a recording lies.
 */
#include "runner/pack/ardour.hpp"

#include <gtest/gtest.h>

#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

// Each part exercises a rule: Gtr is muted through its control, Synth has no audio playlist, and
// the last route has no name. The region in playlist 204 says "yes", which does not count as
// muted. The unused playlist repeats id 201 with a length of 96000000 samples, or 2000 seconds, so
// counting it by mistake would show in both the lines and the range of Bass-1.wav.
const char* kSession = R"(<?xml version="1.0" encoding="UTF-8"?>
<Session version="7003" name="Song" sample-rate="48000">
  <Sources>
    <Source name="Bass-1.wav" type="audio" id="101" channel="0"/>
    <Source name="Gtr-1.wav" type="audio" id="102"/>
    <Source name="Keys-1.wav" id="103" channel="1"/>
    <Source name="Midi-1.mid" type="midi" id="104"/>
  </Sources>
  <Locations>
    <Location id="1" name="session" start="a0" end="a2822400000" flags="IsSessionRange"/>
  </Locations>
  <TempoMap superclocks-per-second="282240000"/>
  <Routes>
    <Route name="Bass" default-type="audio" audio-playlist="201">
      <MuteMaster muted="0"/>
    </Route>
    <Route name="Gtr" audio-playlist="202">
      <Controllable name="mute" value="1"/>
    </Route>
    <Route name="Synth" default-type="midi" midi-playlist="203"/>
    <Route audio-playlist="204"></Route>
  </Routes>
  <Playlists>
    <Playlist id="201" name="Bass">
      <Region name="r1" muted="0" opaque="1" start="a282240000" length="a564480000@a0" scale-amplitude="1" layering-index="0" source-0="101" type="audio"/>
      <Region name="r2" muted="1" opaque="1" start="48000" length="48000" scale-amplitude="1" layering-index="1" source-0="101"/>
    </Playlist>
    <Playlist id="202"><Region muted="0" start="0" length="48000" source-0="102"/></Playlist>
    <Playlist id="204"><Region muted="yes" start="b100" length="48000" source-0="103"/></Playlist>
  </Playlists>
  <UnusedPlaylists>
    <Playlist id="201"><Region muted="0" start="0" length="96000000" source-0="101"/></Playlist>
  </UnusedPlaylists>
</Session>
)";

TEST(Ardour, FixtureGivesRecordingsAndKeyLines) {
  auto dir = testing::make_temp_dir();
  testing::write_file(dir / "interchange" / "Song" / "audiofiles" / "Bass-1.wav", "RIFF");
  auto r = parse_ardour_session(kSession, dir);
  ASSERT_TRUE(r) << r.error().to_string();
  // Muted routes and regions are listed too, grouped by route in document order. Attributes absent
  // from a region leave empty fields, as in "Gtr|0||0|48000|||".
  EXPECT_EQ(r->key_lines, (std::vector<std::string>{
                              "rate 48000",
                              "loc session|a0|a2822400000|IsSessionRange",
                              "route Bass|false",
                              "region Bass|0|1|a282240000|a564480000@a0|1|0|Bass-1.wav",
                              "region Bass|1|1|48000|48000|1|1|Bass-1.wav",
                              "route Gtr|true",
                              "region Gtr|0||0|48000|||Gtr-1.wav",
                              "route Track|false",
                              "region Track|yes||b100|48000|||Keys-1.wav",
                          }));
  // Gtr-1.wav is absent because its route is muted, and Midi-1.mid because no region refers to it.
  ASSERT_EQ(r->recordings.size(), 2u);
  const auto& bass = r->recordings.at("Bass-1.wav");
  EXPECT_EQ(bass.track, "Bass");
  // The region starts at 282240000 / 282240000 = 1 second and lasts 564480000 / 282240000 = 2
  // seconds, once the "@a0" is cut off, so it ends at 3.
  EXPECT_DOUBLE_EQ(bass.start, 1.0);
  EXPECT_DOUBLE_EQ(bass.end, 3.0);
  EXPECT_FALSE(bass.whole);
  EXPECT_EQ(bass.file, dir / "interchange" / "Song" / "audiofiles" / "Bass-1.wav");
  const auto& keys = r->recordings.at("Keys-1.wav");
  EXPECT_EQ(keys.track, "Track");
  // Channel "1" alone makes this source whole, and so does the "b100" start of its region.
  EXPECT_TRUE(keys.whole);
  // The file was not created in the temporary folder, yet the recording is still reported.
  EXPECT_FALSE(keys.file);
}

// Builds a session with one unmuted route, R, on playlist 1. The arguments are pasted in
// unescaped, so they must already be valid XML.
std::string session_with(const std::string& rate, const std::string& sources, const std::string& regions,
                         const std::string& tempo = "") {
  return "<Session sample-rate=\"" + rate + "\">" + tempo + "<Sources>" + sources +
         "</Sources><Routes><Route name=\"R\" audio-playlist=\"1\"/></Routes><Playlists><Playlist id=\"1\">" +
         regions + "</Playlist></Playlists></Session>";
}

// Start and length may use different units in the same region. With 1000 superclocks per second,
// "a1000" and "a500" give 1 to 1.5 seconds. A "b" position or an empty one falls back to the whole
// recording with both ends at 0, and the rate "junk" falls back to 48000.
TEST(Ardour, PositionsBecomeSeconds) {
  struct Case {
    std::string rate, tempo, start, length;
    double want_start, want_end;
    bool whole;
  } cases[] = {
      {"48000", "", "a282240000", "48000", 1.0, 2.0, false},
      {"48000", "", "48000", "a564480000@a0", 1.0, 3.0, false},
      {"44100", "", "44100", "44100", 1.0, 2.0, false},
      {"48000", "<TempoMap superclocks-per-second=\"1000\"/>", "a1000", "a500", 1.0, 1.5, false},
      {"48000", "", "b100", "48000", 0.0, 0.0, true},
      {"48000", "", "", "48000", 0.0, 0.0, true},
      {"junk", "", "48000", "48000", 1.0, 2.0, false},
  };
  for (const auto& c : cases) {
    auto xml = session_with(c.rate, "<Source name=\"x.wav\" id=\"7\"/>",
                            "<Region start=\"" + c.start + "\" length=\"" + c.length + "\" source-0=\"7\"/>", c.tempo);
    auto r = parse_ardour_session(xml, ".");
    ASSERT_TRUE(r) << xml;
    const auto& rec = r->recordings.at("x.wav");
    EXPECT_EQ(rec.whole, c.whole) << c.start;
    EXPECT_DOUBLE_EQ(rec.start, c.want_start) << c.start;
    EXPECT_DOUBLE_EQ(rec.end, c.want_end) << c.start;
  }
}

// One region with two sources, so the same start and length lead to different results: the slash
// in the first name makes it whole, while channel "0" leaves the second with its range.
TEST(Ardour, SourcesWithAFolderOrAChannelAreWhole) {
  auto xml = session_with("48000",
                          "<Source name=\"/abs/x.wav\" id=\"1\"/><Source name=\"y.wav\" id=\"2\" channel=\"0\"/>",
                          "<Region start=\"0\" length=\"48000\" source-0=\"1\" source-1=\"2\"/>");
  auto r = parse_ardour_session(xml, ".");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->recordings.at("/abs/x.wav").whole);
  EXPECT_FALSE(r->recordings.at("y.wav").whole);
}

// The mixed-case document type checks that case is ignored, and the entity case that a declaration
// is found inside the root as well. A Session element below another root does not count. In the
// last case an unmuted route plays source 9, which is not listed.
TEST(Ardour, Refusals) {
  struct Case {
    std::string xml;
    std::string error;
  } cases[] = {
      {"<!DocType x><Session/>", "That Ardour session file could not be read. Save the session again in Ardour."},
      {"<Session><!ENTITY a \"b\"></Session>",
       "That Ardour session file could not be read. Save the session again in Ardour."},
      {"<Session><Routes></Session>", "That Ardour session file could not be read. Save the session again in Ardour."},
      {"<Other><Session/></Other>", "That is not an Ardour session file."},
      {session_with("48000", "", "<Region start=\"0\" length=\"1\" source-0=\"9\"/>"),
       "The Ardour session refers to a recording it does not list. Open it in Ardour and save it again."},
  };
  for (const auto& c : cases) {
    auto r = parse_ardour_session(c.xml, ".");
    ASSERT_FALSE(r) << c.xml;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Named references outside XML's five, such as "&nbsp;", and an "&" without a semicolon both make
// the value none.
TEST(Ardour, UnresolvedReferenceMakesAnAttributeMissing) {
  EXPECT_EQ(resolve_xml_references("a&amp;b&#65;&#x42;&lt;"), "a&bAB<");
  EXPECT_EQ(resolve_xml_references("a&nbsp;b"), std::nullopt);
  EXPECT_EQ(resolve_xml_references("a&b"), std::nullopt);
  // A route whose name cannot be resolved is named "Track".
  auto xml = "<Session sample-rate=\"48000\"><Routes><Route name=\"A&foo;\" audio-playlist=\"1\"/></Routes></Session>";
  auto r = parse_ardour_session(xml, ".");
  ASSERT_TRUE(r);
  // Without playlists there are no region lines, so the route line comes last.
  EXPECT_EQ(r->key_lines.back(), "route Track|false");
}

// Region lines carry source names in place of ids, so 1 and 77 must leave no trace in the result.
TEST(Ardour, RenumberedIdsGiveTheSameKeyLines) {
  auto a = parse_ardour_session(
      session_with("48000", "<Source name=\"x.wav\" id=\"1\"/>", "<Region start=\"0\" length=\"9\" source-0=\"1\"/>"),
      ".");
  auto b = parse_ardour_session(
      session_with("48000", "<Source name=\"x.wav\" id=\"77\"/>", "<Region start=\"0\" length=\"9\" source-0=\"77\"/>"),
      ".");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key_lines, b->key_lines);
}

// Covers a bare name found under "interchange", an absolute path, and the refusals: a relative
// path with a slash, a backslash, an extension that is not accepted, an empty name and a session
// folder that does not exist.
TEST(Ardour, RecordingLookup) {
  auto dir = testing::make_temp_dir();
  testing::write_file(dir / "interchange" / "A" / "audiofiles" / "t.wav", "x");
  testing::write_file(dir / "abs.wav", "x");
  EXPECT_EQ(find_ardour_recording_file("t.wav", dir), dir / "interchange" / "A" / "audiofiles" / "t.wav");
  EXPECT_EQ(find_ardour_recording_file((dir / "abs.wav").string(), dir), dir / "abs.wav");
  EXPECT_EQ(find_ardour_recording_file("sub/abs.wav", dir), std::nullopt);
  EXPECT_EQ(find_ardour_recording_file("a\\t.wav", dir), std::nullopt);
  EXPECT_EQ(find_ardour_recording_file("t.txt", dir), std::nullopt);
  EXPECT_EQ(find_ardour_recording_file("", dir), std::nullopt);
  EXPECT_EQ(find_ardour_recording_file("t.wav", dir / "nowhere"), std::nullopt);
}

}  // namespace
}  // namespace lk::upload
