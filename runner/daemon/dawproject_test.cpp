#include "runner/daemon/dawproject.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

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
