#include "runner/daemon/dawproject.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "runner/daemon/settling.hpp"
#include "runner/pack/pack_fixtures_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::daemon {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::write_file;

// Which entries of a watched folder are candidates, by the watcher's test and by a listing.
TEST(DawprojectCandidate, NamesKindsAndPlaces) {
  const fs::path dir = make_temp_dir("cand");
  const fs::path watched = dir / "Practice";
  fs::create_directories(watched / "sub");
  write_file(watched / "a.dawproject", "x");
  write_file(watched / "B.DAWPROJECT", "x");
  write_file(watched / "c.DawProject", "x");
  write_file(watched / "two.dots.dawproject", "x");
  write_file(watched / ".dawproject", "x");
  write_file(watched / "a.dawproject.tmp", "x");
  write_file(watched / "plain", "x");
  write_file(watched / "sub" / "deep.dawproject", "x");
  fs::create_directories(watched / "folder.dawproject");
  fs::create_symlink(watched / "a.dawproject", watched / "link.dawproject");
  fs::create_symlink(dir / "missing", watched / "dangling.dawproject");
  ASSERT_EQ(::mkfifo((watched / "fifo.dawproject").c_str(), 0600), 0);
  write_file(dir / "elsewhere.dawproject", "x");

  struct Case {
    fs::path path;
    bool candidate;
  } cases[] = {
      {watched / "a.dawproject", true},
      {watched / "B.DAWPROJECT", true},
      {watched / "c.DawProject", true},
      {watched / "two.dots.dawproject", true},
      {watched / ".dawproject", false},         // a dot file has no extension
      {watched / "a.dawproject.tmp", false},
      {watched / "plain", false},
      {watched / "sub" / "deep.dawproject", false},  // not directly in the folder
      {watched / "folder.dawproject", false},        // a directory
      {watched / "link.dawproject", false},          // a link, even to an export
      {watched / "dangling.dawproject", false},
      {watched / "fifo.dawproject", false},
      {watched / "gone.dawproject", false},
      {dir / "elsewhere.dawproject", false},
      {watched / "..", false},
      {watched / "sub" / ".." / "a.dawproject", true},  // the parent resolves to the folder
  };
  for (const auto& c : cases) EXPECT_EQ(is_dawproject_candidate(watched, c.path), c.candidate) << c.path;

  std::set<fs::path> pending;
  EXPECT_TRUE(scan_watch_folder(watched, pending));
  EXPECT_EQ(pending, (std::set<fs::path>{watched / "a.dawproject", watched / "B.DAWPROJECT", watched / "c.DawProject",
                                         watched / "two.dots.dawproject"}));

  // A folder that cannot be listed adds nothing and says why.
  auto nowhere = scan_watch_folder(dir / "nowhere", pending);
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().is_not_found()) << nowhere.error().to_string();
  auto not_folder = scan_watch_folder(watched / "a.dawproject", pending);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().os_code(), ENOTDIR);
  EXPECT_EQ(pending.size(), 4u);
}

// A folder watched through a link (or reported through one) still finds its files: both
// sides are compared in their canonical form.
TEST(DawprojectCandidate, FolderGivenThroughALink) {
  const fs::path dir = make_temp_dir("link");
  const fs::path real = dir / "real";
  fs::create_directories(real);
  write_file(real / "take.dawproject", "x");
  fs::create_directory_symlink(real, dir / "alias");

  EXPECT_TRUE(is_dawproject_candidate(dir / "alias", real / "take.dawproject"));
  EXPECT_TRUE(is_dawproject_candidate(real, dir / "alias" / "take.dawproject"));
  std::set<fs::path> pending;
  EXPECT_TRUE(scan_watch_folder(dir / "alias", pending));
  EXPECT_EQ(pending, (std::set<fs::path>{dir / "alias" / "take.dawproject"}));
}

std::string zip_bytes(const std::vector<upload::test::ZipMember>& members) {
  const fs::path p = make_temp_dir("z") / "a.zip";
  upload::test::write_zip(p, members);
  return lk::testing::read_file(p);
}

TEST(DawprojectZip, CompleteExportsAndTheRest) {
  const fs::path dir = make_temp_dir("zip");
  const std::string good = zip_bytes({{"project.xml", "<Project/>"}, {"audio/a.wav", "RIFF"}});

  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: passes
  } cases[] = {
      {"good", good, ""},
      {"project-last", zip_bytes({{"metadata.xml", "m"}, {"project.xml", "p"}}), ""},
      {"capital", zip_bytes({{"Project.xml", "p"}}), "zip has no project.xml"},
      {"nested", zip_bytes({{"sub/project.xml", "p"}}), "zip has no project.xml"},
      {"empty-zip", zip_bytes({}), "zip has no project.xml"},
      {"truncated", good.substr(0, good.size() / 2), "not a readable zip: "},
      {"empty-file", "", "not a readable zip: "},
      {"text", "not a zip at all, just words", "not a readable zip: "},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / (c.name + ".dawproject");
    write_file(p, c.bytes);
    auto r = check_dawproject_zip(p);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << c.name << ": " << r.error().to_string();
      if (c.error.ends_with(": ")) {
        EXPECT_GT(r.error().to_string().size(), c.error.size()) << "the reader's text";
      }
    }
  }

  // Not a regular file: a directory, a link (even to a good export), a FIFO (without waiting
  // for a writer).
  write_file(dir / "ok.dawproject", good);
  fs::create_symlink(dir / "ok.dawproject", dir / "link.dawproject");
  fs::create_directories(dir / "folder.dawproject");
  ASSERT_EQ(::mkfifo((dir / "fifo.dawproject").c_str(), 0600), 0);
  for (const char* name : {"link.dawproject", "folder.dawproject", "fifo.dawproject"}) {
    auto r = check_dawproject_zip(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(), "not a regular file") << name;
  }
  auto gone = check_dawproject_zip(dir / "gone.dawproject");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_not_found()) << gone.error().to_string();
}

