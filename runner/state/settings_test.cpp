/*
 * Exercises the settings commands against real files and folders in temporary trees. The usual
 * pattern is to write a runner.toml, run one command, then check the returned change or exact
 * message together with the file, byte for byte where nothing may be written and as a loaded
 * record where something was. Cases that depend on refused permissions run their command through
 * run_unprivileged, since root would not be stopped. The last tests cover the locked request
 * functions: folder creation, the list handed to the callback, and adds racing each other.
 */
#include "runner/state/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/text/utf8.hpp"
#include "runner/state/dirs.hpp"
#include "testing/hermetic.hpp"

namespace lk::state {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::read_file;
using lk::testing::sandbox;
using lk::testing::write_file;
using Kind = WatchChange::Kind;

// A hand-written settings file: any rewrite would change its comments and layout.
constexpr std::string_view kHandWritten =
    "# my settings\n"
    "notifications   = true\n"
    "daw = 'ardour'\n"
    "\n"
    "[[watch]]\n"
    "path = \"{A}\"   # the band\n"
    "stems = false\n"
    "[[watch]]\n"
    "path = \"~/Practice\"\n";

// The watched tree and the settings file live in separate temporary folders, so a test can change
// the mode of root without affecting the saving of config. Folder A exists from the start; the
// settings file exists only after write_config or a successful command.
struct Fixture {
  fs::path root = make_temp_dir("tree");
  fs::path config = make_temp_dir("cfg") / "runner.toml";
  fs::path a = root / "A";

  Fixture() { fs::create_directories(a); }

  void write_config(std::string_view text) {
    std::string t(text);
    // Each {A} is replaced by the real path of folder A. The search starts over after each
    // replacement and ends because the path itself contains no {A}.
    for (auto at = t.find("{A}"); at != std::string::npos; at = t.find("{A}")) t.replace(at, 3, a.native());
    write_file(config, t);
  }
  // value() throws when the file cannot be loaded, so a broken file ends the test instead of
  // passing for an empty list.
  std::vector<Watch> watched() const { return load_runner_config(config).value().watch; }
};

// Lets the unprivileged user of run_unprivileged reach and own `paths`.
void hand_to_unprivileged(std::initializer_list<fs::path> paths) {
  // The other user has to get through the sandbox root to reach anything below it.
  fs::permissions(sandbox().root, fs::perms::all, fs::perm_options::replace);
  // The owner changes for the listed paths only, not for what they contain, so a folder that must
  // be writable has to be listed itself.
  for (const fs::path& p : paths)
    ASSERT_EQ(::chown(p.c_str(), lk::testing::unprivileged_uid(), lk::testing::unprivileged_gid()), 0) << p;
}

TEST(AddWatchFolder, RefusalsInCheckOrderAndNothingWritten) {
  Fixture f;
  // Text that does not parse acts as a tripwire: a command that loaded the settings before
  // checking the folder would answer config_error instead of the expected refusal.
  f.write_config("this is [ not toml");  // only reached once the folder passes every check
  const std::string file = (f.root / "song.txt").native();
  write_file(file, "x");
  fs::create_symlink(file, f.root / "link-to-file");
  // `full` is passed as require_full_path. The first row is wrong in two ways, kind and empty
  // folder, and must be refused for the kind; the two relative/x rows differ only in the flag and
  // so end at different checks.
  struct Case {
    std::string kind, folder;
    bool full;
    std::string message;
  } cases[] = {
      {"stems", "", true, "Folders of kind \"stems\" are not supported (only \"dawproject\")."},
      {"DAWPROJECT", f.a.native(), false, "Folders of kind \"DAWPROJECT\" are not supported (only \"dawproject\")."},
      {"dawproject", "", true, "No folder was given."},
      {"dawproject", "relative/x", true, "The folder must be given as a full path."},
      {"dawproject", "relative/x", false, "The folder relative/x does not exist."},
      {"dawproject", (f.root / "missing/").native(), true, "The folder " + (f.root / "missing/").native() + " does not exist."},
      {"dawproject", file, true, file + " is a file, not a folder."},
      // The canonical path is named, not the link as typed.
      {"dawproject", (f.root / "link-to-file").native(), true, file + " is a file, not a folder."},
  };
  for (const auto& c : cases) {
    auto r = add_watch_folder(f.config, c.folder, c.kind, c.full);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error(), (WatchError{"bad_request", c.message})) << c.folder;
  }
  EXPECT_EQ(read_file(f.config), "this is [ not toml");

