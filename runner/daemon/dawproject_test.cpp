#include "runner/daemon/dawproject.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  scan_watch_folder(watched, pending);
  EXPECT_EQ(pending, (std::set<fs::path>{watched / "a.dawproject", watched / "B.DAWPROJECT", watched / "c.DawProject",
                                         watched / "two.dots.dawproject"}));

  // A folder that cannot be listed adds nothing and is no error.
  scan_watch_folder(dir / "nowhere", pending);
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
  scan_watch_folder(dir / "alias", pending);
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

}  // namespace
}  // namespace lk::daemon
