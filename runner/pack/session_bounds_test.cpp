// Hostile session files: small files whose key lines would repeat text for every route or
// every open block, and a region with tens of thousands of sources. Each must end quickly and
// within a small memory budget, with the key or the size refusal.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/codec/hex.hpp"
#include "common/crypto/sha256.hpp"
#include "runner/pack/ardour.hpp"
#include "runner/pack/reaper.hpp"
#include "runner/pack/session_read.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs `f` and checks that it took under `seconds` and raised the process's peak memory by
// less than `kib` (64 MiB unless told).
template <class F>
auto bounded(F&& f, double seconds = 2.0, long kib = 64 * 1024) {
  const long before = peak_kib();
  const auto t0 = std::chrono::steady_clock::now();
  auto result = f();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took.count(), seconds);
  EXPECT_LT(peak_kib() - before, kib);
  std::printf("took %.2f s, peak memory +%ld MiB\n", took.count(), (peak_kib() - before) / 1024);
  return result;
}

// `routes` audio routes all playing one playlist of `regions` regions.
std::string shared_playlist_session(int routes, int regions) {
  std::string xml = "<Session sample-rate=\"48000\"><Routes>";
  for (int i = 0; i < routes; ++i) xml += "<Route audio-playlist=\"1\"/>";
  xml += "</Routes><Playlists><Playlist id=\"1\">";
  for (int i = 0; i < regions; ++i) xml += "<Region/>";
  return xml + "</Playlist></Playlists></Session>";
}

// `depth` nested blocks, then `lines` key lines inside the innermost.
std::string deep_project(int depth, int lines) {
  std::string rpp = "<REAPER_PROJECT\n";
  for (int i = 0; i < depth; ++i) rpp += "<A\n";
  for (int i = 0; i < lines; ++i) rpp += "NAME\n";
  return rpp;
}

