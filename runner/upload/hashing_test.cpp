/*
 * Runs the hashing, upload item and after-upload functions, mostly on real files in temporary
 * folders, and compares the results with exact values. Expected digests come from a one-shot hash
 * of the same generated bytes, while expected names, keys and error texts are spelled out. The
 * tests do not depend on one another, but steps within one do: the move tests fill their target
 * folder in order, so that later moves meet the names taken by earlier ones.
 */
#include "runner/upload/hashing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/crypto/sha256.hpp"
#include "common/text/path_key.hpp"
#include "runner/upload/after_upload.hpp"
#include "runner/upload/upload_item.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::write_file;

// Bytes that reveal a read from the wrong place: `i * 131` alone would repeat every 256 bytes, and
// adding `i / 7` stretches that to 896. Since 896 has the factor 7, it divides no power of two, so
// data shifted by a whole buffer or chunk differs.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(Hashing, WholeFileDigestMatchesOneShotDigestAcrossBufferEdges) {
  const auto dir = make_temp_dir();
  // The sizes cover no data, a single byte, one byte short of a buffer, exactly one buffer, and
  // two buffers with 5 bytes left over.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kHashBufferBytes - 1, kHashBufferBytes, 2 * kHashBufferBytes + 5}) {
    const std::string bytes = pattern(n);
    write_file(dir / "f", bytes);
    auto got = sha256_file(dir / "f");
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, crypto::sha256_hex(as_bytes(bytes))) << n;
  }
  EXPECT_EQ(*sha256_file(dir / "f") == std::string(64, '0'), false);
  auto missing = sha256_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("(os error 2)"), std::string::npos);
}

TEST(Hashing, ChunkReadsAreExactAndRefuseToRunPastTheEnd) {
  const auto dir = make_temp_dir();
  // 10 MiB is two and a half chunks of 4 MiB, so the last chunk starts at 8 MiB and has 2 MiB.
  const std::string bytes = pattern(10'485'760);
  write_file(dir / "f", bytes);
  auto last = read_file_chunk(dir / "f", 8'388'608, 2'097'152);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, bytes.substr(8'388'608));
  // The same start with a full 4 MiB length runs 2 MiB past the end and must not return the part
  // that exists.
  auto past = read_file_chunk(dir / "f", 8'388'608, 4'194'304);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "unexpected end of file");
  // These lengths lie around the 15 characters libstdc++ keeps inside the string and the capacity
  // of 30 it grows to from there; the result must have the length asked for, not the capacity.
  for (std::uint64_t n : {1, 15, 16, 20, 29, 31}) {
    auto small = read_file_chunk(dir / "f", 100, n);
    ASSERT_TRUE(small) << n;
    EXPECT_EQ(*small, bytes.substr(100, n)) << n;
  }
  // The offset is beyond the end, so the first read already gives 0 bytes.
  auto beyond = read_file_chunk(dir / "f", 20'000'000, 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(), "unexpected end of file");
}

TEST(Hashing, FileCheckSeesTouchAndDeletion) {
  const auto dir = make_temp_dir();
  write_file(dir / "a.dawproject", "abc");
  auto item = stat_upload_item(dir / "a.dawproject");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->unchanged());
  // Same bytes, new time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
  // The access time is left alone and the modification time becomes 1,000,000,000 s and 5 ns.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.dawproject").c_str(), times, 0), 0);
  // The size is still 3, so the modification time alone has to give the change away.
  auto touched = item->unchanged();
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error(), UploadError::gave_up(kFileChanged));
  fs::remove(dir / "a.dawproject");
  auto gone = item->unchanged();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, UploadError::Kind::GaveUp);
  EXPECT_TRUE(gone.error().text.starts_with("stat: No such file or directory")) << gone.error().text;
}