  // Folder A passes each check, so now the unreadable settings are what gets reported.
  auto broken = add_watch_folder(f.config, f.a.native(), "dawproject", true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "config_error");
  // Only the start is pinned, since the rest is the parser's own wording.
  EXPECT_TRUE(broken.error().message.starts_with("Could not read the runner settings: parsing " + f.config.native() + ": "))
      << broken.error().message;
  EXPECT_EQ(to_string(broken.error()), broken.error().message);
}

TEST(AddWatchFolder, UnlistableFolderIsRefusedForAnUnprivilegedRunner) {
  Fixture f;
  fs::path locked = f.root / "locked";
  fs::create_directories(locked);
  // The folder is not handed over below, so its owner digit 3 does not apply to the other user,
  // who is left with 1: search without read. Resolving the path works, opening it for listing does
  // not.
  ASSERT_EQ(::chmod(locked.c_str(), 0311), 0);  // reachable, not listable
  hand_to_unprivileged({f.root, f.config.parent_path()});
  // Distinct numbers tell the failures apart: 1 means the add was accepted, 2 that it was refused
  // with another error.
  int rc = lk::testing::run_unprivileged([&] {
    auto r = add_watch_folder(f.config, locked.native(), "dawproject", true);
    if (r) return 1;
    return r.error() == WatchError{"bad_request", "The runner is not allowed to read " + locked.native() +
                                                      ". Choose another folder."}
               ? 0
               : 2;
  });
  EXPECT_EQ(rc, 0);
  // The refusal comes before any load or save, so not even an empty settings file may appear.
  EXPECT_FALSE(fs::exists(f.config));
}

TEST(AddWatchFolder, AppendsCanonicalTextWithStemsOn) {
  Fixture f;
  f.write_config(kHandWritten);
  fs::path b = f.root / "B";
  fs::create_directories(b);
  fs::create_symlink(b, f.root / "link-to-B");

  ::chdir(f.root.c_str());  // the command line's relative folder is made absolute
  // The text combines a leading dot, a link and a trailing slash; all three must be gone from the
  // stored text. Comparing with b.native() works as long as the temporary folder's own path
  // contains no link.
  auto r = add_watch_folder(f.config, "./link-to-B/", "dawproject", false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (WatchChange{Kind::kAdded, b.native()}));
  // The new entry goes to the end. The second entry is written without kind and stems, and reads
  // back as "dawproject" with stems on, while the first keeps its stems = false.
  EXPECT_EQ(f.watched(), (std::vector<Watch>{{f.a.native(), "dawproject", false},
                                             {"~/Practice", "dawproject", true},
                                             {b.native(), "dawproject", true}}));
}

TEST(AddWatchFolder, SameCanonicalTextIsAlreadyWatchedAndFileUntouched) {
  Fixture f;
  f.write_config(kHandWritten);
  const std::string before = read_file(f.config);
  fs::create_symlink(f.a, f.root / "link-to-A");
  // Five spellings of one folder: plain, trailing slash, trailing dot, doubled separator and a
  // link. Each resolves to the text already stored for A.
  for (std::string spelling : {f.a.native(), f.a.native() + "/", f.a.native() + "/.", f.root.native() + "//A",
                               (f.root / "link-to-A").native()}) {
    auto r = add_watch_folder(f.config, spelling, "dawproject", true);
    ASSERT_TRUE(r) << spelling << ": " << r.error().message;
    EXPECT_EQ(*r, (WatchChange{Kind::kAlreadyWatched, f.a.native()})) << spelling;
  }
  // The hand-written layout would not survive a save, so equal bytes show that the file was not
  // written at all.
  EXPECT_EQ(read_file(f.config), before);
}