using upload::test::CraftedHeader;
using upload::test::CraftedMember;
using upload::test::craft_zip;
using upload::test::crc_of;
using upload::test::zip_central_header;
using upload::test::zip_local_header;

std::uint32_t size32(const std::string& s) { return static_cast<std::uint32_t>(s.size()); }

// The published "non-recursive zip bomb" shape, small: a.wav's deflated data begins with a
// stored block that quotes b.wav's local header and goes on with b.wav's own data, so both
// entries unpack the same kernel (the published archives chain thousands of entries so).
std::string overlapping_export() {
  const std::string zeros(1 << 20, '\0');
  const std::string kernel = upload::test::deflate_raw(zeros);
  const CraftedHeader b{"b.wav", 8, 0, crc_of(zeros), size32(kernel), size32(zeros)};
  const std::string b_header = zip_local_header(b);
  const auto n = static_cast<std::uint16_t>(b_header.size());
  const std::string quote{'\0', static_cast<char>(n & 0xff), static_cast<char>(n >> 8),
                          static_cast<char>(~n & 0xff), static_cast<char>((~n >> 8) & 0xff)};
  const std::string a_packed = quote + b_header + kernel;
  const std::string a_content = b_header + zeros;
  const CraftedHeader a{"a.wav", 8, 0, crc_of(a_content), size32(a_packed), size32(a_content)};
  const std::string xml = "<Project/>";
  const CraftedHeader p{"project.xml", 0, 0, crc_of(xml), size32(xml), size32(xml)};
  const std::string a_header = zip_local_header(a);
  std::string out = a_header + a_packed;
  const auto p_at = size32(out);
  out += zip_local_header(p) + xml;
  const std::string central = zip_central_header(a, 0) + zip_central_header(b, size32(a_header) + 5) +
                              zip_central_header(p, p_at);
  return out + central + upload::test::zip_end_record(3, central.size(), out.size());
}

