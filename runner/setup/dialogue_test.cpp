/*
 * Runs the setup dialogue on scripted console input and checks both what it wrote and what it left
 * in runner.toml. `make_setup` builds the record of found programs, `run` feeds the answers in and
 * returns the result with the full output, and `card` renders the recipe text expected in that
 * output. The settings are then read back from the sandbox folders that `dirs` names, so a test
 * can tell a printed choice from a saved one. The last two groups call `ask_menu` and `ask_line`
 * directly, without any settings.
 */
#include "runner/setup/dialogue.hpp"

#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "runner/setup/setup_view.hpp"
#include "runner/state/config.hpp"
#include "runner/state/settings.hpp"
#include "testing/hermetic.hpp"

namespace lk::setup {
namespace {

namespace fs = std::filesystem;
using lk::testing::read_file;
using lk::testing::sandbox;
using lk::testing::write_file;

// The closing line expected when a program was chosen but its folder was declined or could not be
// offered.
constexpr const char* kNoFolder = "No folder set. Later: larkspire watch add <folder>\n";

state::RunnerDirs dirs() { return {sandbox().config_home / "larkspire", sandbox().state_home / "larkspire"}; }
fs::path toml() { return state::runner_config_path(dirs()); }
// No value means the file does not exist, which differs from an empty file: the tests use it to
// prove that nothing was saved at all.
std::optional<std::string> toml_text() {
  if (!fs::exists(toml())) return std::nullopt;
  return read_file(toml());
}

// The detection is handed in, so the result does not depend on the programs of the machine. The
// order matters to the tests: with `two_found`, menu number 1 is Bitwig Studio and number 2 is
// Ardour.
status::Setup make_setup(bool two_found) {
  DetectionResult d;
  d.checked = {"programs on PATH"};
  if (two_found) d.detected = {{.id = "bitwig", .name = "Bitwig Studio"}, {.id = "ardour", .name = "Ardour"}};
  return build_setup_info(bundled_recipe_set(), RecipesOrigin::Bundled, d, {}, sandbox().home);
}

struct Dialogue {
  Result<> result;
  std::string written;
};

// `input` is everything the user will ever type. Once it is used up, each further question gets an
// empty answer instead of waiting.
Dialogue run(const status::Setup& setup, const SetupOptions& options, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  auto r = run_interactive_setup(dirs(), setup, options, sandbox().home, in, out);
  return {std::move(r), out.str()};
}

// The fallback text does not occur in a dialogue, so a mistyped id fails the comparison instead of
// matching an empty string.
std::string card(const status::Setup& s, std::string_view id) {
  for (const auto& r : s.recipes)
    if (r.id == id) return print_recipe_card(r, sandbox().home);
  return "no such recipe";
}

TEST(SetupDialogue, NothingDetectedShowsOnlyTheExtras) {
  status::Setup s = make_setup(false);
  Dialogue r = run(s, {.interactive = true}, "");
  ASSERT_TRUE(r.result);
  // The whole output is compared, which also proves that no numbered line is listed. The typed
  // answer is not echoed into the writer, so "Nothing chosen." follows the question on the same
  // line.
  EXPECT_EQ(r.written, print_found_programs(s, sandbox().home) +
                           "  s) Something else\n  b) I'll upload in the browser instead\n"
                           "Which one records your practice? Nothing chosen.\n");
  EXPECT_FALSE(toml_text());
}

TEST(SetupDialogue, SomethingElseThenSecondRecipeThenDecline) {
  status::Setup s = make_setup(true);
  // "S" is lowered to "s" and opens a second menu with the full recipe list. There "2" means
  // studio_one, the second recipe, although the second found program is Ardour. "n" then declines
  // the folder.
  Dialogue r = run(s, {.interactive = true}, "S\n2\nn\n");
  ASSERT_TRUE(r.result) << r.result.error().to_string();
  EXPECT_NE(r.written.find("  1) Bitwig Studio\n  2) Ardour\n  s) Something else\n"), std::string::npos);
  EXPECT_NE(r.written.find("Which one? "), std::string::npos);
  EXPECT_TRUE(r.written.ends_with("\n" + card(s, "studio_one") + "Watch ~/Practice? [Y/n, or type another folder] " +
                                  kNoFolder))
      << r.written;
  auto config = state::load_runner_config(toml());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->daw, "studio_one");
  EXPECT_TRUE(config->watch.empty());
  // Declining must leave the disk alone: the default folder is created on acceptance, not when it
  // is offered.
  EXPECT_FALSE(fs::exists(sandbox().home / "Practice"));
}

TEST(SetupDialogue, AnswersThatChooseNothing) {
  status::Setup s = make_setup(true);
  // Numbers start at 1, so "0" is no item, and "9" is past the two listed. "+" has no digits and
  // "-1" is not read as a number. The last answer opens the second menu and gives "0" there, so
  // the same rule is checked in both menus.
  for (const char* answer : {"0", "9", "abc", "", "-1", "+", "s\n0"}) {
    Dialogue r = run(s, {.interactive = true}, std::string(answer) + "\n");
    ASSERT_TRUE(r.result) << answer;
    EXPECT_TRUE(r.written.ends_with("Nothing chosen.\n")) << answer << ": " << r.written;
    EXPECT_FALSE(toml_text()) << answer;
  }
}

TEST(SetupDialogue, ListedItemAndPlusNumberChooseTheFoundProgram) {
  status::Setup s = make_setup(true);
  // A leading plus sign is accepted, so "+2" is the item at index 1. In this first menu that is
  // Ardour, the second found program.
  Dialogue r = run(s, {.interactive = true}, "+2\nno\n");
  ASSERT_TRUE(r.result);
  EXPECT_TRUE(r.written.ends_with(card(s, "ardour") + "Watch ~/Practice? [Y/n, or type another folder] " + kNoFolder));
  EXPECT_EQ(state::load_runner_config(toml())->daw, "ardour");
}

TEST(SetupDialogue, BrowserSavesNothing) {
  status::Setup s = make_setup(true);
  // The browser entry ends the dialogue with export advice. It is not a recording program, so
  // there is no `daw` value to save.
  Dialogue r = run(s, {.interactive = true}, "b\n");
  ASSERT_TRUE(r.result);
  EXPECT_TRUE(r.written.ends_with(
      "No folder to watch. In your recording program export each track as its own audio file from the same start "
      "point, then use Upload stems on the band's page.\n"));
  EXPECT_FALSE(toml_text());
}

TEST(SetupDialogue, DawOtherWithYesCreatesAndWatchesPractice) {
  status::Setup s = make_setup(false);
  // The input is empty and `interactive` is off, so both decisions come from the options: `daw`
  // replaces the menu and `yes` accepts the default folder. "other" is valid even though nothing
  // was detected.
  Dialogue r = run(s, {.daw = "other", .yes = true}, "");
  ASSERT_TRUE(r.result) << r.result.error().to_string();
  const fs::path practice = sandbox().home / "Practice";
  EXPECT_TRUE(fs::is_directory(practice));
  EXPECT_TRUE(r.written.ends_with("Now watching " + practice.string() +
                                  "\nA runner that is already running picks this up when it restarts.\n"));
  auto config = state::load_runner_config(toml());
  EXPECT_EQ(config->daw, "other");
  ASSERT_EQ(config->watch.size(), 1u);
  // The stored path is the expanded one, without "~".
  EXPECT_EQ(config->watch[0].path, practice.string());
}

TEST(SetupDialogue, UnknownDawIsCaseSensitiveAndSavesNothing) {
  status::Setup s = make_setup(true);
  // The waiting "1" would pick Bitwig Studio if the dialogue fell back to the menu. The error
  // below shows that a wrong `daw` option ends it instead.
  Dialogue r = run(s, {.daw = "Bitwig", .interactive = true}, "1\n");
  ASSERT_FALSE(r.result);
  // The message lists the accepted ids, so a change to the bundled recipes also has to be made in
  // this text.
  EXPECT_EQ(r.result.error().to_string(),
            "unknown recording program \"Bitwig\"; choose one of: bitwig, studio_one, ardour, audacity, mixbus, reaper, "
            "muse, rosegarden, lmms, waveform, qtractor, zrythm, cubase, logic, garageband, pro_tools, ableton, "
            "fl_studio, cakewalk, other");
  EXPECT_EQ(r.written.find(") Something else"), std::string::npos);  // no menu
  EXPECT_FALSE(toml_text());
}

TEST(SetupDialogue, NotInteractive) {
  status::Setup s = make_setup(true);
  // Without a terminal and without `daw` nothing is asked, so the waiting "1" has no effect and no
  // menu is printed.
  Dialogue none = run(s, {}, "1\n");
  ASSERT_TRUE(none.result);
  EXPECT_EQ(none.written, print_found_programs(s, sandbox().home) + "Nothing chosen.\n");
  EXPECT_FALSE(toml_text());

  // A given `daw` is saved without a terminal, but the folder needs either an answer or `yes`.
  // With neither, it is skipped and not created.
  Dialogue bitwig = run(s, {.daw = "bitwig"}, "");
  ASSERT_TRUE(bitwig.result);
  EXPECT_TRUE(bitwig.written.ends_with("\n" + card(s, "bitwig") + kNoFolder));
  EXPECT_EQ(state::load_runner_config(toml())->daw, "bitwig");
  EXPECT_FALSE(fs::exists(sandbox().home / "Practice"));
}

TEST(SetupDialogue, TypedFolderThatExistsIsWatched) {
  // The folder is made beforehand because a typed folder has to exist already, unlike the default
  // one.
  const fs::path takes = sandbox().home / "Music" / "Takes";
  fs::create_directories(takes);
  // "~" is resolved against the home folder passed to the dialogue, so the typed text ends up as
  // the full sandbox path.
  Dialogue r = run(make_setup(true), {.interactive = true}, "1\n~/Music/Takes\n");
  ASSERT_TRUE(r.result) << r.result.error().to_string();
  EXPECT_TRUE(r.written.ends_with("Now watching " + takes.string() +
                                  "\nA runner that is already running picks this up when it restarts.\n"));
  auto config = state::load_runner_config(toml());
  ASSERT_EQ(config->watch.size(), 1u);
  EXPECT_EQ(config->watch[0].path, takes.string());
  EXPECT_FALSE(fs::exists(sandbox().home / "Practice"));
}

TEST(SetupDialogue, TypedFolderIsNeverCreated) {
  // A typed path may be a slip of the keyboard, so it is refused when missing. Even its parent
  // "Music" must not appear.
  Dialogue r = run(make_setup(true), {.interactive = true}, "1\n~/Music/Missing\n");
  ASSERT_FALSE(r.result);
  EXPECT_FALSE(fs::exists(sandbox().home / "Music"));
  // The program is saved before the folder question, so the choice outlives the folder error.
  EXPECT_EQ(state::load_runner_config(toml())->daw, "bitwig");
}

TEST(SetupDialogue, NotAFullPathKeepsTheChoice) {
  // "YES" and "No" are taken as folder names here: the yes and no words are matched in lower case,
  // while the menus accept capitals. Like "Takes", they are not full paths and are refused.
  for (const char* answer : {"Takes", "YES", "No"}) {
    // Removing the file makes each round prove its own save; otherwise a `daw` left by the round
    // before would satisfy the check below.
    fs::remove(toml());
    Dialogue r = run(make_setup(true), {.interactive = true}, std::string("1\n") + answer + "\n");
    ASSERT_FALSE(r.result) << answer;
    EXPECT_EQ(r.result.error().to_string(), "The folder must be given as a full path.") << answer;
    auto config = state::load_runner_config(toml());
    EXPECT_EQ(config->daw, "bitwig");
    EXPECT_TRUE(config->watch.empty());
  }
}

TEST(SetupDialogue, DefaultAlreadyWatched) {
  const fs::path practice = sandbox().home / "Practice";
  fs::create_directories(practice);
  // The entry is stored with the same path text that the dialogue derives from "~/Practice", which
  // is how the two are recognised as one folder.
  ASSERT_TRUE(state::add_watch_folder(toml(), practice.string(), "dawproject", true));
  Dialogue r = run(make_setup(true), {.interactive = true}, "1\ny\n");
  ASSERT_TRUE(r.result) << r.result.error().to_string();
  EXPECT_TRUE(r.written.ends_with("Already watching " + practice.string() + "\n"));
  auto config = state::load_runner_config(toml());
  EXPECT_EQ(config->daw, "bitwig");
  // Saving `daw` must keep the existing watch entry, and accepting the folder again must not add a
  // second one.
  EXPECT_EQ(config->watch.size(), 1u);
}

TEST(SetupDialogue, UnreadableSettingsStopAfterTheCard) {
  // The array is not closed, so the text is not valid TOML and cannot be loaded.
  write_file(toml(), "daw = [unclosed\n");
  status::Setup s = make_setup(true);
  Dialogue r = run(s, {.daw = "bitwig", .yes = true}, "");
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().to_string().starts_with("Could not read the runner settings: "))
      << r.result.error().to_string();
  // The card is printed before the settings are touched, so the user still gets the instructions
  // when saving fails.
  EXPECT_TRUE(r.written.ends_with(card(s, "bitwig")));
  // A file that cannot be parsed is left byte for byte as it was, so a user's hand edits are not
  // lost. The folder step comes after the save and is not reached.
  EXPECT_EQ(toml_text(), "daw = [unclosed\n");
  EXPECT_FALSE(fs::exists(sandbox().home / "Practice"));
}

