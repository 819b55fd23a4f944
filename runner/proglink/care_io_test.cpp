/*
 * Runs the real storage and launcher against temporary folders, a made-up proc tree and a stub
 * program, so neither Bitwig nor the machine's own process list affects the results. The storage
 * tests build entries on disk and read them back through the class. The process test builds a
 * fresh tree per case and asks both the free function and the launcher. The launcher tests steer
 * the start through PATH, and because it is detached, the stub's output is polled for.
 */
#include "runner/proglink/care_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "runner/proglink/care_fixtures_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::read_file;
using lk::testing::write_file;
using testing::install_bitwig_stub;
using testing::set_mtime;
using testing::wait_for_file;

TEST(FileCareStorage, ListsValidNamesWithTimesAndRealFolders) {
  const fs::path dir = make_temp_dir();
  write_file(dir / "a.bwproject", "a");
  fs::create_directories(dir / "Song");
  fs::create_directory_symlink(dir / "Song", dir / "link-to-song");
  // The byte 0xff occurs in no valid UTF-8, so this entry must be left out: five are created and
  // four listed.
  write_file(dir / std::string("bad\xff.bwproject"), "x");
  write_file(dir / "old.bwproject", "o");
  // Times are set after the writes, since writing a file would set its time anew.
  set_mtime(dir / "a.bwproject", 1714521600);
  set_mtime(dir / "Song", 1714521601);
  // One day before the Unix epoch, which the listing must report as 0.
  set_mtime(dir / "old.bwproject", -86400);

  FileCareStorage storage;
  auto items = storage.list_dir(dir);
  // The listing comes in the system's order, so it is sorted before comparing by index. In byte
  // order the capital S of "Song" comes before "a.bwproject".
  std::sort(items.begin(), items.end(), [](const DirItem& x, const DirItem& y) { return x.name < y.name; });
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], (DirItem{"Song", 1714521601, true}));
  EXPECT_EQ(items[1], (DirItem{"a.bwproject", 1714521600, false}));
  // The link's own time was never set, so only its name and flag are compared.
  EXPECT_EQ(items[2].name, "link-to-song");
  EXPECT_FALSE(items[2].is_dir);
  EXPECT_EQ(items[3], (DirItem{"old.bwproject", 0, false}));
  EXPECT_TRUE(storage.list_dir(dir / "missing").empty());
  // A plain file cannot be opened as a folder and gives an empty list, just like a missing one.
  EXPECT_TRUE(storage.list_dir(dir / "a.bwproject").empty());
}

TEST(FileCareStorage, ExistsFollowsLinksAndRenameNeverReplaces) {
  const fs::path dir = make_temp_dir();
  FileCareStorage storage;
  write_file(dir / "p.bwproject", "p");
  write_file(dir / "q.bwproject", "q");
  fs::create_symlink(dir / "p.bwproject", dir / "good-link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_TRUE(storage.exists(dir / "p.bwproject"));
  EXPECT_TRUE(storage.exists(dir / "good-link"));
  EXPECT_FALSE(storage.exists(dir / "dangling"));
  EXPECT_FALSE(storage.exists(dir / "missing"));

  // The target exists, so the rename must fail with EEXIST and leave q as it was. The next rename,
  // to a free name, succeeds only if the refusal also left p in place.
  auto refused = storage.rename(dir / "p.bwproject", dir / "q.bwproject");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code(), EEXIST);
  EXPECT_EQ(read_file(dir / "q.bwproject"), "q");
  ASSERT_TRUE(storage.rename(dir / "p.bwproject", dir / "r.bwproject"));
  EXPECT_EQ(read_file(dir / "r.bwproject"), "p");
  EXPECT_FALSE(storage.folder_in_use(dir));
}

