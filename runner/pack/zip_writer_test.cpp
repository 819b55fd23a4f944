/*
 * Writes small archives into a temporary directory through File, BufferedWriter and ZipWriter,
 * then judges them by bytes at fixed header offsets, by the test reader read_zip and by
 * command-line ZIP tools. In each archive finish must come before flush, since finish leaves the
 * end records in the buffer. Other cases cover repeatable output, ZIP64 end records, directory
 * entries and calls the writer has to refuse.
 */
#include "runner/pack/zip_writer.hpp"

#include <gtest/gtest.h>

#include "runner/pack/pack_fixtures_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

using test::quote;
using test::run;

// Gives each member the body "content of " plus its name, so a reader can tell which data belongs
// to which entry. Returns void because the ASSERT_ macros leave the function with a plain return.
void write_archive(const std::filesystem::path& path, const std::vector<std::pair<std::string, bool>>& members) {
  auto f = File::create(path);
  ASSERT_TRUE(f);
  BufferedWriter out(*f, 8192);
  ZipWriter zip(out);
  for (const auto& [name, large] : members) {
    ASSERT_TRUE(zip.start_member(name, large));
    std::string body = "content of " + name;
    ASSERT_TRUE(zip.write(body.data(), body.size()));
  }
  ASSERT_TRUE(zip.finish());
  ASSERT_TRUE(out.flush());
}

// Reads a little-endian 16-bit field; at + 1 must lie inside the string. The casts to unsigned
// char stop bytes from 0x80 up being sign-extended. Bytes 21 00 read as 0x0021.
uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

TEST(ZipWriter, StoredMembersReadBackAndPassTheStandardTools) {
  auto dir = testing::make_temp_dir();
  auto path = dir / "a.zip";
  write_archive(path, {{"session.rpp", false}, {"audio/0000.flac", true}, {"Bäss.wav", false}});
  auto members = test::read_zip(path);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "session.rpp");
  EXPECT_EQ(members[1].name, "audio/0000.flac");
  EXPECT_EQ(members[1].data, "content of audio/0000.flac");
  EXPECT_EQ(members[2].name, "Bäss.wav");
  const std::string out = test::expect_tools_accept(path);
  EXPECT_NE(out.find("1980 Jan 1 00:00:00"), std::string::npos) << out;
  EXPECT_NE(out.find("compression method:                             none (stored)"), std::string::npos) << out;
}

TEST(ZipWriter, LargeFileMembersCarryTheZip64FieldAndOthersDoNot) {
  auto dir = testing::make_temp_dir();
  auto path = dir / "a.zip";
  write_archive(path, {{"plain", false}, {"big", true}});
  std::string z = testing::read_file(path);
  // Local headers: the plain one has no extra field, the large one a 20-byte ZIP64 field.
  ASSERT_EQ(z.substr(0, 4), std::string("PK\3\4"));
  // A local header has the version needed at 4, time at 10, date at 12 and extra length at 28; 20
  // means version 2.0.
  EXPECT_EQ(le16(z, 4), 20);
  EXPECT_EQ(le16(z, 28), 0);
  EXPECT_EQ(le16(z, 10), 0);       // time 00:00:00
  EXPECT_EQ(le16(z, 12), 0x0021);  // date 1980-01-01
  // 30 fixed header bytes, 5 for the name and 16 of data put the next header at 51, directly
  // behind the data.
  size_t second = 30 + 5 + std::string("content of plain").size();
  ASSERT_EQ(z.substr(second, 4), std::string("PK\3\4"));
  EXPECT_EQ(le16(z, second + 4), 45);
  // 4 bytes of field id and length plus two 8-byte sizes. The id 0x0001 follows the 30 header
  // bytes and the 3-byte name "big".
  EXPECT_EQ(le16(z, second + 28), 20);
  EXPECT_EQ(le16(z, second + 30 + 3), 0x0001);
  test::expect_tools_accept(path);
}

TEST(ZipWriter, SameInputGivesTheSameBytes) {
  auto dir = testing::make_temp_dir();
  write_archive(dir / "1.zip", {{"a", false}, {"b", true}});
  write_archive(dir / "2.zip", {{"a", false}, {"b", true}});
  EXPECT_EQ(testing::read_file(dir / "1.zip"), testing::read_file(dir / "2.zip"));
}

TEST(ZipWriter, ManyMembersGetTheZip64EndRecords) {
  auto dir = testing::make_temp_dir();
  auto path = dir / "many.zip";
  {
    auto f = File::create(path);
    ASSERT_TRUE(f);
    BufferedWriter out(*f, 8192);
    ZipWriter zip(out);
    // 0x10000 is 65536, one more than the classic end record's 16-bit entry count can hold.
    for (int i = 0; i < 0x10000; ++i) {
      ASSERT_TRUE(zip.start_member(std::to_string(i), false));
      ASSERT_TRUE(zip.write("x", 1));
    }
    ASSERT_TRUE(zip.finish());
    ASSERT_TRUE(out.flush());
  }
  std::string z = testing::read_file(path);
  EXPECT_NE(z.find(std::string("PK\6\6", 4)), std::string::npos);
  EXPECT_NE(z.find(std::string("PK\6\7", 4)), std::string::npos);
  EXPECT_EQ(test::read_zip(path).size(), 0x10000u);
  std::string out;
  EXPECT_EQ(run("unzip -tq " + quote(path), &out), 0) << out;
}

TEST(ZipWriter, DirectoryEntriesAreEmptyFoldersAndNeedASlash) {
  auto dir = testing::make_temp_dir();
  auto path = dir / "d.zip";
  {
    auto f = File::create(path);
    ASSERT_TRUE(f);
    BufferedWriter out(*f, 8192);
    ZipWriter zip(out);
    ASSERT_TRUE(zip.start_member("first", false));
    ASSERT_TRUE(zip.write("x", 1));
    ASSERT_TRUE(zip.add_directory("META-INF/"));
    // A refused call must add no entry, which the count of three members below confirms.
    EXPECT_FALSE(zip.add_directory("no-slash"));
    EXPECT_FALSE(zip.write("y", 1));  // the directory closed its entry; nothing is open
    ASSERT_TRUE(zip.start_member("META-INF/a", false));
    ASSERT_TRUE(zip.write("abc", 3));
    ASSERT_TRUE(zip.finish());
    ASSERT_TRUE(out.flush());
  }
  auto members = test::read_zip(path);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].data, "x");
  EXPECT_EQ(members[1].name, "META-INF/");
  EXPECT_EQ(members[1].data, "");
  EXPECT_EQ(members[2].data, "abc");
  std::string out;
  EXPECT_EQ(run("unzip -t " + quote(path), &out), 0) << out;
  EXPECT_EQ(run("zipinfo " + quote(path), &out), 0) << out;
  EXPECT_NE(out.find("drwxr-xr-x"), std::string::npos) << out;
  EXPECT_NE(out.find("-rw-r--r--"), std::string::npos) << out;
}

TEST(ZipWriter, NoMemberMeansNoWrite) {
  auto dir = testing::make_temp_dir();
  auto f = File::create(dir / "x.zip");
  ASSERT_TRUE(f);
  BufferedWriter out(*f, 8192);
  ZipWriter zip(out);
  // No member was started, so there is no entry these bytes could belong to and write itself must
  // return the error.
  auto r = zip.write("x", 1);
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace lk::upload