TEST(SetupDialogue, ChosenIsNullForAnUnknownDaw) {
  // "gone" is not a recipe id, so `chosen` stays empty instead of repeating an id without a recipe
  // card.
  status::Setup s = build_setup_info(bundled_recipe_set(), RecipesOrigin::Bundled, {}, std::string("gone"), sandbox().home);
  EXPECT_FALSE(s.chosen);
}

TEST(AskMenu, ReadsNumbersStrictly) {
  struct Case {
    const char* answer;
    MenuAnswer expected;
  };
  // With two items, "1" and "+2" become indexes 0 and 1, while "3" is out of range and comes back
  // as text. 18446744073709551616 is 2^64, one more than 64 bits hold; it must stay text and not
  // wrap round to 0. "Abc" shows the lowering of typed text.
  const Case cases[] = {
      {"1", MenuItem{0}},      {" +2 \n", MenuItem{1}}, {"3", std::string("3")}, {"-1", std::string("-1")},
      {"++1", std::string("++1")}, {"18446744073709551616", std::string("18446744073709551616")},
      {"Abc", std::string("abc")}, {"", std::string("")},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.answer);
    std::ostringstream out;
    auto a = ask_menu(in, out, "Pick?", {"one", "two"}, {});
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, c.expected) << c.answer;
    EXPECT_EQ(out.str(), "  1) one\n  2) two\nPick? ");
  }
}

TEST(AskLine, BrokenWriterIsAnError) {
  std::istringstream in("x\n");
  std::ostringstream out;
  // The stream has failed before the question is written, so the call must report that and not
  // return the waiting "x" as an answer to a question nobody saw.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(ask_line(in, out, "Q?"));
}

}  // namespace
}  // namespace lk::setup
