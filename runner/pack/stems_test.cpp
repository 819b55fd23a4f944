/*
 * Tests the stems scan and the stems pack, mostly on real files in temporary folders. The scan
 * tests build a small tree with touch, run scan_stems_folder and compare names, keys, tracks and
 * fingerprints. The pack tests take the one song that song_of finds, pack it and check the archive
 * or the error text. Several of them change the files or the song after the scan, because a
 * StemSong is a snapshot and the pack has to cope with what it then finds on disk.
 */
#include "runner/pack/stems.hpp"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <fstream>

#include "runner/pack/stems_pack.hpp"
#include "runner/pack/pack_fixtures_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

// The default body is four bytes, which the size totals below rely on. Callers pass paths in
// sub-folders that do not exist yet, so write_file has to create them.
void touch(const std::filesystem::path& p, const std::string& body = "data") { testing::write_file(p, body); }

// Keeps the scan's order, so comparing the result checks the sorting too.
std::vector<std::string> names(const std::vector<StemSong>& songs) {
  std::vector<std::string> out;
  for (const auto& s : songs) out.push_back(s.name);
  return out;
}

// Case does not matter and only the last extension counts, so "d.wav.bak" is refused. To
// std::filesystem, ".wav" is a name without an extension.
TEST(Stems, AudioFileNames) {
  for (const char* yes : {"A.WAV", "a.wave", "b.AIFF", "x.ogg", "y.m4a"}) EXPECT_TRUE(is_audio_file_name(yes)) << yes;
  for (const char* no : {"c.mp4", "d.wav.bak", "wav", ".wav", "..", "x/.."}) EXPECT_FALSE(is_audio_file_name(no)) << no;
}

// Words match across case and separators, and the first file's spelling names the song:
// "Take-2_guitar" and "take 2 vocals" give "Take-2". One more file can shorten the shared part:
// "Gig.wav" turns "Gig 3" into "Gig". A shared "ab" or "x" gives no song, and neither does a
// single file.
TEST(Stems, LooseGroupingExamples) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> songs;
  } cases[] = {
      {{"Song1 Bass.wav", "song1 drums.wav", "Song1 Keys.flac"}, {"Song1"}},
      {{"Take-2_guitar.wav", "take 2 vocals.wav"}, {"Take-2"}},
      {{"ab bass.wav", "ab drums.wav"}, {}},
      {{"Gig 3 Bass.wav", "gig 3 Drums.wav"}, {"Gig 3"}},
      {{"Gig 3 Bass.wav", "gig 3 Drums.wav", "Gig.wav"}, {"Gig"}},
      {{"x_1.wav", "x_2.wav"}, {}},
      {{"Lonely.wav"}, {}},
  };
  for (const auto& c : cases) {
    auto dir = testing::make_temp_dir();
    for (const auto& f : c.files) touch(dir / f);
    auto songs = scan_stems_folder(dir, {});
    EXPECT_EQ(names(songs), c.songs) << c.files[0];
    for (const auto& s : songs) {
      EXPECT_TRUE(s.loose);
      // In each case that yields a song, that one song takes all the files.
      EXPECT_EQ(s.tracks.size(), c.files.size());
      EXPECT_EQ(s.folder, dir);
    }
  }
  auto dir = testing::make_temp_dir();
  touch(dir / "Gig 3 Bass.wav");
  touch(dir / "gig 3 Drums.wav");
  // The key holds the name in lower case, although the song itself is called "Gig 3".
  EXPECT_EQ(scan_stems_folder(dir, {}).at(0).key, "stems:" + dir.string() + "/gig 3*");
}

TEST(Stems, WordsAndStems) {
  // Ranges are half-open byte offsets: "ab" fills bytes 2 and 3, giving {2, 4}. Runs of separators
  // produce no empty words.
  EXPECT_EQ(word_ranges("--ab  c.d_"), (std::vector<std::pair<size_t, size_t>>{{2, 4}, {6, 7}, {8, 9}}));
  EXPECT_TRUE(word_ranges("-._ ").empty());
  // Only the last extension is removed, and a leading dot does not start one.
  EXPECT_EQ(file_stem_text("x/Bass.take2.wav"), "Bass.take2");
  EXPECT_EQ(file_stem_text(".hidden"), ".hidden");
}

