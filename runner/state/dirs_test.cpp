/*
 * Checks where the runner's folders land and how typed paths turn into real ones. The expansion
 * tests build folders inside the sandbox home first, because the answer depends on what exists on
 * disk at the moment of the call. For that reason the order inside a test matters: several of them
 * expect one answer, create a folder, and then expect another. Other rule tests work on plain
 * values alone, so they can use paths that do not exist.
 */
#include "runner/state/dirs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/hermetic.hpp"

namespace lk::state {
namespace {

namespace fs = std::filesystem;
using lk::testing::sandbox;

TEST(RunnerDirs, UnderXdgConfigAndStateFolders) {
  auto d = dirs_for_name("larkspire");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->config, sandbox().config_home / "larkspire");
  EXPECT_EQ(d->data, sandbox().state_home / "larkspire");
  EXPECT_EQ(runner_config_path(*d), d->config / "runner.toml");
  EXPECT_EQ(device_state_path(*d), d->config / "device.toml");
  EXPECT_EQ(device_key_path(*d), d->config / "device.key");
  EXPECT_EQ(state_db_path(*d), d->data / "state.db");
  EXPECT_FALSE(fs::exists(d->config));  // nothing is created
}

TEST(RunnerDirs, FailsWithoutAnyHome) {
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_STATE_HOME");
  // The password database still knows root's home, so only check the message when it fails.
  auto d = dirs_for_name("larkspire");
  if (!d) {
    EXPECT_EQ(d.error().to_string(), "cannot determine the user's profile folder");
  }
}

TEST(ExpandHome, TildeForms) {
  const fs::path home = sandbox().home;
  // Only a tilde that stands alone or is followed by a slash or backslash is expanded, so
  // "~user/Music" and the tilde inside "/abs/~/x" come back as typed. "~//Music" must not leave
  // "/Music" as the rest: joining an absolute path with operator/ would drop the home folder.
  struct Case {
    const char* in;
    fs::path out;
  } cases[] = {
      {"", fs::path()},
      {"~", home / ""},
      {"~/", home / ""},
      {"~\\", home / ""},
      {"~/Music", home / "Music"},
      {"~\\Music", home / "Music"},
      {"~//Music", home / "Music"},
      {"~user/Music", "~user/Music"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel/path", "rel/path"},
      {"~/Music/Practice", home / "Music/Practice"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.in), c.out) << c.in;
  // A tilde alone is the home folder; with a slash it keeps the separator.
  EXPECT_EQ(expand_home("~").native(), (home / "").native());
}

TEST(ExpandHome, PracticeChoiceWithEachCombinationOfFolders) {
  const fs::path home = sandbox().home;
  const fs::path docs = home / "Documents";
  // A Practice folder in the home folder wins, and Documents is chosen only when it alone has one.
  // With neither, the answer is still under home, although nothing exists there.
  struct Case {
    bool docs_practice, home_practice;
    fs::path out;
  } cases[] = {
      {false, false, home / "Practice/Band A"},
      {true, false, docs / "Practice/Band A"},
      {false, true, home / "Practice/Band A"},
      {true, true, home / "Practice/Band A"},
  };
  // Both places are cleared before each row, so a folder made for an earlier row cannot decide a
  // later one. Documents itself is made again each time: in the first row it exists without
  // Practice, and that must not redirect the path.
  for (const auto& c : cases) {
    fs::remove_all(home / "Practice");
    fs::remove_all(docs);
    fs::create_directories(docs);
    if (c.docs_practice) fs::create_directories(docs / "Practice");
    if (c.home_practice) fs::create_directories(home / "Practice");
    EXPECT_EQ(expand_home("~/Practice/Band A"), c.out) << c.docs_practice << c.home_practice;
    EXPECT_EQ(expand_home("~//Practice/Band A"), c.out);
    EXPECT_EQ(expand_home("~\\Practice\\Band A"), c.out);
  }
}

TEST(ExpandHome, PracticeKeepsTypedSpellingOnlyForTheCandidate) {
  const fs::path home = sandbox().home;
  // Linux names are case-sensitive: Documents/PRACTICE is the candidate as typed.
  fs::create_directories(home / "Documents/PRACTICE");
  // Home has no Practice folder yet, so the typed spelling is looked up under Documents and kept
  // in the result.
  EXPECT_EQ(expand_home("~/PRACTICE/Band A"), home / "Documents/PRACTICE/Band A");
  fs::create_directories(home / "Practice");
  // Home now has the folder and wins. The result is spelled "Practice" although "PRACTICE" was
  // typed, so the name is matched without regard to case here.
  EXPECT_EQ(expand_home("~/PRACTICE/Band A"), home / "Practice/Band A");
}

TEST(ExpandHome, BitwigStudioGoesThroughDocumentsWhenKnown) {
  const fs::path home = sandbox().home;
  EXPECT_EQ(expand_home("~/Bitwig Studio/Projects"), home / "Bitwig Studio/Projects");
  EXPECT_EQ(bitwig_studio_folder(home), home / "Bitwig Studio");
  // Documents alone is enough to redirect the path; unlike Practice, no folder of that name has to
  // exist inside it.
  fs::create_directories(home / "Documents");
  EXPECT_EQ(expand_home("~/Bitwig Studio/Projects"), home / "Documents/Bitwig Studio/Projects");
  EXPECT_EQ(expand_home("~/bitwig studio"), home / "Documents/bitwig studio");
  EXPECT_EQ(bitwig_studio_folder(home), home / "Documents/Bitwig Studio");
}

TEST(PathRules, ResolveHomeRelativeIsPureOverItsInputs) {
  const fs::path home = "/nonexistent/home";
  const fs::path docs = "/nonexistent/docs";
  EXPECT_EQ(resolve_home_relative("", home, docs), std::nullopt);
  EXPECT_EQ(resolve_home_relative("//", home, docs), std::nullopt);
  EXPECT_EQ(resolve_home_relative("Music/Practice", home, docs), std::nullopt);
  // Backslashes split like slashes, and doubled or trailing separators leave no empty component,
  // so the rest becomes "a" and "b" under Practice.
  EXPECT_EQ(resolve_home_relative("Practice//a\\b/", home, docs), home / "Practice/a/b");
  EXPECT_EQ(resolve_home_relative("Practice", home, std::nullopt), home / "Practice");
  // With no documents folder given there is no answer at all, while Practice one line up falls
  // back to home.
  EXPECT_EQ(resolve_home_relative("Bitwig Studio/x", home, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_home_relative("Bitwig Studio/x", home, docs), docs / "Bitwig Studio/x");
}

TEST(PathRules, PracticeFolder) {
  const fs::path home = sandbox().home;
  EXPECT_EQ(practice_folder(home), home / "Practice");
  fs::create_directories(home / "Documents/Practice");
  EXPECT_EQ(practice_folder(home), home / "Documents/Practice");
  // A file where the candidate folder would be does not count.
  EXPECT_EQ(choose_practice_folder(home, home / "Documents/Practice"), home / "Documents/Practice");
  lk::testing::write_file(home / "file", "x");
  EXPECT_EQ(choose_practice_folder(home, home / "file"), home / "Practice");
}

TEST(PathRules, StripVerbatimPrefix) {
  // The prefix goes only before a drive letter with its colon or before UNC, where "UNC\" gives
  // way to the two backslashes of a share path. A volume name keeps its prefix, and so does
  // "\\?\C", which lacks the colon.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\\\\?\\C:\\Users\\Ann\\Practice", "C:\\Users\\Ann\\Practice"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\server\\share\\x"},
      {"\\\\?\\Volume{0b1f-22}\\x", "\\\\?\\Volume{0b1f-22}\\x"},
      {"C:\\Users\\Ann", "C:\\Users\\Ann"},
      {"\\\\?\\C", "\\\\?\\C"},
      {"/home/ann", "/home/ann"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in).native(), c.out) << c.in;
}

TEST(PathRules, SamePathComponents) {
  // Each row carries the expected answer under both rules. Doubled and trailing separators and a
  // later "." are dropped before comparing, so "/m/./a/." has the components of "/m/a".
  struct Case {
    const char* a;
    const char* b;
    bool any_separator, native;
  } cases[] = {
      {"/m/a", "/m/a", true, true},
      {"/m/a", "/m/a/", true, true},
      {"/m//a", "/m/a", true, true},
      {"/m/./a/.", "/m/a", true, true},
      {"/m/a", "/m/A", false, false},           // case counts
      {"/m/a", "m/a", false, false},            // the root counts
      {"./a", "a", false, false},               // a leading "." counts
      {"/m/../a", "/a", false, false},          // ".." is not resolved
      {"/m\\a", "/m/a", true, false},           // "\\" separates only by the any-separator rule
      {"C:\\Music\\", "c:/Music", true, false},  // drive letter in either case
      {"C:\\Music", "C:\\music", false, false},
      {"C:Music", "C:\\Music", false, false},     // drive-relative is not rooted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path_components(c.a, c.b, PathRules::kAnySeparator), c.any_separator) << c.a << " vs " << c.b;
    // Natively a backslash is an ordinary character in a name here, so "C:\Music\" is one single
    // component and cannot equal "c:/Music".
    EXPECT_EQ(same_path_components(c.a, c.b, PathRules::kNative), c.native) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace lk::state