TEST(FileCareStorage, WriteCreatesParentsAndReplacesWhole) {
  // The "data" folder does not exist yet, so the first write has to create it.
  const fs::path target = make_temp_dir() / "data" / "bitwig.json";
  FileCareStorage storage;
  EXPECT_EQ(storage.read(target), std::nullopt);
  ASSERT_TRUE(storage.write(target, "first, and longer"));
  // Shorter than the first text, so a write over the old bytes would leave a tail behind.
  ASSERT_TRUE(storage.write(target, "second"));
  EXPECT_EQ(storage.read(target), "second");
  // No temporary file may remain beside the target after the two writes.
  for (const auto& e : fs::directory_iterator(target.parent_path())) EXPECT_EQ(e.path().filename(), "bitwig.json");
}

// A fixture /proc: one folder per pid with its comm and the Uid line of its status.
void add_process(const fs::path& root, int pid, const std::string& comm, unsigned real, unsigned effective) {
  write_file(root / std::to_string(pid) / "comm", comm + "\n");
  // The effective uid also fills the saved and file system fields, so only the first number can
  // differ. The case with real 1000 and effective 1001 thus fails if the real uid is read by
  // mistake.
  write_file(root / std::to_string(pid) / "status", "Name:\t" + comm + "\nUmask:\t0022\nUid:\t" + std::to_string(real) +
                                                        "\t" + std::to_string(effective) + "\t" +
                                                        std::to_string(effective) + "\t" + std::to_string(effective) +
                                                        "\nGid:\t0\t0\t0\t0\n");
}

TEST(BitwigRunning, FindsOnlyAListedProgramOfThisUid) {
  struct Case {
    const char* what;
    std::string comm;
    unsigned real;
    unsigned effective;
    bool running;
  };
  const Case cases[] = {
      {"listed name, this uid", "BitwigStudio", 1000, 1000, true},
      {"listed name, another uid", "BitwigStudio", 1001, 1001, false},
      {"listed name, only the real uid matches", "BitwigStudio", 1000, 1001, false},
      {"the launcher's name", "bitwig-studio", 1000, 1000, false},
      {"another program", "java", 1000, 1000, false},
  };
  for (const Case& c : cases) {
    const fs::path root = make_temp_dir("proc");
    add_process(root, 1, "systemd", 0, 0);
    write_file(root / "self" / "comm", "BitwigStudio\n");  // not a pid: never looked at
    write_file(root / "sys" / "kernel", "");
    add_process(root, 4242, c.comm, c.real, c.effective);
    // A numeric folder without a comm must be skipped, not end the search, whichever order the
    // entries come in.
    fs::create_directories(root / "4243");  // a process that went away while listed
    EXPECT_EQ(bitwig_running_in(root, 1000, kBitwigProcessNames), c.running) << c.what;
    EXPECT_EQ(SystemCareLauncher(root, 1000).bitwig_running(), c.running) << c.what;
  }
  // A proc root that cannot be opened means not running.
  EXPECT_FALSE(bitwig_running_in(make_temp_dir() / "missing", 1000, kBitwigProcessNames));
}

TEST(SystemCareLauncher, StartsBitwigStudioFromPathWithTheProjectFileAlone) {
  const fs::path dir = make_temp_dir();
  const fs::path out = dir / "args.txt";
  install_bitwig_stub(out);
  // The spaces matter: a path split at them would reach the stub as several arguments and change
  // the count it prints.
  const fs::path project = dir / "My Song" / "My Song.bwproject";
  write_file(project, "p");
  SystemCareLauncher launcher(make_temp_dir("proc"), ::geteuid());
  ASSERT_TRUE(launcher.open_project(project));
  // The stub prints the argument count first, so "1" followed by the path shows that nothing else
  // was passed.
  EXPECT_EQ(wait_for_file(out), "1\n" + project.string() + "\n");
}

// PATH holds one empty folder, so the program cannot be found and the failed start must come back
// as false.
TEST(SystemCareLauncher, NoBitwigOnPathIsFalse) {
  ::setenv("PATH", make_temp_dir("empty-bin").c_str(), 1);
  SystemCareLauncher launcher(make_temp_dir("proc"), ::geteuid());
  EXPECT_FALSE(launcher.open_project(make_temp_dir() / "x.bwproject"));
}

}  // namespace
}  // namespace lk::proglink