TEST(Hashing, FileNameText) {
  EXPECT_EQ(file_name_text("/music/take.dawproject"), "take.dawproject");
  // A trailing slash does not hide the name, whereas `fs::path::filename()` would be empty here.
  EXPECT_EQ(file_name_text("/music/songs/"), "songs");
  EXPECT_EQ(file_name_text("/"), "");
  EXPECT_EQ(file_name_text("/music/.."), "");
  // The byte 0xFF cannot occur in UTF-8, so it turns into U+FFFD, which takes three bytes.
  EXPECT_EQ(file_name_text(fs::path("/m/a\xff.wav")), "a\xEF\xBF\xBD.wav");
}

TEST(UploadItems, DawprojectItemsFromOneLstat) {
  const auto dir = make_temp_dir();
  write_file(dir / "take.dawproject", "12345");
  auto item = stat_upload_item(dir / "take.dawproject");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->key, (dir / "take.dawproject").string());
  EXPECT_EQ(item->display_name, "take.dawproject");
  EXPECT_EQ(item->kind, "dawproject");
  EXPECT_EQ(item->size, 5u);
  EXPECT_TRUE(item->meta.empty());
  EXPECT_FALSE(item->title);

  struct timespec old[2] = {{0, UTIME_OMIT}, {-100, 0}};
  // A time 100 s before 1970 must become 0; cast to unsigned it would be a huge stamp.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "take.dawproject").c_str(), old, 0), 0);
  EXPECT_EQ(stat_upload_item(dir / "take.dawproject")->stamp, 0u);

  fs::create_directory(dir / "folder.dawproject");
  // The link points to a regular file, so its refusal shows that the link itself is examined.
  fs::create_symlink(dir / "take.dawproject", dir / "link.dawproject");
  for (const char* name : {"folder.dawproject", "link.dawproject"}) {
    auto refused = stat_upload_item(dir / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), UploadError::failed("not a regular file")) << name;
  }
  auto missing = stat_upload_item(dir / "gone.dawproject");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("stat: ")) << missing.error().text;
  EXPECT_EQ(failure_kind(missing.error().text), "file");
}

// A job's row key is lossless text and its in-flight key a path compared component by
// component, so names that differ only in bytes that are not valid text never share either.
TEST(UploadItems, RowAndInFlightKeysKeepInvalidBytesApart) {
  using namespace std::string_literals;
  // Lossy text would turn both names into the same string, with U+FFFD for the last byte before
  // the extension.
  const fs::path a = "/m/take\xff.dawproject", b = "/m/take\xfe.dawproject";
  // The invalid byte is written as a NUL and an escape. No path contains a NUL, so a name that
  // really has the characters \xFF in it cannot collide. The `s` suffix keeps the literal from
  // ending at that NUL.
  EXPECT_EQ(row_key(FileJob{a}), "/m/take\0\\xFF.dawproject"s);
  EXPECT_EQ(row_key(FileJob{"/m/take.dawproject"}), "/m/take.dawproject");
  EXPECT_EQ(in_flight_key(FileJob{a}), a);
  const SessionJob session{text::path_key("/s/Jam\xe9.rpp"), SessionProgram::Reaper, "skey", nullptr, 1, 2, 0};
  EXPECT_EQ(row_key(session), "session:/s/Jam\0\\xE9.rpp"s);
  // Unlike the row key, the in-flight key has the raw byte back.
  EXPECT_EQ(in_flight_key(session), fs::path("session:/s/Jam\xe9.rpp"));

  InFlightSet set;
  EXPECT_TRUE(set.insert(a));
  EXPECT_TRUE(set.insert(b));
  EXPECT_FALSE(set.insert("/m//take\xff.dawproject")) << "the same path, written with a doubled separator";
  // The lossy spelling is a different path from both entries.
  EXPECT_FALSE(set.contains("/m/take\xEF\xBF\xBD.dawproject"));
  set.remove(a);
  EXPECT_FALSE(set.contains(a));
  EXPECT_TRUE(set.contains(b));
  EXPECT_EQ(set.size(), 1u);
}