// Just two songs may come out of this tree. "One" has a single track, "Sess" and "Ard" also hold a
// session file, ".hidden" starts with a dot, "Moved" is excluded by the caller, and "Link" is a
// symbolic link.
TEST(Stems, FolderSongsAndWhatIsSkipped) {
  auto dir = testing::make_temp_dir();
  touch(dir / "Alpha" / "b.wav");
  touch(dir / "Alpha" / "a.wav");
  touch(dir / "One" / "only.wav");
  touch(dir / "Sess" / "x.wav");
  touch(dir / "Sess" / "y.wav");
  touch(dir / "Sess" / "Mix.RPP");
  touch(dir / "Ard" / "x.wav");
  touch(dir / "Ard" / "y.wav");
  touch(dir / "Ard" / "s.Ardour");
  touch(dir / ".hidden" / "x.wav");
  touch(dir / ".hidden" / "y.wav");
  touch(dir / "Moved" / "x.wav");
  touch(dir / "Moved" / "y.wav");
  touch(dir / "alpha one.wav");
  touch(dir / "alpha two.wav");
  touch(dir / ".alpha three.wav");
  std::filesystem::create_directory_symlink(dir / "Alpha", dir / "Link");
  std::filesystem::create_symlink(dir / "alpha one.wav", dir / "alpha link.wav");

  auto songs = scan_stems_folder(dir, {std::filesystem::canonical(dir / "Moved")});
  ASSERT_EQ(songs.size(), 2u);
  // Sorted by key bytes: here the separator is "/", so "Alpha" comes before "alpha*".
  EXPECT_EQ(songs[1].key, "stems:" + dir.string() + "/alpha*");
  // The hidden "alpha" file and the link to "alpha one.wav" share the leading word but are not
  // counted.
  EXPECT_EQ(songs[1].tracks.size(), 2u);
  EXPECT_TRUE(songs[1].loose);
  EXPECT_EQ(songs[0].key, "stems:" + (dir / "Alpha").string());
  EXPECT_EQ(songs[0].name, "Alpha");
  EXPECT_EQ(songs[0].tracks, (std::vector<std::filesystem::path>{dir / "Alpha" / "a.wav", dir / "Alpha" / "b.wav"}));
  EXPECT_FALSE(songs[0].loose);
  // Two files of four bytes each.
  EXPECT_EQ(songs[0].total_size, 8u);
  EXPECT_TRUE(scan_stems_folder(dir / "missing", {}).empty());
}

TEST(Stems, FingerprintFollowsNamesSizesAndTimes) {
  auto dir = testing::make_temp_dir();
  touch(dir / "S" / "a.wav");
  touch(dir / "S" / "b.wav");
  touch(dir / "T" / "a.wav");
  touch(dir / "T" / "b.wav");
  auto first = scan_stems_folder(dir, {});
  // The defaulted comparison covers every field, so an unchanged folder must give fully equal
  // songs.
  EXPECT_EQ(first, scan_stems_folder(dir, {}));
  EXPECT_LT(first[0].fingerprint, uint64_t{1} << 63);
  // Sets both times of one file to 1000 seconds after 1970. Its name and size stay the same, so
  // only the modification time can change the fingerprint.
  struct timeval tv[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes((dir / "S" / "b.wav").c_str(), tv), 0);
  auto second = scan_stems_folder(dir, {});
  EXPECT_NE(second[0].fingerprint, first[0].fingerprint);
  // "T" sorts after "S" and was not touched, so its fingerprint must stay.
  EXPECT_EQ(second[1].fingerprint, first[1].fingerprint);
  // A rescan sees the same change under the same key.
  auto again = rescan_song(first[0]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, first[0].key);
  EXPECT_EQ(again->fingerprint, second[0].fingerprint);
  // One track is left, too few for a folder song, so the rescan gives nothing.
  std::filesystem::remove(dir / "S" / "a.wav");
  EXPECT_FALSE(rescan_song(first[0]));
}

TEST(Stems, FingerprintValue) {
  // FNV-1a over "a.wav", size 1 and time 2 (8 bytes each, little-endian) and a zero byte.
  StemTrack t{"x/a.wav", 1, 2};
  uint64_t h = 0xcbf29ce484222325ull;
  // The explicit lengths are needed: without them the strings would end at their first zero byte.
  std::string bytes = std::string("a.wav") + std::string("\1\0\0\0\0\0\0\0", 8) + std::string("\2\0\0\0\0\0\0\0", 8) +
                      std::string(1, '\0');
  // FNV-1a mixes in the byte first and multiplies afterwards; the other order would give a
  // different hash.
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  auto s = new_stem_song("k", "n", false, "x", {t, t});
  // A second track, even an identical one, feeds the hash again.
  EXPECT_NE(s.fingerprint, h >> 1);
  // Dropping the lowest bit keeps the fingerprint below 2^63.
  EXPECT_EQ(new_stem_song("k", "n", false, "x", {t}).fingerprint, h >> 1);
  EXPECT_EQ(s.total_size, 2u);
  // Sizes add up (1 + 1), but the newest time is a maximum, so it stays 2 and does not become 4.
  EXPECT_EQ(s.newest_modified, 2u);
}

// The scan still lists songs that are too big or empty; check_stem_song is what turns them down,
// with a text for the user. 65 tracks are one too many, 64 are just allowed.
TEST(Stems, SongLimits) {
  auto dir = testing::make_temp_dir();
  for (int i = 0; i < 65; ++i) touch(dir / "Big" / ("t" + std::to_string(100 + i) + ".wav"));
  for (int i = 0; i < 64; ++i) touch(dir / "Ok" / ("t" + std::to_string(100 + i) + ".wav"));
  touch(dir / "Empty" / "a.wav", "");
  touch(dir / "Empty" / "b.wav", "");
  auto songs = scan_stems_folder(dir, {});
  ASSERT_EQ(names(songs), (std::vector<std::string>{"Big", "Empty", "Ok"}));
  EXPECT_EQ(check_stem_song(songs[0]), "Big has 65 audio files. A song can have at most 64.");
  EXPECT_EQ(check_stem_song(songs[1]), "The tracks for Empty are empty.");
  EXPECT_EQ(check_stem_song(songs[2]), std::nullopt);
  // 24 hex digits and a suffix of four characters.
  EXPECT_EQ(stems_pack_file_name("stems:x").size(), 24u + 4u);
}

