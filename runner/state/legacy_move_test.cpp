/*
 * Runs the folder move on trees built in temporary folders, then checks what both sides hold: file
 * contents, the reported pairs, the marker and the permission bits. Two tests go through the
 * start-up step and its notes; the others call migrate_old_folders or copy_tree directly, mostly
 * on a Trees value. Without a rename function the real rename runs first; passing refuse_rename
 * makes that step fail, so the copy path has to do the work. The read-only test needs an ordinary
 * user, as permission bits do not hold root back.
 */
#include "runner/state/legacy_move.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/hermetic.hpp"

namespace lk::state {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::read_file;
using lk::testing::sandbox;
using lk::testing::write_file;

// lstat looks at the entry itself, so a link would not be mistaken for its target. The mask drops
// the file type: a regular file with st_mode 0100600 gives 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Only the marker is left in a moved-away folder.
void expect_marker_only(const fs::path& old_folder, const fs::path& new_folder) {
  std::vector<std::string> names;
  // The whole list of names is compared, so both a file left behind and a missing marker fail.
  // With one expected name the unspecified order of directory_iterator does not matter.
  for (const auto& e : fs::directory_iterator(old_folder)) names.push_back(e.path().filename().native());
  EXPECT_EQ(names, std::vector<std::string>{"MOVED-TO-LARKSPIRE.txt"}) << old_folder;
  EXPECT_EQ(read_file(old_folder / "MOVED-TO-LARKSPIRE.txt"),
            "Larkspire runner: these files moved to " + new_folder.native() +
                " when the program was renamed.\nThis folder is no longer used and can be deleted.\n");
}

// EXDEV is the error rename gives between two file systems, the ordinary reason for a move to fall
// back to copying.
Result<> refuse_rename(const fs::path&, const fs::path&) { return fail_os(EXDEV); }

// Old folders under root/o, new ones under root/n.
struct Trees {
  // root must stay the first member: the initializers below read it, and members are initialized
  // in the order they are declared. Only paths are set for the four folders, so each test decides
  // which of them exist.
  fs::path root = make_temp_dir("pairs");
  RunnerDirs old_dirs{root / "o/config", root / "o/data"};
  RunnerDirs new_dirs{root / "n/config", root / "n/data"};
};

TEST(MoveFormerFolders, OldConfigAndDataMoveOnceWithNotes) {
  const auto old_dirs = dirs_for_name("wrenfold").value();
  const auto now = dirs_for_name("larkspire").value();
  write_file(old_dirs.config / "runner.toml", "daw = \"ardour\"\n");
  // Control bytes instead of text, so that a move which altered content that is not text would
  // fail the comparison below.
  write_file(old_dirs.config / "device.key", std::string(32, '\x07'));
  write_file(old_dirs.data / "state.db", "db");
  // A file one level down shows that subfolders come along, not just the top level.
  write_file(old_dirs.data / "tmp/part.zip", "zip");

  // The whole list is compared, so the config line has to come before the data line. Both lines
  // say "settings", the one for the data folder too.
  EXPECT_EQ(move_former_folders(now),
            (std::vector<std::string>{
                "Moved your Larkspire runner settings from " + old_dirs.config.native() + " to " + now.config.native() + ".",
                "Moved your Larkspire runner settings from " + old_dirs.data.native() + " to " + now.data.native() + ".",
            }));
  EXPECT_EQ(read_file(now.config / "runner.toml"), "daw = \"ardour\"\n");
  EXPECT_EQ(read_file(now.config / "device.key"), std::string(32, '\x07'));
  EXPECT_EQ(read_file(now.data / "state.db"), "db");
  EXPECT_EQ(read_file(now.data / "tmp/part.zip"), "zip");
  expect_marker_only(old_dirs.config, now.config);
  expect_marker_only(old_dirs.data, now.data);

  EXPECT_TRUE(move_former_folders(now).empty());  // the second start says nothing
}

TEST(MoveFormerFolders, NothingToMoveSaysNothing) {
  const auto now = dirs_for_name("larkspire").value();
  EXPECT_TRUE(move_former_folders(now).empty());
  // Now the current folder holds something, but with no old folder to move this must not bring up
  // the not-moved note.
  write_file(now.config / "runner.toml", "");
  EXPECT_TRUE(move_former_folders(now).empty());
}

TEST(MigrateOldFolders, PairCases) {
  // One row of the table. A path ending in a slash becomes an empty folder, any other a file
  // holding "x": "n/config/" is an empty new folder, while "o/config" puts a file where the old
  // folder would be. The marker row makes the marker a folder, so its name alone must be enough
  // for the pair to be skipped.
  struct Case {
    const char* name;
    std::vector<const char*> files;  // relative to the case's root: o = old, n = new
    std::vector<const char*> moved;  // "config" / "data"
    std::vector<const char*> not_moved;
  } cases[] = {
      {"new config already holds runner.toml", {"o/config/runner.toml", "n/config/runner.toml"}, {}, {"config"}},
      {"new data in use, new config missing",
       {"o/config/runner.toml", "o/data/state.db", "n/data/state.db"},
       {"config"},
       {"data"}},
      {"empty new folders make way", {"o/config/runner.toml", "o/data/state.db", "n/config/", "n/data/"}, {"config", "data"}, {}},
      {"a hidden file counts as content", {"o/config/runner.toml", "n/config/.x"}, {}, {"config"}},
      {"old folder already carries the marker",
       {"o/config/MOVED-TO-LARKSPIRE.txt/", "o/config/runner.toml", "o/data/state.db"},
       {"data"},
       {}},
      {"old folder is a file", {"o/config", "o/data/state.db"}, {"data"}, {}},
  };
  for (const auto& c : cases) {
    // A new tree for each row, so that no row sees folders or markers of the one before.
    const Trees t;
    // The names bind to the members of Trees in declaration order, so adding or reordering members
    // there affects each test that unpacks it this way.
    const auto& [root, old_dirs, new_dirs] = t;
    for (std::string f : c.files) {
      if (f.ends_with('/')) fs::create_directories(root / f);
      else write_file(root / f, "x");
    }
    auto pair = [&](std::string_view which) {
      return which == "config" ? FolderPair{old_dirs.config, new_dirs.config} : FolderPair{old_dirs.data, new_dirs.data};
    };
    auto r = migrate_old_folders(old_dirs, new_dirs);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    std::vector<FolderPair> moved, not_moved;
    for (auto w : c.moved) moved.push_back(pair(w));
    for (auto w : c.not_moved) not_moved.push_back(pair(w));
    // Vectors compare in order: when both pairs move, config has to be listed before data.
    EXPECT_EQ(r->moved, moved) << c.name;
    EXPECT_EQ(r->not_moved, not_moved) << c.name;
    for (const auto& p : moved) expect_marker_only(p.old_folder, p.new_folder);
    for (const auto& p : not_moved) {
      // A marker on a pair that did not move would make later starts skip it, and the user would
      // no longer be told about the old settings.
      EXPECT_FALSE(fs::exists(p.old_folder / kMovedMarkerName)) << c.name;
      EXPECT_TRUE(fs::exists(p.new_folder)) << c.name;
    }
  }
}

TEST(MigrateOldFolders, NotMovedNoteNamesOldAndNewFolderEveryTime) {
  const Trees t;
  const auto& [root, old_dirs, new_dirs] = t;
  // Only the config folders get files. The data pair has no old folder, so it must add no second
  // line to the expected note.
  write_file(old_dirs.config / "runner.toml", "old");
  write_file(new_dirs.config / "runner.toml", "new");
  const std::vector<std::string> note{"Note: " + old_dirs.config.native() + " still holds old settings, but " +
                                      new_dirs.config.native() + " already exists, so nothing was moved."};
  EXPECT_EQ(folder_move_notes(migrate_old_folders(old_dirs, new_dirs)), note);
  // The second run must see the same state as the first, as a refused pair is left without a
  // marker.
  EXPECT_EQ(folder_move_notes(migrate_old_folders(old_dirs, new_dirs)), note);
  EXPECT_EQ(read_file(new_dirs.config / "runner.toml"), "new");
}

TEST(MigrateOldFolders, OneOldFolderForBothMovesOnce) {
  fs::path root = make_temp_dir();
  // The trailing slash makes the two paths unequal as fs::path values although they name one
  // folder, so comparing the plain paths would not be enough to find the duplicate.
  const RunnerDirs old_dirs{root / "old", root / "old/"};
  const RunnerDirs new_dirs{root / "n/config", root / "n/data"};
  write_file(root / "old/runner.toml", "x");
  auto r = migrate_old_folders(old_dirs, new_dirs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->moved, (std::vector<FolderPair>{{old_dirs.config, new_dirs.config}}));
  // The single old folder goes to the config side; a second attempt for data must not even create
  // its folder.
  EXPECT_FALSE(fs::exists(new_dirs.data));
}

TEST(MigrateOldFolders, SameOldAndNewFolderIsLeftAlone) {
  fs::path root = make_temp_dir();
  const RunnerDirs dirs{root / "config", root / "data"};
  write_file(dirs.config / "runner.toml", "x");
  // "config/" and "./data" are other spellings of the folders in `dirs`, so the check for an
  // identical pair has to see past a trailing slash and a dot.
  auto r = migrate_old_folders(dirs, RunnerDirs{root / "config/", root / "./data"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->moved.empty());
  EXPECT_TRUE(r->not_moved.empty());
  // A marker here would label the folder in use as abandoned and tell the user that it can be
  // deleted.
  EXPECT_FALSE(fs::exists(dirs.config / kMovedMarkerName));
}

TEST(MigrateOldFolders, FailedRenameCopiesWithoutLinksAndKeepsModes) {
  const Trees t;
  const auto& [root, old_dirs, new_dirs] = t;
  write_file(old_dirs.config / "runner.toml", "settings");
  write_file(old_dirs.config / "device.key", "key");
  // Under a umask of 022 a newly created file usually gets 0644, so finding 0600 after the copy
  // shows that the mode was carried over.
  ASSERT_EQ(::chmod((old_dirs.config / "device.key").c_str(), 0600), 0);
  write_file(old_dirs.data / "logs/a/b.log", "log");
  write_file(root / "outside.txt", "outside");
  fs::create_symlink(root / "outside.txt", old_dirs.data / "link.txt");
  // This link points at a folder above itself. A copy that followed it would enter the tree it is
  // copying again and again.
  fs::create_symlink(root / "o", old_dirs.data / "loop");
  // Set after b.log is written, because 0500 has no write bit. For an ordinary owner the copy can
  // put b.log into the new folder only before giving it this mode, and can delete the old one only
  // after restoring the write bit.
  ASSERT_EQ(::chmod((old_dirs.data / "logs/a").c_str(), 0500), 0);

  std::vector<FolderPair> renames;
  auto r = migrate_old_folders(old_dirs, new_dirs, [&](const fs::path& from, const fs::path& to) {
    renames.push_back({from, to});
    return refuse_rename(from, to);
  });
  ASSERT_TRUE(r) << r.error().to_string();
  // One rename attempt for each of the two pairs; the copy must not call the rename function for
  // the entries inside.
  EXPECT_EQ(renames.size(), 2u);
  EXPECT_EQ(r->moved.size(), 2u);
  EXPECT_EQ(read_file(new_dirs.config / "runner.toml"), "settings");
  EXPECT_EQ(read_file(new_dirs.config / "device.key"), "key");
  EXPECT_EQ(mode_of(new_dirs.config / "device.key"), 0600u);
  EXPECT_EQ(read_file(new_dirs.data / "logs/a/b.log"), "log");
  EXPECT_EQ(mode_of(new_dirs.data / "logs/a"), 0500u);
  // symlink_status asks about the link itself. Plain exists would follow it, and a copied link
  // with a missing target would go unnoticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_dirs.data / "link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_dirs.data / "loop")));
  EXPECT_EQ(read_file(root / "outside.txt"), "outside");  // a link is removed, never followed
  expect_marker_only(old_dirs.config, new_dirs.config);
  expect_marker_only(old_dirs.data, new_dirs.data);
}

TEST(MigrateOldFolders, FailureAfterAMovedPairIsOneNoteAndTheMovedPairStaysMoved) {
  const Trees t;
  const auto& [root, old_dirs, new_dirs] = t;
  write_file(old_dirs.config / "runner.toml", "settings");
  fs::create_directories(old_dirs.data);
  ASSERT_EQ(::mkfifo((old_dirs.data / "pipe").c_str(), 0600), 0);  // no file copy takes a fifo

  // Config is copied and marked first, then data fails at the fifo, so the result is an error
  // although one pair has moved.
  auto r = migrate_old_folders(old_dirs, new_dirs, refuse_rename);
  ASSERT_FALSE(r);
  const auto notes = folder_move_notes(r);
  ASSERT_EQ(notes.size(), 1u);
  // Only the fixed start and end are pinned; the text between the brackets is the system error of
  // the failing step.
  EXPECT_TRUE(notes[0].starts_with("Note: could not move the old settings folder (")) << notes[0];
  EXPECT_TRUE(notes[0].ends_with("); the runner starts without them.")) << notes[0];
  expect_marker_only(old_dirs.config, new_dirs.config);
  // The old tree may be removed only after the whole copy has succeeded, so the fifo must still be
  // in its place.
  EXPECT_TRUE(fs::exists(fs::symlink_status(old_dirs.data / "pipe")));

  // Next start: the moved pair is skipped; the failed one left an empty new folder behind, so
  // it is tried again, and this time the rename works.
  auto again = migrate_old_folders(old_dirs, new_dirs);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->moved, (std::vector<FolderPair>{{old_dirs.data, new_dirs.data}}));
  EXPECT_TRUE(again->not_moved.empty());
  // A rename moves the folder entry without reading what is inside, so the fifo that stopped the
  // copy is no obstacle here.
  EXPECT_TRUE(fs::exists(fs::symlink_status(new_dirs.data / "pipe")));
}

TEST(MigrateOldFolders, ReadOnlyOldFolderMovesAndStaysReadOnly) {
  const Trees t;
  const auto& [root, old_dirs, new_dirs] = t;
  write_file(old_dirs.config / "runner.toml", "settings");
  write_file(old_dirs.config / "sub/deep.txt", "deep");
  // Created here so that its owner can be changed below; the ordinary user has to create config
  // inside it.
  fs::create_directories(root / "n");
  // The other user has to pass through the sandbox root to reach the tree.
  fs::permissions(sandbox().root, fs::perms::all, fs::perm_options::replace);
  for (const auto& p : {root, root / "o", old_dirs.config, old_dirs.config / "runner.toml", old_dirs.config / "sub",
                        old_dirs.config / "sub/deep.txt", root / "n"})
    ASSERT_EQ(::chown(p.c_str(), lk::testing::unprivileged_uid(), lk::testing::unprivileged_gid()), 0);
  // The modes are changed only after the files are in and handed over. 0555 allows listing and
  // reading but no adding or removing of entries, which is what stands in the way of the move.
  ASSERT_EQ(::chmod((old_dirs.config / "sub").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(old_dirs.config.c_str(), 0555), 0);

  // The real rename: a read-only folder cannot be renamed to another parent by its owner.
  int rc = lk::testing::run_unprivileged([&] {
    // The outcome leaves as a number that tells the cases apart: 1 is a failed move, 2 a move that
    // reported the wrong pairs.
    auto r = migrate_old_folders(old_dirs, new_dirs);
    if (!r) return 1;
    return r->moved == std::vector<FolderPair>{{old_dirs.config, new_dirs.config}} ? 0 : 2;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(new_dirs.config / "runner.toml"), "settings");
  EXPECT_EQ(read_file(new_dirs.config / "sub/deep.txt"), "deep");
  EXPECT_EQ(mode_of(new_dirs.config), 0555u);
  EXPECT_EQ(mode_of(new_dirs.config / "sub"), 0555u);
  // The marker had to be written into a folder that was 0555, so the old folder must have had its
  // write bit back by then.
  expect_marker_only(old_dirs.config, new_dirs.config);
}

TEST(CopyTree, IntoAnExistingFolderKeepsWhatIsThere) {
  fs::path root = make_temp_dir();
  write_file(root / "src/a.txt", "new a");
  write_file(root / "dst/a.txt", "old a");
  write_file(root / "dst/keep.txt", "keep");
  // The copy merges into the destination: a.txt is in both and is overwritten, keep.txt is only in
  // the destination and stays.
  ASSERT_TRUE(copy_tree(root / "src", root / "dst"));
  EXPECT_EQ(read_file(root / "dst/a.txt"), "new a");
  EXPECT_EQ(read_file(root / "dst/keep.txt"), "keep");
  auto missing = copy_tree(root / "nope", root / "dst2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace lk::state