TEST(UploadItems, SessionAndStemsItemsCarryTheirCreateFields) {
  auto session = std::make_shared<SessionFile>();
  session->name = "Tuesday";
  session->key = std::string(64, 'a');
  SessionJob job{"abc", SessionProgram::Reaper, "skey", session, 10, 20, 0};
  UploadItem s = session_upload_item(job, "/tmp/p.zip");
  EXPECT_EQ(s.key, "session:abc");
  EXPECT_EQ(s.display_name, "Tuesday");
  EXPECT_EQ(s.program, "Reaper");
  EXPECT_EQ(s.kind, "session");
  // Mind the names: the session file's `key` is sent as "fingerprint", and the job's "skey" as
  // "key".
  EXPECT_EQ(s.meta, (std::map<std::string, std::string>{{"fingerprint", std::string(64, 'a')}, {"key", "skey"}}));
  EXPECT_TRUE(s.files.empty());
  // This holds although the test creates neither the session nor the zip on disk.
  EXPECT_TRUE(s.unchanged());
  EXPECT_EQ(in_flight_key(UploadJob(job)), "session:abc");

  StemSong song;
  song.key = "stems:/x/song";
  song.name = "Song";
  song.tracks = {"/x/song/a.wav", "/x/song/b.wav"};
  song.total_size = 7;
  song.fingerprint = 99;
  UploadItem t = stems_upload_item(song, "/tmp/s.zip");
  EXPECT_EQ(t.meta, (std::map<std::string, std::string>{{"title", "Song"}}));
  EXPECT_EQ(t.track_count, 2u);
  EXPECT_EQ(t.title, "Song");
  // For stems the fingerprint takes the place of a modification time, and the size is the total of
  // the tracks.
  EXPECT_EQ(t.stamp, 99u);
  EXPECT_EQ(t.size, 7u);
}

TEST(UploadItems, FailureKinds) {
  const std::pair<const char*, const char*> cases[] = {
      {"create upload: network error: connection refused", "network"},
      {"chunk 1/3: NETWORK ERROR: reset", "network"},
      {"STAT: gone", "file"},
      {"hashing: Input/output error (os error 5)", "file"},
      {"reading chunk: unexpected end of file", "file"},
      {"file changed while uploading; will retry", "file"},
      {"file changed and a network error", "network"},
      {"state db: database is locked", "server"},
      {"server still processing; will check again later", "server"},
      {"", "server"},
  };
  // Matching ignores case, and a network error wins when the text also speaks of a changed file.
  // Text that matches neither group, the empty one included, counts as "server".
  for (const auto& [text, kind] : cases) EXPECT_EQ(failure_kind(text), kind) << text;
}

TEST(AfterUpload, CompactTimestamps) {
  EXPECT_EQ(compact_utc_timestamp(0), "19700101T000000Z");
  // 29 February 2000 exists because years divisible by 400 are leap years.
  EXPECT_EQ(compact_utc_timestamp(951782400), "20000229T000000Z");
  // One second before 1970 belongs to the previous day, so the division into days has to round
  // down, not towards zero.
  EXPECT_EQ(compact_utc_timestamp(-1), "19691231T235959Z");
  // 1,700,000,000 s is 19,675 days and 80,000 s, and the rest is 22:13:20.
  EXPECT_EQ(compact_utc_timestamp(1700000000), "20231114T221320Z");
  EXPECT_EQ(today_utc_date().size(), 10u);
}