StemSong song_of(const std::filesystem::path& dir) {
  auto songs = scan_stems_folder(dir, {});
  EXPECT_EQ(songs.size(), 1u);
  // EXPECT_EQ does not stop the helper, so at() is used: on an empty list it throws, where []
  // would be undefined.
  return songs.at(0);
}

// "B" is byte 0x42 and "a" is 0x61, so the upper-case name comes first.
TEST(StemsPack, MembersInByteOrderAndIdenticalPacks) {
  auto dir = testing::make_temp_dir();
  touch(dir / "S" / "a.wav", "lower");
  touch(dir / "S" / "B.wav", "upper");
  auto song = song_of(dir);
  auto size = pack_stems(song, dir / "1.zip");
  ASSERT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(*size, std::filesystem::file_size(dir / "1.zip"));
  ASSERT_TRUE(pack_stems(song, dir / "2.zip"));
  EXPECT_EQ(testing::read_file(dir / "1.zip"), testing::read_file(dir / "2.zip"));
  auto members = test::read_zip(dir / "1.zip");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, "B.wav");
  EXPECT_EQ(members[0].data, "upper");
  EXPECT_EQ(members[1].name, "a.wav");
  test::expect_tools_accept(dir / "1.zip");
}

// Only the recorded total is changed while the tracks stay one byte long, so both sides of the
// limit are tested without huge files.
TEST(StemsPack, LargeFileMarkingFromTheSongTotal) {
  auto dir = testing::make_temp_dir();
  touch(dir / "S" / "a.wav", "x");
  touch(dir / "S" / "b.wav", "y");
  auto song = song_of(dir);
  for (uint64_t total : {kStemsLargeFileTotal - 1, kStemsLargeFileTotal}) {
    song.total_size = total;
    ASSERT_TRUE(pack_stems(song, dir / "p.zip"));
    std::string z = testing::read_file(dir / "p.zip");
    // Extra field length of the first local header.
    uint16_t extra = static_cast<uint16_t>(static_cast<unsigned char>(z[28]) | static_cast<unsigned char>(z[29]) << 8);
    // The ZIP64 extra field takes 20 bytes: a tag and a length of two bytes each, then two sizes
    // of eight bytes each.
    EXPECT_EQ(extra, total >= kStemsLargeFileTotal ? 20 : 0) << total;
    test::expect_tools_accept(dir / "p.zip");
  }
}

// The song is scanned once, then "b.wav" is replaced on disk by a folder, by a link and by
// nothing. "a.wav" stays valid, so these failures come at the second member.
TEST(StemsPack, Failures) {
  auto dir = testing::make_temp_dir();
  touch(dir / "S" / "a.wav", "x");
  touch(dir / "S" / "b.wav", "y");
  auto song = song_of(dir);

  // The parent folder does not exist, so creating the archive fails before any track is looked at.
  auto no_folder = pack_stems(song, dir / "nope" / "p.zip");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().to_string(),
            "creating " + (dir / "nope" / "p.zip").string() + ": No such file or directory (os error 2)");

  std::filesystem::remove(dir / "S" / "b.wav");
  std::filesystem::create_directory(dir / "S" / "b.wav");
  auto folder = pack_stems(song, dir / "p.zip");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(), "b.wav is not a regular file");

  std::filesystem::remove(dir / "S" / "b.wav");
  std::filesystem::create_symlink(dir / "S" / "a.wav", dir / "S" / "b.wav");
  auto link = pack_stems(song, dir / "p.zip");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().to_string(), "b.wav is not a regular file");

  // This removes the link itself, not the "a.wav" it points to.
  std::filesystem::remove(dir / "S" / "b.wav");
  auto gone = pack_stems(song, dir / "p.zip");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "No such file or directory (os error 2)");
}

// The track is far longer than the 8 KiB buffer, so data is still left to read when the hook
// appends four bytes. The copy then yields more than the 100000 bytes noted before it.
TEST(StemsPack, TrackThatGrowsWhileCopiedIsDetected) {
  auto dir = testing::make_temp_dir();
  touch(dir / "S" / "a.wav", std::string(100000, 'a'));
  touch(dir / "S" / "b.wav", "y");
  auto song = song_of(dir);
  bool grown = false;
  auto r = pack_stems(song, dir / "p.zip", [&](uint64_t) {
    if (grown) return;
    grown = true;
    // The temporary stream closes at the end of the statement, so the added bytes are in the file
    // before the copy goes on.
    std::ofstream(dir / "S" / "a.wav", std::ios::app) << "more";
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "a.wav changed while it was being read");
}

}  // namespace
}  // namespace lk::upload
