// open_program: the candidate builders, the name rule, and starts in the test's own PATH and
// XDG data folders (recording scripts stand in for music programs).
#include "gui/app/programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "gui/app/app_rig_testing.hpp"
#include "gui/app/desktop_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

using testing_rig::AppRig;
namespace td = testing_desktop;
using L = std::vector<std::string>;

// Covers both sides of the name rule: letters and numbers of several scripts pass, while path
// separators, shell characters, control characters, invalid UTF-8 and the no-break space fail.
TEST(ProgramNames, PlainNamesOnly) {
  // Exactly kProgramNameMaxBytes long, so it must pass, and one more byte must fail. The refused
  // list also has a name of 120 characters but 121 bytes, which shows that bytes are counted.
  const std::string max(120, 'a');
  for (const std::string& ok : {std::string("Bitwig Studio 5"), std::string("Ableton Live 11 Suite (x64)"),
                                std::string("ardour8"), std::string("REAPER_v7.1+"), std::string("Caf\u00e9 S\u00f8nderborg"),
                                std::string("\u041b\u043e\u0433\u043e\u0441"), std::string("A\u00b2 \u2167"),
                                std::string("\uff11\uff12"), std::string("x-y"), max})
    EXPECT_TRUE(is_plain_program_name(ok)) << ok;
  for (const std::string& bad :
       {std::string(""), max + "a", std::string(119, 'a') + "\u00e9", std::string("-x"), std::string("a/b"),
        std::string("a\\b"), std::string("C:"), std::string("a&b"), std::string("a%b"), std::string("a^b"),
        std::string("a<b"), std::string("a>b"), std::string("a|b"), std::string("a\"b"), std::string("a'b"),
        std::string("a\tb"), std::string("a\nb"), std::string("a\xff"), std::string("a\u00a0b"), std::string("a;b"),
        std::string("$HOME"), std::string("a`b`")})
    EXPECT_FALSE(is_plain_program_name(bad)) << bad;
}

// Checks the candidate and the command line built from it together, so the empty title argument
// and the quoting of names with blanks are pinned as exact text.
TEST(WindowsCandidates, CmdStartWithTheName) {
  const WindowsCandidate bitwig{"cmd", {"/C", "start", "", "Bitwig Studio 5"}};
  EXPECT_EQ(windows_launch_candidate("Start menu shortcut Bitwig Studio 5"), bitwig);
  EXPECT_EQ(windows_command_line(bitwig), R"(cmd /C start "" "Bitwig Studio 5")");
  // The trailing blank and tab are trimmed before the name is checked; a tab left in place would
  // make it fail.
  EXPECT_EQ(windows_launch_candidate("installed program Bitwig Studio 5 \t"), bitwig);
  // The first word and the phrase are not paired.
  EXPECT_EQ(windows_launch_candidate("installed menu shortcut Bitwig Studio 5"), bitwig);
  // Without a "menu shortcut" or "program" phrase, the whole rest of the line is the name.
  EXPECT_EQ(windows_launch_candidate("Start REAPER"), (WindowsCandidate{"cmd", {"/C", "start", "", "REAPER"}}));
  // REAPER holds no blank and stays unquoted, but the empty title still needs its pair of quotes.
  EXPECT_EQ(windows_command_line(*windows_launch_candidate("Start REAPER")), R"(cmd /C start "" REAPER)");
  // Each line breaks one condition: a character outside the name rule, 121 bytes, a leading dash
  // once "program " is removed, no blank at all, or a first word that is unknown or differs in
  // case.
  for (const std::string& line :
       {std::string("Start menu shortcut R&B Studio"), std::string("Start menu shortcut C:\\DAW\\daw.exe"),
        std::string("installed program Tools/DAW"), std::string("installed program DAW: Pro"),
        std::string("Start menu shortcut ") + std::string(121, 'a'), std::string("installed program -h"),
        std::string("Start"), std::string("StartREAPER"), std::string("start menu shortcut REAPER"),
        std::string("command reaper")})
    EXPECT_EQ(windows_launch_candidate(line), std::nullopt) << line;
}

