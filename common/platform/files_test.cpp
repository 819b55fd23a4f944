/*
 * Runs the file helpers against real temporary folders and checks both the returned error and what
 * is left on disk. The atomic-write tests look at the target, its links, its mode and stray
 * temporary files, and use child processes for a lack of permission and for sudden death. The
 * rename tests run one set of cases through both implementations, so the two must agree on the
 * error code as well as on the outcome.
 */
#include "common/platform/files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "testing/hermetic.hpp"

namespace lk::platform {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::read_file;
using lk::testing::write_file;

// Matches by prefix, without the process id, so a temporary file left by another process would be
// found too.
std::vector<std::string> tmp_leftovers(const fs::path& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(name + ".tmp", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

TEST(WriteAtomically, CreatesMissingParentsAndTheFile) {
  fs::path target = make_temp_dir() / "a" / "b" / "runner.toml";
  ASSERT_TRUE(write_atomically(target, "x = 1\n"));
  EXPECT_EQ(read_file(target), "x = 1\n");
}

TEST(WriteAtomically, ReplacesAndLeavesNoTemporary) {
  fs::path dir = make_temp_dir();
  fs::path target = dir / "device.toml";
  write_file(target, "old contents that are longer");
  // The new text is shorter than the old, so writing in place without truncating would leave a
  // visible tail.
  ASSERT_TRUE(write_atomically(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_TRUE(tmp_leftovers(dir, "device.toml").empty());
  // Empty contents skip the write loop, yet the empty temporary file must still be renamed over
  // the target.
  ASSERT_TRUE(write_atomically(target, ""));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(WriteAtomically, TemporaryNameIsTargetTmpPid) {
  // A directory squatting on the final name makes the rename fail after the temporary file
  // was written, which shows its name and that it keeps the complete new contents.
  fs::path dir = make_temp_dir();
  fs::path target = dir / "runner.toml";
  fs::create_directories(target / "inner");
  auto r = write_atomically(target, "complete");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().os_code().has_value());
  // The write runs in this process, so its own pid completes the name.
  fs::path tmp = dir / ("runner.toml.tmp" + std::to_string(getpid()));
  EXPECT_EQ(read_file(tmp), "complete");
  EXPECT_TRUE(fs::is_directory(target / "inner"));
}

// fs::status follows links, so for a link this is the mode of the file it leads to.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// A link at the target is written through: the file it leads to (through relative and
// absolute links, in another folder) gets the new contents beside itself, with its own mode,
// and the links stay links.
TEST(WriteAtomically, WritesThroughLinksAndKeepsTheFilesMode) {
  const fs::path dir = make_temp_dir();
  const fs::path dotfiles = make_temp_dir("dotfiles");
  const fs::path real = dotfiles / "config";
  write_file(real, "old");
  // 0600 is tighter than what 0666 less a common umask such as 022 gives (0644), so a mode that
  // was not carried over shows up.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::create_symlink("config", dotfiles / "current");  // relative, read from its own folder
  fs::create_symlink(dotfiles / "current", dir / "config");
  ASSERT_TRUE(write_atomically(dir / "config", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "config"));
  EXPECT_TRUE(fs::is_symlink(dotfiles / "current"));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(mode_of(real), fs::perms::owner_read | fs::perms::owner_write);
  // Both folders are searched: the temporary file belongs beside the real file, and neither place
  // may keep one.
  EXPECT_TRUE(tmp_leftovers(dir, "config").empty());
  EXPECT_TRUE(tmp_leftovers(dotfiles, "config").empty());

  // A plain file keeps its mode too; a given mode is what a new file gets.
  const fs::path plain = dir / "plain";
  write_file(plain, "old");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  ASSERT_TRUE(write_atomically(plain, "new"));
  EXPECT_EQ(mode_of(plain), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // "copy" does not exist yet, so there is no old mode to take over and the argument alone
  // decides.
  ASSERT_TRUE(write_atomically(dir / "copy", "x", fs::perms::owner_read | fs::perms::owner_write));
  EXPECT_EQ(mode_of(dir / "copy"), fs::perms::owner_read | fs::perms::owner_write);

  // A link to nothing yet: the file it names is made, and the link stays.
  fs::create_symlink(dotfiles / "later" / "file", dir / "dangling");
  // The folder "later" is missing as well; it is created because the parent is taken from the
  // resolved path, not from the link.
  ASSERT_TRUE(write_atomically(dir / "dangling", "made"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(read_file(dotfiles / "later" / "file"), "made");

  // Links in a circle: ELOOP, and nothing is written.
  fs::create_symlink(dir / "b", dir / "a");
  fs::create_symlink(dir / "a", dir / "b");
  // Resolving goes a, b, a and so on for 41 passes (hops 0 to 40), then gives up before a
  // temporary file is opened.
  auto r = write_atomically(dir / "a", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ELOOP);
  EXPECT_TRUE(fs::is_symlink(dir / "a"));
  EXPECT_TRUE(tmp_leftovers(dir, "a").empty());
  EXPECT_TRUE(tmp_leftovers(dir, "b").empty());
}

TEST(WriteAtomically, NoParentFails) {
  // The two inputs hit different halves of the check: "" has an empty parent, while "/" has a
  // parent but no file name.
  EXPECT_EQ(write_atomically("", "x").error().to_string(), "no parent dir");
  EXPECT_EQ(write_atomically("/", "x").error().to_string(), "no parent dir");
}

TEST(WriteAtomically, ReadOnlyFolderFailsAtOpenAndKeepsOldTarget) {
  fs::path dir = make_temp_dir();
  fs::path target = dir / "runner.toml";
  write_file(target, "old");
  // The child runs as an unprivileged user, who must be able to reach and own the folder.
  fs::permissions(lk::testing::sandbox().root, fs::perms::all, fs::perm_options::replace);
  ASSERT_EQ(chown(dir.c_str(), lk::testing::unprivileged_uid(), lk::testing::unprivileged_gid()), 0);
  ASSERT_EQ(chown(target.c_str(), lk::testing::unprivileged_uid(), lk::testing::unprivileged_gid()), 0);
  // The mode goes on last. Creating the temporary file needs write permission on the folder, so
  // the open fails although the user owns the target.
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  // The lambda reports by number: 0 for the expected EACCES, 1 when the write succeeded, 2 for
  // another error.
  int rc = lk::testing::run_unprivileged([&] {
    auto r = write_atomically(target, "new");
    if (r) return 1;
    return r.error().os_code() == EACCES ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_TRUE(tmp_leftovers(dir, "runner.toml").empty());
}

TEST(WriteAtomically, KilledWriterNeverLeavesPartialOrMissingTarget) {
  fs::path dir = make_temp_dir();
  fs::path target = dir / "runner.toml";
  // The two contents differ in letter and in length, so a truncated or mixed file equals neither.
  const std::string a(200000, 'a'), b(150000, 'b');
  write_file(target, a);
  // The fixed seed repeats the same delays on each run, though where the kill lands still depends
  // on scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child loops until it is killed, so it never runs on into the rest of the test. It
      // starts with b, which differs from the initial a.
      for (int i = 0;; ++i) (void)write_atomically(target, (i % 2) ? a : b);
    }
    usleep(std::uniform_int_distribution<int>(0, 3000)(rng));
    kill(pid, SIGKILL);
    int status;
    // Waiting for the child makes sure that no write is still under way when the target is read.
    waitpid(pid, &status, 0);
    std::string now = read_file(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": target has " << now.size() << " bytes";
  }
}

TEST(ReadFile, MissingIsNotFoundAndInvalidUtf8IsRefused) {
  fs::path dir = make_temp_dir();
  // The qualifier is needed: the using-declaration above makes a plain read_file mean the test
  // helper, not the function under test.
  auto missing = platform::read_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  // The byte 0xff cannot occur in well-formed UTF-8.
  write_file(dir / "bad", "a = \"\xff\"");
  EXPECT_EQ(read_utf8_file(dir / "bad").error().to_string(), "stream did not contain valid UTF-8");
  write_file(dir / "good", "ok");
  EXPECT_EQ(*read_utf8_file(dir / "good"), "ok");
}

TEST(RemoveFile, MissingIsFineOtherFailuresNamePath) {
  fs::path dir = make_temp_dir();
  EXPECT_TRUE(remove_file_if_present(dir / "device.toml"));
  // unlink refuses a folder with an error other than ENOENT, which is the case that must be
  // reported.
  fs::create_directories(dir / "device.key" / "x");
  auto r = remove_file_if_present(dir / "device.key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "removing " + (dir / "device.key").string());
}

TEST(CreatePrivateDirAll, NewFoldersAre0700AndExistingOnesUntouched) {
  fs::path base = make_temp_dir();
  ::chmod(base.c_str(), 0755);
  fs::path deep = base / "a" / "b";
  ASSERT_TRUE(create_private_dir_all(deep));
  struct stat st {};
  // The parent made on the way is checked as well as the last folder, since both must be private.
  for (const fs::path& p : {base / "a", deep}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(create_private_dir_all(deep));

  write_file(base / "file", "x");
  // mkdir on "file" fails because it exists, and the stat that follows shows it is no folder, so
  // the walk stops there with ENOTDIR.
  auto r = create_private_dir_all(base / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ENOTDIR);
}

// Both ways of renaming without replacing: the kernel's flag and the fallback used where a
// file system refuses it.
TEST(RenameNoReplace, NeverReplacesAnythingAtTheTarget) {
  using Fn = Result<> (*)(const fs::path&, const fs::path&);
  for (Fn rename : {Fn(&rename_no_replace), Fn(&rename_no_replace_fallback)}) {
    // Each implementation gets a fresh folder, because the successful renames at the end move the
    // sources away.
    const fs::path dir = make_temp_dir();
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");
    fs::create_directories(dir / "d" / "inner");
    fs::create_directories(dir / "empty");
    // A dangling link still occupies its name. A check that followed the link would find nothing
    // there and miss it.
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    struct Case {
      const char* from;
      const char* to;
    };
    // The pair "d" to "empty" matters most: a plain rename(2) would replace an empty folder
    // without an error.
    for (Case c : {Case{"a", "b"}, Case{"a", "dangling"}, Case{"a", "empty"}, Case{"d", "b"}, Case{"d", "empty"},
                   Case{"d", "dangling"}}) {
      auto r = rename(dir / c.from, dir / c.to);
      ASSERT_FALSE(r) << c.from << " -> " << c.to;
      EXPECT_EQ(r.error().os_code(), EEXIST) << c.from << " -> " << c.to << ": " << r.error().to_string();
    }
    // A refused rename must leave both the source and whatever holds the target name as they were.
    EXPECT_EQ(read_file(dir / "a"), "a");
    EXPECT_EQ(read_file(dir / "b"), "b");
    EXPECT_TRUE(fs::is_directory(dir / "d" / "inner"));
    EXPECT_TRUE(fs::is_directory(dir / "empty"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));

    ASSERT_TRUE(rename(dir / "a", dir / "a2"));
    ASSERT_TRUE(rename(dir / "d", dir / "d2"));
    EXPECT_EQ(read_file(dir / "a2"), "a");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_TRUE(fs::is_directory(dir / "d2" / "inner"));
    EXPECT_FALSE(fs::exists(dir / "d"));
    EXPECT_TRUE(rename(dir / "missing", dir / "x").error().is_not_found());
  }
}

}  // namespace
}  // namespace lk::platform