TEST(SessionBounds, RoutesSharingAPlaylistAreRefusedBeforeTheLinesGrow) {
  // 131 KB that would make 17.6 million region lines.
  const std::string xml = shared_playlist_session(2426, 7280);
  auto r = bounded([&] { return parse_ardour_session(xml, "."); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The session file is too large to read.");
}

TEST(SessionBounds, MillionsOfShortLinesWithinTheBoundCostLittleMoreThanTheirText) {
  // 65 KB whose 3.24 million region lines (62 MiB of key text) pass the bound: the lines must
  // be kept to be sorted, but each may cost only a little more than its own bytes, so the peak
  // stays within 1.75 times the bound (sanitizer shadow memory included). Kept as a string
  // each, they took 260 MB.
  auto dir = testing::make_temp_dir();
  const std::string xml = shared_playlist_session(1800, 1800);
  ASSERT_LT(xml.size(), 66000u);
  testing::write_file(dir / "Wide.ardour", xml);
  // About 1 s in a release build; the time limit only leaves room for sanitizers on a loaded
  // machine, while a cost that grew with the square of the lines would still pass it by far.
  auto r = bounded([&] { return read_session_file(dir / "Wide.ardour"); }, 90.0, 112 * 1024);
  ASSERT_TRUE(r) << r.error().to_string();
  // The key digests the same text as ever: the rate line, each route line, and each route's
  // 1,800 region lines, sorted.
  crypto::Sha256 hash;
  auto put = [&](std::string_view piece) { hash.update(as_bytes(piece)); };
  put("larkspire-practice-v1\nArdour\nrate 48000\n");
  const std::string region = "region Track|||||||\n";
  std::string regions;
  for (int i = 0; i < 1800; ++i) regions += region;
  for (int i = 0; i < 1800; ++i) put(regions);
  for (int i = 0; i < 1800; ++i) put("route Track|false\n");
  EXPECT_EQ(r->key, codec::hex_encode(hash.finish()));
}

TEST(SessionBounds, DeeplyNestedBlocksAreRefusedBeforeTheLinesGrow) {
  // 131 KB that would make 546 MiB of key text, through the whole reading path.
  auto dir = testing::make_temp_dir();
  testing::write_file(dir / "Deep.rpp", deep_project(21844, 13106));
  auto r = bounded([&] { return read_session_file(dir / "Deep.rpp"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The session file is too large to read.");
}

TEST(SessionBounds, ARegionWithManySourcesIsReadInLinearTime) {
  constexpr int kSources = 80000;
  // Written last to first, so no lookup can ride on the attribute order.
  std::string region = "<Region";
  for (int i = kSources - 1; i >= 0; --i) region += " source-" + std::to_string(i) + "=\"7\"";
  region += "/>";
  const std::string xml =
      "<Session sample-rate=\"48000\"><Sources><Source name=\"x.wav\" id=\"7\"/></Sources><Routes>"
      "<Route name=\"R\" audio-playlist=\"1\"/></Routes><Playlists><Playlist id=\"1\">" +
      region + "</Playlist></Playlists></Session>";
  ASSERT_GT(xml.size(), 1300000u);
  auto r = bounded([&] { return parse_ardour_session(xml, "."); });
  ASSERT_TRUE(r) << r.error().to_string();
  std::string want = "region R|||||||x.wav";
  for (int i = 1; i < kSources; ++i) want += ",x.wav";
  ASSERT_EQ(r->key_lines.size(), 3u);
  EXPECT_EQ(r->key_lines[2], want);
  EXPECT_TRUE(r->recordings.at("x.wav").whole);
}

// Within the bound the lines are exactly those every route writes for its playlist, shared or
// not, and a muted route keeps its lines but adds no recording.
TEST(SessionBounds, SharedPlaylistsKeepEveryRoutesLines) {
  const std::string xml = R"(<Session sample-rate="48000">
  <Sources><Source name="a.wav" id="1"/><Source name="b.wav" id="2"/></Sources>
  <Routes>
    <Route name="One" audio-playlist="p"><MuteMaster muted="1"/></Route>
    <Route name="Two" audio-playlist="q"/>
    <Route name="Three" audio-playlist="p"/>
  </Routes>
  <Playlists>
    <Playlist id="p">
      <Region start="0" length="48000" source-1="2" source-0="1" source-01="2" source-3="1"/>
      <Region start="48000" length="48000" source-0="9" source-1="2"/>
    </Playlist>
    <Playlist id="q"><Region start="96000" length="48000" source-0="2"/></Playlist>
  </Playlists>
</Session>)";
  auto r = parse_ardour_session(xml, ".");
  ASSERT_FALSE(r);  // source 9 of playlist p is not listed, and Three is audible
  const std::string listed = std::string(xml).replace(xml.find("source-0=\"9\""), 12, "source-0=\"1\"");
  r = parse_ardour_session(listed, ".");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->key_lines, (std::vector<std::string>{
                              "rate 48000",
                              "route One|true",
                              "region One|||0|48000|||a.wav,b.wav",
                              "region One|||48000|48000|||a.wav,b.wav",
                              "route Two|false",
                              "region Two|||96000|48000|||b.wav",
                              "route Three|false",
                              "region Three|||0|48000|||a.wav,b.wav",
                              "region Three|||48000|48000|||a.wav,b.wav",
                          }));
  ASSERT_EQ(r->recordings.size(), 2u);
  EXPECT_EQ(r->recordings.at("a.wav").track, "Three");
  EXPECT_DOUBLE_EQ(r->recordings.at("a.wav").end, 2.0);
  EXPECT_EQ(r->recordings.at("b.wav").track, "Two");
  EXPECT_DOUBLE_EQ(r->recordings.at("b.wav").start, 0.0);
  EXPECT_DOUBLE_EQ(r->recordings.at("b.wav").end, 3.0);
}

}  // namespace
}  // namespace lk::upload