TEST(LinuxCandidates, TheProbesThreeForms) {
  using K = LinuxCandidate::Kind;
  // The prefixes include their final blank and are case-sensitive, so "command" alone and "Command
  // ardour8" match nothing. In the line with two blanks the prefix takes one and trimming removes
  // the other, along with the trailing one.
  const std::pair<std::string, std::optional<LinuxCandidate>> cases[] = {
      {"command ardour8", LinuxCandidate{K::Command, "ardour8"}},
      {"app menu entry Ardour 8", LinuxCandidate{K::MenuEntry, "Ardour 8"}},
      {"Flatpak app org.ardour.ardour", LinuxCandidate{K::Flatpak, "org.ardour.ardour"}},
      {"command  bitwig-studio ", LinuxCandidate{K::Command, "bitwig-studio"}},
      {"command ../bin/sh", std::nullopt},
      {"command /usr/bin/ardour8", std::nullopt},
      {"command -c", std::nullopt},
      {"app menu entry a;b", std::nullopt},
      {"Flatpak app org/x", std::nullopt},
      {"Start menu shortcut Bitwig Studio 5", std::nullopt},
      {"installed program REAPER", std::nullopt},
      {"Command ardour8", std::nullopt},
      {"command", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(linux_launch_candidate(line), expected) << line;
}

// Gives each test recording scripts in place of music programs, one reached through PATH and two
// through desktop entries, all writing to one log. Tests set the detected programs, send
// open_program through the rig and then read the log to see what ran.
class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    td::isolate_desktop();
    const auto bin = testing::make_temp_dir("bin");
    td::write_recording_script(bin, "fake-daw", "command", log);
    // The test's folder goes first so that its fake-daw wins over one installed elsewhere; the
    // rest of PATH stays usable.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    // This folder is not put on PATH, so the menu and Flatpak scripts can be reached only through
    // their desktop entries.
    const auto scripts = testing::make_temp_dir("scripts");
    const auto menu = td::write_recording_script(scripts, "menu-daw", "menu", log);
    const auto flatpak = td::write_recording_script(scripts, "flatpak-daw", "flatpak", log);
    // %F stands for a list of files. None are passed at launch, so it must expand to nothing,
    // which the logged line confirms.
    td::write_desktop_entry("lk-fake-daw", "Fake DAW Studio", menu.string() + " %F");
    td::write_desktop_entry("org.example.FakeDaw", "Fake Flatpak DAW", flatpak.string());
    // The program does not exist, so starting this entry has to fail and leave the turn to the
    // next candidate.
    td::write_desktop_entry("lk-broken-daw", "Broken DAW", "/nonexistent/broken-daw");
  }
  // Sets the detected programs: id -> evidence lines.
  void detected(const std::vector<std::pair<std::string, L>>& programs) {
    // Building the list with the JSON library escapes quotes and other special characters in the
    // evidence. The id doubles as the display name.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, evidence] : programs) list.push_back({{"id", id}, {"name", id}, {"evidence", evidence}});
    rig.sh.snapshot->store(testing_rig::snapshot_of(
        R"({"runner_version":"0.3.12","device":{"name":"","server":""},"state":"idle","setup":{"detected":)" +
        list.dump() + R"(,"recipes":[]}})"));
  }
  InvokeResult open(const std::string& id) { return rig.invoke("open_program", nlohmann::json{{"id", id}}.dump()); }

  // Members are constructed before SetUp runs, so the log is ready when the scripts are written
  // with it.
  td::RecordingLog log{testing::sandbox().root / "programs.log"};
  AppRig rig{async::system_clock()};
};

// The "menu-id" case has an entry's id where a Name is expected, and so exercises the second half
// of the match in start_menu_entry.
TEST_F(Programs, EachFormStartsItsProgramDetachedOnNullStreams) {
  detected({{"cmd", {"command fake-daw"}},
            {"menu", {"app menu entry Fake DAW Studio"}},
            {"menu-id", {"app menu entry lk-fake-daw"}},
            {"flatpak", {"Flatpak app org.example.FakeDaw"}}});
  // Pairs each id with the start of its logged line: the script's label and the blank after it.
  const std::pair<const char*, const char*> cases[] = {
      {"cmd", "command "}, {"menu", "menu "}, {"menu-id", "menu "}, {"flatpak", "flatpak "}};
  std::size_t n = 0;
  for (const auto& [id, line] : cases) {
    ASSERT_EQ(open(id), InvokeResult(std::string("null"))) << id;
    // The program runs detached, so its line may appear after the reply. The log keeps growing
    // across the cases, hence the running count.
    ASSERT_TRUE(log.wait_for(++n)) << id;
    // No argument reaches the program, and its three streams are the null device.
    EXPECT_EQ(log.lines().back(), std::string(line) + " /dev/null /dev/null /dev/null") << id;
  }
}

TEST_F(Programs, TheNextCandidateIsTriedWhenOneCannotStart) {
  // The first line has a Windows form and gives no candidate; the next three give candidates that
  // fail. "Fake DAW Studio" then starts, so the last line, which could also start, must not be
  // tried.
  detected({{"daw",
             {"installed program Fake DAW", "command not-installed-daw", "Flatpak app org.example.Missing",
              "app menu entry Broken DAW", "app menu entry Fake DAW Studio", "command fake-daw"}}});
  ASSERT_EQ(open("daw"), InvokeResult(std::string("null")));
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.lines(), L{"menu  /dev/null /dev/null /dev/null"});
}

TEST_F(Programs, RefusalsAndFailures) {
  // The apostrophe in "Nobody's DAW" fails the name rule, so that line gives no candidate. The
  // command missing from PATH is the one candidate, and its failure decides the reply.
  detected({{"none-start", {"command not-installed-daw", "app menu entry Nobody's DAW"}},
            {"unusable", {"Start menu shortcut Bitwig Studio 5", "command /usr/bin/fake-daw", "found somewhere"}},
            {"empty", {}}});
  EXPECT_EQ(open("none-start"), InvokeResult(std::unexpected(std::string(kCouldntOpenProgram))));
  for (const char* id : {"unusable", "empty"})
    EXPECT_EQ(open(id), InvokeResult(std::unexpected(std::string(kNoWayToOpenProgram)))) << id;
  // Ids are compared exactly, so "Empty" does not find "empty".
  for (const char* id : {"missing", "Empty", ""})
    EXPECT_EQ(open(id), InvokeResult(std::unexpected(std::string(kProgramNotHere)))) << id;
  // With no snapshot at all, even an id that was detected a moment ago counts as not here.
  rig.sh.snapshot->store(std::nullopt);
  EXPECT_EQ(open("empty"), InvokeResult(std::unexpected(std::string(kProgramNotHere))));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace lk::gui