TEST(AfterUpload, ClashNamesAndNoOverwrite) {
  const auto dir = make_temp_dir();
  const fs::path target = dir / "sent";
  // Three files of the same name with the contents v0 to v2, so the reads below show which one
  // ended up where.
  for (int i = 0; i < 3; ++i) write_file(dir / ("w" + std::to_string(i)) / "take.dawproject", "v" + std::to_string(i));
  EXPECT_EQ(*move_into_folder(dir / "w0" / "take.dawproject", target, 0), target / "take.dawproject");
  EXPECT_EQ(*move_into_folder(dir / "w1" / "take.dawproject", target, 0), target / "19700101T000000Z-take.dawproject");
  // A dangling link holds the next name: a check that follows links sees it as free, the
  // rename must still refuse it and go on.
  fs::create_symlink(dir / "nowhere", target / "19700101T000000Z-1-take.dawproject");
  // The plain name, the stamped name and number 1 are taken, which leaves number 2.
  EXPECT_EQ(*move_into_folder(dir / "w2" / "take.dawproject", target, 0), target / "19700101T000000Z-2-take.dawproject");
  EXPECT_TRUE(fs::is_symlink(target / "19700101T000000Z-1-take.dawproject"));
  EXPECT_EQ(lk::testing::read_file(target / "take.dawproject"), "v0");
  EXPECT_EQ(lk::testing::read_file(target / "19700101T000000Z-take.dawproject"), "v1");
  EXPECT_EQ(lk::testing::read_file(target / "19700101T000000Z-2-take.dawproject"), "v2");
  // A root has no final component to build a target name from.
  EXPECT_EQ(move_into_folder("/", target, 0).error().to_string(), "no file name");
}

TEST(AfterUpload, AcrossFileSystemsCopiesThenRemoves) {
  const fs::path shm = "/dev/shm";
  const auto dir = make_temp_dir();
  struct stat a{}, b{};
  // A plain rename works within one file system, so the copying path runs only if the device
  // numbers differ.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  write_file(dir / "take.dawproject", "bytes");
  // The process id keeps runs at the same time out of each other's folder.
  const fs::path target = shm / ("lk-move-" + std::to_string(::getpid()));
  auto moved = move_into_folder(dir / "take.dawproject", target, 0);
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(lk::testing::read_file(*moved), "bytes");
  EXPECT_FALSE(fs::exists(dir / "take.dawproject"));
  // This folder lies outside the temporary one and has to be removed here.
  fs::remove_all(target);
}

TEST(AfterUpload, StemsSongMovesIntoItsOwnFolder) {
  const auto dir = make_temp_dir();
  const fs::path target = dir / "sent";
  // An existing "Song" folder forces the clash: the tracks must not be mixed into it.
  fs::create_directories(target / "Song");
  write_file(dir / "w" / "Song" / "a.wav", "a");
  write_file(dir / "w" / "Song" / "b.wav", "b");
  UploadItem item;
  item.files = {dir / "w" / "Song" / "a.wav", dir / "w" / "Song" / "b.wav"};
  item.title = "Song";
  apply_after_upload(target, item, [] { return std::int64_t{0}; });
  // Both tracks land in one folder, so the free name is chosen once for the song and not per file.
  EXPECT_TRUE(fs::exists(target / "19700101T000000Z-Song" / "a.wav"));
  EXPECT_TRUE(fs::exists(target / "19700101T000000Z-Song" / "b.wav"));
  EXPECT_FALSE(fs::exists(dir / "w" / "Song"));  // emptied and named like the song

  write_file(dir / "w" / "Song" / "c.wav", "c");
  write_file(dir / "w" / "Song" / "keep.txt", "k");
  item.files = {dir / "w" / "Song" / "c.wav"};
  apply_after_upload(target, item, [] { return std::int64_t{0}; });
  // "Song" and the stamped folder are both taken now. For a folder the counter comes last, as in
  // "Song-1", while for a file it stands before the name.
  EXPECT_TRUE(fs::exists(target / "19700101T000000Z-Song-1" / "c.wav"));
  // A source folder that still holds another file stays, with that file in it.
  EXPECT_TRUE(fs::exists(dir / "w" / "Song" / "keep.txt"));

  write_file(dir / "w" / "x.dawproject", "x");
  UploadItem leave;
  leave.files = {dir / "w" / "x.dawproject"};
  // Without a target the item's files stay where they are.
  apply_after_upload(std::nullopt, leave, [] { return std::int64_t{0}; });
  EXPECT_TRUE(fs::exists(dir / "w" / "x.dawproject"));
}

}  // namespace
}  // namespace lk::upload