TEST(AddWatchFolder, HandWrittenTildeEntryIsNotTheSameFolderButRemovalFindsItFirst) {
  Fixture f;
  // The folder has to exist, since an add resolves it on disk; ~ in the stored entry expands to
  // this sandbox home.
  fs::path practice = sandbox().home / "Practice";
  fs::create_directories(practice);
  f.write_config("[[watch]]\npath = \"~/Practice\"\n");
  auto added = add_watch_folder(f.config, practice.native(), "dawproject", true);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->kind, Kind::kAdded);
  // Adding compares stored texts only, so the one folder is now listed twice: as ~/Practice at
  // index 0 and by its full path at index 1.
  ASSERT_EQ(f.watched().size(), 2u);

  // The full path equals the text at index 1, yet index 0 matches first by its components after
  // expansion. A lookup that tried all exact texts before the looser rules would remove the wrong
  // entry.
  auto removed = remove_watch_folder(f.config, practice.native(), true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (WatchChange{Kind::kRemoved, "~/Practice"}));
  EXPECT_EQ(f.watched(), (std::vector<Watch>{{practice.native(), "dawproject", true}}));
}

// runner.toml is UTF-8: a folder whose path is not text is kept as a text that expand_home
// turns back into that folder ("~/..." in a home whose own name is not text), or refused
// when no text names it; never as a lossy text that names another folder.
TEST(AddWatchFolder, AFolderWhosePathIsNotTextIsStoredSoItReadsBackOrRefused) {
  Fixture f;
  // The byte 0xFF never occurs in UTF-8, so no path below this home is text as a whole.
  const fs::path home = sandbox().root / "home\xff";
  // Must come before the first add, because settings_text looks up the home folder to build the ~/
  // form.
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
  const fs::path practice = home / "Practice";
  fs::create_directories(practice / "Song");
  // Below the home both folders have names that are text: the remaining components Practice and
  // Practice/Song give ~/Practice and ~/Practice/Song.
  for (const auto& [folder, stored] : {std::pair{practice, std::string("~/Practice")},
                                       std::pair{practice / "Song", std::string("~/Practice/Song")}}) {
    auto r = add_watch_folder(f.config, folder.native(), "dawproject", true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (WatchChange{Kind::kAdded, stored}));
    // The stored text has to expand to exactly the same bytes, 0xFF included; a lossy text would
    // name a folder that does not exist.
    EXPECT_EQ(expand_home(f.watched().back().path), folder);
    // A second add builds the same ~/ text and finds it, so such a folder does not pile up in the
    // list.
    EXPECT_EQ(add_watch_folder(f.config, folder.native(), "dawproject", true).value(),
              (WatchChange{Kind::kAlreadyWatched, stored}));
  }
  EXPECT_EQ(remove_watch_folder(f.config, practice.native(), true).value(), (WatchChange{Kind::kRemoved, "~/Practice"}));

  const std::string before = read_file(f.config);
  const fs::path outside = f.root / "Band\xfe";
  const fs::path inside = home / "Take\xfe";
  // Two ways to fail: `outside` does not lie in the home folder, so there is no ~/ form for it,
  // and `inside` does, but its own name Take\xfe is not text either.
  for (const fs::path& folder : {outside, inside}) {
    fs::create_directories(folder);
    auto r = add_watch_folder(f.config, folder.native(), "dawproject", true);
    ASSERT_FALSE(r) << folder;
    EXPECT_EQ(r.error(), (WatchError{"bad_request", "The name of " + text::path_lossy(folder) +
                                                         " is not valid text, so the runner cannot keep it in its "
                                                         "settings. Rename the folder or choose another one."}));
  }
  // Neither refusal may touch the entry still stored for Song.
  EXPECT_EQ(read_file(f.config), before);
}

