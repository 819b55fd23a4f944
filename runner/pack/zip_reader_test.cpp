/*
 * Tests the reader from two sides: archives made by ZipWriter must come back member for member,
 * and a small archive with altered end-record bytes must be refused with the exact reason.
 * write_archive and read_archive form the round trip through a file, while the refusals run on a
 * ZipMemorySource.
 */
#include "runner/pack/zip_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/pack/file_io.hpp"
#include "runner/pack/pack_fixtures_testing.hpp"
#include "runner/pack/zip_writer.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

namespace fs = std::filesystem;

struct Member {
  std::string name;
  std::string data;
  // Passed to start_member to ask for ZIP64 size fields. read_archive leaves it false, so the
  // round trip compares name and data alone.
  bool large = false;
};

// A failed ASSERT leaves this helper but not the calling test, which goes on to read the file.
void write_archive(const fs::path& path, const std::vector<Member>& members) {
  auto file = File::create(path);
  ASSERT_TRUE(file);
  BufferedWriter out(*file, 1 << 16);
  ZipWriter zip(out);
  for (const Member& m : members) {
    ASSERT_TRUE(zip.start_member(m.name, m.large));
    ASSERT_TRUE(zip.write(m.data.data(), m.data.size()));
  }
  // finish() writes the directory through `out`, so the flush has to come after it.
  ASSERT_TRUE(zip.finish());
  ASSERT_TRUE(out.flush());
}

// Every entry of an archive, located and read whole through a file source.
std::vector<Member> read_archive(const fs::path& path) {
  auto file = File::open_read(path);
  EXPECT_TRUE(file);
  const ZipFileSource source(file->fd(), fs::file_size(path));
  auto directory = read_zip_directory(source);
  EXPECT_TRUE(directory) << directory.error().to_string();
  // EXPECT_TRUE records a failure without stopping, so this return guards the dereferences below.
  if (!directory) return {};
  std::vector<Member> out;
  ZipEntryReader reader(source);
  for (ZipEntry& e : directory->entries) {
    auto located = locate_zip_entry(source, *directory, e);
    EXPECT_TRUE(located) << e.name << ": " << located.error().to_string();
    Member m{e.name, {}};
    // Content arrives in blocks, hence the append.
    auto read = reader.read(e, [&](std::span<const unsigned char> b) { m.data.append(b.begin(), b.end()); });
    EXPECT_TRUE(read && *read == ZipRead::Whole) << e.name;
    out.push_back(std::move(m));
  }
  // Stands after the loop because the check needs the `end` that locating gives each entry.
  EXPECT_EQ(find_zip_overlap(directory->entries), std::nullopt);
  return out;
}

// The packs' own archives read back whole: plain members, members with ZIP64 fields, and so
// many entries that the ZIP64 end record stands before the end record.
TEST(ZipReader, ReadsBackWhatThePacksWrite) {
  const fs::path dir = lk::testing::make_temp_dir("zipread");
  std::vector<Member> many;
  // 65,600 members exceed the 16-bit count but stay below kZipMaxEntries. Every thousandth, 66 in
  // total, holds one byte, so the entries do not all look alike.
  for (int i = 0; i < 65'600; ++i) many.push_back({"t" + std::to_string(i), i % 1000 == 0 ? "x" : ""});
  // The 3,000,000-byte member spans three 1 MiB input blocks, the last of 902,848 bytes, while the
  // 300,000-byte one fits in a single block.
  const struct {
    const char* name;
    std::vector<Member> members;
  } cases[] = {
      {"plain", {{"project.xml", "<Project/>"}, {"audio/a.wav", std::string(300'000, 'a')}, {"empty", ""}}},
      {"zip64-fields", {{"project.xml", "<Project/>"}, {"audio/a.wav", std::string(3'000'000, 'b'), true}}},
      {"zip64-end-record", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / (std::string(c.name) + ".zip");
    write_archive(p, c.members);
    const std::vector<Member> got = read_archive(p);
    // Must stop the test on a mismatch, since the loop indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.members.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.members[i].name);
      EXPECT_EQ(got[i].data, c.members[i].data) << got[i].name;
    }
  }
}

// What is wrong with a directory that cannot be read.
TEST(ZipReader, DirectoriesThatCannotBeRead) {
  const std::string good = test::craft_zip({{"project.xml", "<Project/>"}});
  // `at` is an offset within the end record, taken to be the last 22 bytes, which holds for an
  // archive without a comment. Replacing bytes one for one keeps the length.
  auto end_with = [&](std::size_t at, std::string bytes) {
    std::string out = good;
    out.replace(out.size() - 22 + at, bytes.size(), bytes);
    return out;
  };
  // The patched offsets are 4 for the disk number, 8 for the two entry counts and 16 for the
  // directory's offset, where 00 10 00 00 reads as 4096. Two claimed entries would need at least
  // 92 bytes. The explicit string lengths keep the zero bytes.
  const struct {
    const char* name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"empty", "", "no ZIP end record (not a zip archive, or cut short)"},
      {"words", "not a zip at all, just words", "no ZIP end record (not a zip archive, or cut short)"},
      {"end record cut", good.substr(0, good.size() - 1), "no ZIP end record (not a zip archive, or cut short)"},
      {"directory past the end", end_with(16, std::string("\x00\x10\x00\x00", 4)),
       "its central directory lies outside the file"},
      {"directory too short for its entries", end_with(8, std::string("\x02\x00\x02\x00", 4)),
       "its central directory is damaged"},
      {"another disk", end_with(4, std::string("\x01\x00", 2)), "it spans several disks"},
      {"full count without ZIP64", end_with(8, std::string("\xff\xff\xff\xff", 4)),
       "its ZIP64 end record is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ZipMemorySource source(
        std::span(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()));
    auto directory = read_zip_directory(source);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().to_string(), c.reason);
  }
}

}  // namespace
}  // namespace lk::upload