// What each entry is packed with, where its data lies and what it claims decides: exports
// written with data descriptors (Java's zip writer) are complete; another method, entries
// sharing data and data outside the entries are refused before a byte of data is unpacked;
// an entry must end exactly at its stated size.
TEST(DawprojectZip, EntriesAreCheckedForWhatReadingThemWouldCost) {
  const fs::path dir = make_temp_dir("shapes");
  const std::string xml = "<Project/>";
  const std::string audio(50'000, 'a');
  const std::uint32_t packed = size32(upload::test::deflate_raw(audio));
  auto java = [&](bool signature, bool wide) {
    return craft_zip({{.name = "project.xml", .data = xml, .method = 8, .descriptor = true,
                       .descriptor_signature = signature, .wide_descriptor = wide},
                      {.name = "audio/a.wav", .data = audio, .method = 8, .descriptor = true,
                       .descriptor_signature = signature, .wide_descriptor = wide}});
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: complete
    bool at_once;       // refused before any block of data is read
  } cases[] = {
      {"descriptors", java(true, false), "", false},
      {"descriptors-without-signature", java(false, false), "", false},
      {"descriptors-with-64-bit-sizes", java(true, true), "", false},
      {"bzip2", craft_zip({{"project.xml", xml}, {"audio/zeros.wav", "BZh91AY&SY any bytes at all", 12}}),
       "not a complete zip: audio/zeros.wav: compression method 12 is not supported", true},
      {"overlapping", overlapping_export(), "not a complete zip: b.wav: its data overlaps that of a.wav", true},
      {"past-the-entries", craft_zip({{"project.xml", xml}, {.name = "audio/cut.wav", .data = audio, .method = 8,
                                                             .stated_packed_size = 1'000'000}}),
       "not a complete zip: audio/cut.wav: its data lies outside the file", true},
      {"into-the-directory", craft_zip({{"project.xml", xml}, {.name = "audio/cut.wav", .data = audio, .method = 8,
                                                               .stated_packed_size = packed + 10}}),
       "not a complete zip: audio/cut.wav: its data runs into the central directory", true},
      {"shorter-than-stated", craft_zip({{"project.xml", xml}, {.name = "audio/a.wav", .data = audio, .method = 8,
                                                                .stated_size = 50'100}}),
       "not a complete zip: audio/a.wav: it ends after 50000 of its stated 50100 bytes", false},
      {"longer-than-stated", craft_zip({{"project.xml", xml}, {.name = "audio/a.wav", .data = audio, .method = 8,
                                                               .stated_size = 49'999}}),
       "not a complete zip: audio/a.wav: it holds more than its stated 49999 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / (c.name + ".dawproject");
    write_file(p, c.bytes);
    int blocks = 0;
    const ExportCheck check = check_dawproject_export(p, [&] { return ++blocks, false; });
    EXPECT_EQ(check.result ? std::string() : check.result.error().to_string(), c.error);
    EXPECT_EQ(blocks == 0, c.at_once) << blocks << " blocks read";
    EXPECT_FALSE(check.stopped);
  }
}

// A stop ends a check at its next block, and `check_exports` gives only the answers before it.
TEST(DawprojectZip, AStopEndsACheckAtItsNextBlock) {
  const fs::path dir = make_temp_dir("stop");
  const fs::path small = dir / "small.dawproject", large = dir / "large.dawproject";
  write_file(small, upload::test::deflated_export(1000));
  write_file(large, upload::test::deflated_export(8 << 20));

  int blocks = 0;
  ASSERT_TRUE(check_dawproject_export(large, [&] { return ++blocks, false; }).result);
  ASSERT_GT(blocks, 20) << "the whole export, read to its end";

  int asked = 0;
  const ExportCheck stopped = check_dawproject_export(large, [&] { return ++asked == 3; });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(asked, 3);

  struct stat st;
  ASSERT_EQ(::stat(large.c_str(), &st), 0);
  const FileVersion version = file_version(st);
  asked = 0;
  const std::vector<ExportCheck> answers =
      check_exports({{small, version}, {large, version}, {small, version}}, [&] { return ++asked == 5; });
  ASSERT_EQ(answers.size(), 1u) << "the answers before the stopped check";
  EXPECT_TRUE(answers[0].result);
  EXPECT_EQ(asked, 5);
}

// Two complete exports of the same size and layout: the second is what a music program writes
// over the first, in place.
struct TwoTakes {
  std::string old_take = zip_bytes({{"project.xml", "<Project take=\"1\"/>"}, {"audio/drums.wav", std::string(6000, 'o')},
                                    {"audio/bass.wav", std::string(6000, 'p')}});
  std::string new_take = zip_bytes({{"project.xml", "<Project take=\"2\"/>"}, {"audio/drums.wav", std::string(6000, 'n')},
                                    {"audio/bass.wav", std::string(6000, 'm')}});
  // The rewrite paused half way: new first half, old second half with the old directory.
  std::string torn() const { return new_take.substr(0, new_take.size() / 2) + old_take.substr(new_take.size() / 2); }
};

// The whole archive is read: a file whose directory is fine but whose data or local headers
// are not is not a complete export.
TEST(DawprojectZip, AnArchiveTornInPlaceOrDamagedInsideIsNotComplete) {
  const fs::path dir = make_temp_dir("torn");
  const TwoTakes takes;
  ASSERT_EQ(takes.old_take.size(), takes.new_take.size());
  std::string flipped = takes.new_take;  // one byte of the drums changed, headers untouched
  const auto at = flipped.find(std::string(100, 'n'));
  ASSERT_NE(at, std::string::npos);
  flipped[at + 50] = 'x';
  std::string short_entry = takes.new_take;  // the bass's data cut, the directory kept
  const auto bass = short_entry.find(std::string(6000, 'm'));
  ASSERT_NE(bass, std::string::npos);
  short_entry.erase(bass + 3000, 3000);

  struct Case {
    std::string name;
    std::string bytes;
    bool complete;
  } cases[] = {
      {"old", takes.old_take, true},
      {"new", takes.new_take, true},
      {"torn", takes.torn(), false},
      {"flipped", flipped, false},
      {"short-entry", short_entry, false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / (c.name + ".dawproject");
    write_file(p, c.bytes);
    const ExportCheck check = check_dawproject_export(p);
    EXPECT_EQ(static_cast<bool>(check.result), c.complete)
        << c.name << ": " << (check.result ? std::string("passed") : check.result.error().to_string());
    if (!c.complete && !check.result) {
      const std::string text = check.result.error().to_string();
      EXPECT_TRUE(text.starts_with("not a complete zip: ") || text.starts_with("not a readable zip: ")) << text;
    }
    EXPECT_FALSE(check.changed) << c.name;
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(check.version, file_version(st)) << c.name;
  }
  // The data damage is found by reading, and the message names the entry.
  auto r = check_dawproject_zip(dir / "flipped.dawproject");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("not a complete zip: audio/drums.wav: ")) << r.error().to_string();
}

#ifdef LK_SAMPLE_EXPORT
// The sample export (deflated, as music programs write them) is complete.
TEST(DawprojectZip, TheSampleExportIsComplete) {
  auto r = check_dawproject_zip(LK_SAMPLE_EXPORT);
  EXPECT_TRUE(r) << r.error().to_string();
}
#endif

}  // namespace
}  // namespace lk::daemon