TEST(RemoveWatchFolder, MatchingRulesOverFolderTrees) {
  const fs::path home = sandbox().home;
  // Rows about "gone" name a folder that is not created, so only text and component rules can find
  // it; rows about "real" and the links need the disk. The case row expects no match, since Gone
  // and gone are two names here. The entries for x are decoys that a wrong match would remove.
  struct Case {
    const char* name;
    std::vector<std::string> stored;  // "{R}" stands for the tree's root
    std::string given;
    std::optional<size_t> removed;  // index into stored; none = NotWatched
  } cases[] = {
      {"deleted folder, same text", {"{R}/x", "{R}/gone"}, "{R}/gone", 1},
      {"deleted folder, trailing separator", {"{R}/gone"}, "{R}/gone/", 0},
      {"deleted folder, doubled separators and dots", {"{R}/gone/./"}, "{R}//gone", 0},
      {"deleted folder, backslash separators", {"{R}/gone"}, "{R}\\gone", 0},
      {"case counts", {"{R}/Gone"}, "{R}/gone", std::nullopt},
      {"tilde entry expands to the deleted folder", {"~/Gone"}, home.native() + "/Gone", 0},
      {"stored canonical text, given through a link", {"{R}/real"}, "{R}/link", 0},
      {"stored link, given the real folder", {"{R}/link"}, "{R}/real", 0},
      {"stored link, given another link", {"{R}/x", "{R}/link"}, "{R}/link2/", 1},
      {"first of several matches only", {"{R}/real", "{R}/real/", "{R}/link"}, "{R}/real", 0},
      {"not watched", {"{R}/x"}, "{R}/y", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path root = make_temp_dir("tree");
    // real, x and the two links exist in each row's tree. Both links lead to real, which lets one
    // row store a link and give another.
    fs::create_directories(root / "real");
    fs::create_directories(root / "x");
    fs::create_symlink(root / "real", root / "link");
    fs::create_symlink(root / "real", root / "link2");
    auto fill = [&](std::string s) {
      for (auto at = s.find("{R}"); at != std::string::npos; at = s.find("{R}")) s.replace(at, 3, root.native());
      return s;
    };
    RunnerConfig config;
    for (const auto& s : c.stored) config.watch.push_back({fill(s), "dawproject", true});
    fs::path path = root / "runner.toml";
    // Saved through the program's own writer, so that the record kept in `config` and the file
    // start out equal.
    ASSERT_TRUE(save_runner_config(config, path));
    const std::string before = read_file(path);
    const std::string given = fill(c.given);

    auto r = remove_watch_folder(path, given, true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    if (!c.removed) {
      // When nothing matches, the answer repeats the given text unchanged, not a resolved form of
      // it.
      EXPECT_EQ(*r, (WatchChange{Kind::kNotWatched, given})) << c.name;
      EXPECT_EQ(read_file(path), before) << c.name;
      continue;
    }
    // The answer carries the text that was stored, which can differ from the given one: giving
    // {R}/real removes and returns {R}/link.
    EXPECT_EQ(*r, (WatchChange{Kind::kRemoved, config.watch[*c.removed].path})) << c.name;
    // The same entry is taken out of the expected record, and comparing whole records then shows
    // that the others kept their order and values.
    config.watch.erase(config.watch.begin() + static_cast<std::ptrdiff_t>(*c.removed));
    EXPECT_EQ(load_runner_config(path).value(), config) << c.name;
  }
}

TEST(RemoveWatchFolder, Refusals) {
  Fixture f;
  f.write_config(kHandWritten);
  const std::string before = read_file(f.config);
  // The empty text is refused even when a full path is not asked for.
  EXPECT_EQ(remove_watch_folder(f.config, "", false).error(), (WatchError{"bad_request", "No folder was given."}));
  EXPECT_EQ(remove_watch_folder(f.config, "A", true).error(),
            (WatchError{"bad_request", "The folder must be given as a full path."}));
  EXPECT_EQ(read_file(f.config), before);
  // This parses as TOML, but watch is a number instead of a list of tables, so loading fails on
  // the type.
  f.write_config("watch = 3\n");
  EXPECT_EQ(remove_watch_folder(f.config, f.a.native(), true).error().code, "config_error");
}

TEST(SetWatchStems, StoredOrCanonicalTextOnly) {
  Fixture f;
  f.write_config(kHandWritten);
  const std::string before = read_file(f.config);
  fs::create_symlink(f.a, f.root / "link-to-A");

  // Already false: nothing written.
  ASSERT_TRUE(set_watch_stems(f.config, f.a.native(), false));
  // The link is not a stored text; it is found through its canonical text, and the flag is false
  // already.
  ASSERT_TRUE(set_watch_stems(f.config, (f.root / "link-to-A").native(), false));
  EXPECT_EQ(read_file(f.config), before);

  // Only byte-equal stored or canonical texts count, not the component rule.
  auto refused = set_watch_stems(f.config, (sandbox().home / "Practice").native(), false);
  EXPECT_EQ(refused.error(),
            (WatchError{"bad_request", (sandbox().home / "Practice").native() + " is not a watched folder."}));
  // The refused call must leave the hand-written file as it was.
  EXPECT_EQ(read_file(f.config), before);

  // Now the flag really changes, so the file is rewritten; the next call has to find ~/Practice in
  // the rewritten file by its exact text.
  ASSERT_TRUE(set_watch_stems(f.config, (f.root / "link-to-A").native(), true));
  ASSERT_TRUE(set_watch_stems(f.config, "~/Practice", false));
  EXPECT_EQ(f.watched(), (std::vector<Watch>{{f.a.native(), "dawproject", true}, {"~/Practice", "dawproject", false}}));
}

TEST(SetWatchStems, NoStemsAfterAnAddOfAWatchedFolder) {
  // The command line's `watch add --no-stems`: add (already watched), then switch stems off.
  Fixture f;
  ASSERT_EQ(add_watch_folder(f.config, f.a.native(), "dawproject", false)->kind, Kind::kAdded);
  // The trailing slash resolves to the entry just stored. An add of a watched folder leaves the
  // stems flag alone, which is why switching it off is a step of its own.
  ASSERT_EQ(add_watch_folder(f.config, f.a.native() + "/", "dawproject", false)->kind, Kind::kAlreadyWatched);
  // The text with the slash equals no stored text, so this match goes through the canonical one.
  ASSERT_TRUE(set_watch_stems(f.config, f.a.native() + "/", false));
  EXPECT_EQ(f.watched(), (std::vector<Watch>{{f.a.native(), "dawproject", false}}));
}

TEST(SetDawChoice, WritesOnlyRealChanges) {
  // `written` says whether the file's bytes may change. The Ardour row differs from the stored id
  // in case only and still counts as a change.
  struct Case {
    std::optional<std::string> stored, wanted;
    bool written;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"ardour", "ardour", false},
      {"ardour", "Ardour", true},
      {std::nullopt, "reaper", true},
      {"ardour", std::nullopt, true},
  };
  for (const auto& c : cases) {
    fs::path path = make_temp_dir() / "runner.toml";
    // Extra spaces and a comment that a save would not reproduce, so that even a needless save of
    // equal values would show in the byte comparison.
    write_file(path, c.stored ? "daw   = \"" + *c.stored + "\"\n" : std::string("# none\n"));
    const std::string before = read_file(path);
    ASSERT_TRUE(set_daw_choice(path, c.wanted));
    EXPECT_EQ(read_file(path) != before, c.written) << c.stored.value_or("-") << " -> " << c.wanted.value_or("-");
    EXPECT_EQ(load_runner_config(path)->daw, c.wanted);
    if (!c.wanted && c.written) {
      // Clearing must drop the key itself and not leave an empty value behind.
      EXPECT_EQ(read_file(path).find("daw"), std::string::npos);  // the key is gone
    }
  }
}

TEST(SettingsCommands, FailedSaveReportsAndKeepsTheOldFile) {
  Fixture f;
  f.write_config("daw = \"ardour\"\n");
  // The temporary file's name is taken by a folder, so the write fails before the rename.
  fs::create_directories(f.config.parent_path() / ("runner.toml.tmp" + std::to_string(::getpid())));
  auto r = add_watch_folder(f.config, f.a.native(), "dawproject", true);
  ASSERT_FALSE(r);
  // Linux's error 21, EISDIR, comes from opening the blocked temporary name for writing. The
  // message passes that cause on behind the fixed opening.
  EXPECT_EQ(r.error(), (WatchError{"config_error", "Could not save the runner settings: Is a directory (os error 21)"}));
  // Clearing a stored choice is a real change, so this command gets as far as the save too and
  // fails there.
  EXPECT_EQ(set_daw_choice(f.config, std::nullopt).error().code, "config_error");
  // The save writes a temporary file and renames it over the old one, so failing before the rename
  // leaves the old settings whole.
  EXPECT_EQ(read_file(f.config), "daw = \"ardour\"\n");
}

TEST(RunWatchRequest, CreateMakesOneMissingLevelOnly) {
  Fixture f;
  std::vector<std::vector<Watch>> published;
  // Keeps a copy of each list handed on, so that both the number of calls and their contents can
  // be checked.
  auto on_changed = [&](const std::vector<Watch>& list) { published.push_back(list); };

  const std::string fresh = (f.root / "New").native();
  auto r = run_watch_request(fresh, f.config, "dawproject", WatchAction::kAdd, true, on_changed);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(r->change, (WatchChange{Kind::kAdded, fresh}));
  const std::vector<Watch> list{{fresh, "dawproject", true}};
  // The returned list is read back from the file, so this also shows that the entry was saved and
  // not just reported.
  EXPECT_EQ(r->watched, list);
  EXPECT_EQ(published, std::vector<std::vector<Watch>>{list});

  const std::string deep = (f.root / "Missing/New").native();
  // Both Missing and New are absent. The creation step does nothing without an existing parent,
  // and the add then gives its usual refusal.
  auto missing = run_watch_request(deep, f.config, "dawproject", WatchAction::kAdd, true, on_changed);
  EXPECT_EQ(missing.error(), (WatchError{"bad_request", "The folder " + deep + " does not exist."}));
  EXPECT_FALSE(fs::exists(f.root / "Missing"));

  // Without the create flag nothing is made.
  const std::string other = (f.root / "Other").native();
  EXPECT_EQ(run_watch_request(other, f.config, "dawproject", WatchAction::kAdd, false, on_changed).error().message,
            "The folder " + other + " does not exist.");
  EXPECT_FALSE(fs::exists(other));

  // The pipe always wants a full path; a relative text is not created either.
  ::chdir(f.root.c_str());
  EXPECT_EQ(run_watch_request("Rel", f.config, "dawproject", WatchAction::kAdd, true, on_changed).error().message,
            "The folder must be given as a full path.");
  EXPECT_FALSE(fs::exists(f.root / "Rel"));

  // Outcomes that change nothing do not publish.
  auto again = run_watch_request(fresh + "/", f.config, "dawproject", WatchAction::kAdd, true, on_changed);
  // The folder exists now, so the creation step leaves it alone, and the trailing slash resolves
  // to the entry already stored.
  EXPECT_EQ(again->change.kind, Kind::kAlreadyWatched);
  // A removal does not look at the kind, so the empty text is accepted.
  auto not_watched = run_watch_request(other, f.config, "", WatchAction::kRemove, false, on_changed);
  EXPECT_EQ(not_watched->change.kind, Kind::kNotWatched);
  // An unchanged outcome still returns the current list, though it is not handed to the callback.
  EXPECT_EQ(not_watched->watched, list);
  // The five calls since the first add were refused or changed nothing, so its list is still the
  // only one published.
  EXPECT_EQ(published.size(), 1u);

  auto removed = run_watch_request(fresh, f.config, "", WatchAction::kRemove, false, on_changed);
  EXPECT_EQ(removed->change, (WatchChange{Kind::kRemoved, fresh}));
  EXPECT_TRUE(removed->watched.empty());
  ASSERT_EQ(published.size(), 2u);
  // An empty list has to be published as well, or the service would keep watching the folder
  // removed last.
  EXPECT_TRUE(published[1].empty());
}

TEST(RunWatchRequest, FolderThatCannotBeCreatedIsAConfigError) {
  Fixture f;
  // The parent exists, so creation is attempted, but without the write bit mkdir fails with
  // EACCES, number 13 on Linux.
  ASSERT_EQ(::chmod(f.root.c_str(), 0555), 0);
  hand_to_unprivileged({f.root, f.config.parent_path()});
  const std::string fresh = (f.root / "New").native();
  int rc = lk::testing::run_unprivileged([&] {
    // No callback is passed; the empty std::function must be skipped, not called.
    auto r = run_watch_request(fresh, f.config, "dawproject", WatchAction::kAdd, true);
    if (r) return 1;
    return r.error() == WatchError{"config_error",
                                   "Could not create the folder " + fresh + ": Permission denied (os error 13)."}
               ? 0
               : 2;
  });
  EXPECT_EQ(rc, 0);
  // The request ends at the failed creation, before the add could load or save anything.
  EXPECT_FALSE(fs::exists(f.config));
}

TEST(RunWatchRequest, ConcurrentAddsOfDifferentFoldersAllLand) {
  constexpr int kThreads = 8;
  // Whether two adds overlap depends on timing, so the race gets several tries, each on a new
  // tree.
  for (int round = 0; round < 5; ++round) {
    Fixture f;
    std::vector<std::string> folders;
    for (int i = 0; i < kThreads; ++i) {
      // With one digit, F0 to F7 sort as text in the order they are made, which the final
      // comparison relies on. With more than ten threads F10 would sort before F2.
      folders.push_back((f.root / ("F" + std::to_string(i))).native());
      fs::create_directories(folders.back());
    }
    std::vector<std::thread> threads;
    std::vector<bool> ok(kThreads);
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        auto r = run_watch_request(folders[i], f.config, "dawproject", WatchAction::kAdd, false);
        ok[i] = r && r->change.kind == Kind::kAdded;
      });
    // All threads have to finish before the results and the file are read.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(ok[i]) << folders[i];
    std::vector<std::string> stored;
    for (const Watch& w : f.watched()) stored.push_back(w.path);
    // The threads store their entries in an order that varies from run to run, so the list is
    // sorted before it is compared.
    std::sort(stored.begin(), stored.end());
    // If two adds loaded the same list, the later save would drop the other's entry; holding the
    // lock from load to save is what keeps all eight.
    EXPECT_EQ(stored, folders) << "round " << round;
  }
}

TEST(RunDawChoiceRequest, SetsAndClears) {
  fs::path path = make_temp_dir() / "runner.toml";
  // The file does not exist yet: a missing runner.toml loads as default settings, and the save
  // creates it.
  ASSERT_TRUE(run_daw_choice_request(path, "bitwig"));
  EXPECT_EQ(load_runner_config(path)->daw, "bitwig");
  ASSERT_TRUE(run_daw_choice_request(path, std::nullopt));
  EXPECT_EQ(load_runner_config(path)->daw, std::nullopt);
  // A number where text is expected makes loading fail, so the request ends with config_error
  // before it compares or saves anything.
  write_file(path, "daw = 1\n");
  EXPECT_EQ(run_daw_choice_request(path, "x").error().code, "config_error");
}

}  // namespace
}  // namespace lk::state
