/*
 * Tests the band check at three levels: the bare name comparison, the check against a scripted
 * console, and the command working on a real device file in temporary directories. The scripted
 * console supplies the terminal flag and the answer, and records printed lines and questions, so
 * the tests can prove that a question was not asked. The file tests write a starting state, run
 * the code and then read the file back.
 */
#include "runner/cli/band_confirmation.hpp"

#include <gtest/gtest.h>

#include "runner/cli/scripted_console_testing.hpp"

#include <vector>

#include "testing/hermetic.hpp"

namespace lk::cli {
namespace {

namespace fs = std::filesystem;

using FakeUi = cli::testing::ScriptedConsole;

TEST(BandConfirmation, NamesMatchTrimmedWithOnlyAsciiFolded) {
  struct Case {
    std::string expected, band;
    bool match;
  };
  // Only the outer white space is dropped, so the doubled inner space keeps two names apart. An
  // empty name equals a blank one, since both trim to nothing.
  const Case cases[] = {
      {" the WRENS ", "The Wrens", true},
      {"\u00a0The Wrens\u3000", "the wrens\t", true},  // Unicode white space trims too
      {"ÄRGER", "ärger", false},
      {"The Wrens", "The  Wrens", false},
      {"", "  ", true},
      {"The Wren", "The Wrens", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bands_match(c.expected, c.band), c.match) << c.expected << "|" << c.band;
}

TEST(BandConfirmation, CheckPrintsTheMismatchThenAsksOnlyAtATerminal) {
  {
    FakeUi ui;
    ui.terminal = true;
    EXPECT_TRUE(check_band_confirmation(" the WRENS ", "The Wrens", ui));
    EXPECT_TRUE(ui.lines.empty());
    EXPECT_TRUE(ui.asked.empty());
  }
  {
    FakeUi ui;  // no terminal
    // `Ä` and `ä` are both two bytes in UTF-8, so the lengths agree and it is the byte comparison
    // that rejects the pair.
    EXPECT_FALSE(check_band_confirmation("ÄRGER", "ärger", ui));
    EXPECT_EQ(ui.lines, std::vector<std::string>{"Expected band ÄRGER but the server paired this runner to ärger."});
    EXPECT_TRUE(ui.asked.empty());
  }
  {
    FakeUi ui;
    ui.terminal = true;
    ui.answer = true;
    // The mismatch does not settle the matter at a terminal: the line is printed first, then the
    // scripted yes decides, so the result is true.
    EXPECT_TRUE(check_band_confirmation("Other", "The \x1b[31mWrens", ui));
    // The line shows the server's name without its escape; the question gets it as received.
    EXPECT_EQ(ui.lines, std::vector<std::string>{"Expected band Other but the server paired this runner to The Wrens."});
    EXPECT_EQ(ui.asked, std::vector<std::string>{"The \x1b[31mWrens"});
  }
  {
    FakeUi ui;
    EXPECT_FALSE(check_band_confirmation(std::nullopt, "The Wrens", ui));
    EXPECT_TRUE(ui.lines.empty());
  }
}

// The framework builds a new fixture object for each test, so the directory members are
// initialised anew every time.
class ConfirmPairing : public ::testing::Test {
 protected:
  state::RunnerDirs dirs{lk::testing::make_temp_dir("config"), lk::testing::make_temp_dir("data")};
  fs::path device_path() const { return state::device_state_path(dirs); }
  // The assertion returns from this helper only; the calling test is marked failed but carries on.
  void save(bool paired, bool confirmed, bool revoked = false) {
    ASSERT_TRUE(state::save_device_state({"https://s.example", "PC", "d1", "b1", "ärger", paired, confirmed, revoked},
                                         device_path()));
  }
  // Both dereferences need a loadable, existing file, so call this only after `save` has
  // succeeded.
  bool stored_confirmed() const { return (*state::load_device_state(device_path()))->band_confirmed; }
};

TEST_F(ConfirmPairing, NotPairedCreatesNothing) {
  FakeUi ui;
  ui.terminal = true;
  auto missing = confirm_pairing(dirs, std::nullopt, ui);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "not paired");
  EXPECT_FALSE(fs::exists(device_path()));
  // Second way of being unpaired: the file exists but its flag is false. Comparing the bytes
  // afterwards shows that the refusal comes before any write.
  save(false, false);
  const std::string before = lk::testing::read_file(device_path());
  auto unpaired = confirm_pairing(dirs, std::nullopt, ui);
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().to_string(), "not paired");
  EXPECT_EQ(lk::testing::read_file(device_path()), before);
  EXPECT_TRUE(ui.asked.empty());
}

TEST_F(ConfirmPairing, OutcomeReplacesTheStoredFlagBothWays) {
  struct Case {
    const char* name;
    bool stored, revoked, terminal, answer;
    std::optional<std::string> expected;
    bool confirmed;
    int code;
  };
  // In every row the stored flag is the opposite of the expected one, so code that left the file
  // alone would fail each of them. The second row scripts a yes but has no terminal, which shows
  // that the answer goes unused.
  const Case cases[] = {
      {"matching expected band", false, false, false, false, " äRGER ", true, 0},
      {"non-ASCII case differs, no terminal", true, false, false, true, "ÄRGER", false, 2},
      {"confirmed before, answered n", true, false, true, false, std::nullopt, false, 2},
      {"revoked, answered y", false, true, true, true, std::nullopt, true, 0},
  };
  for (const Case& c : cases) {
    save(true, c.stored, c.revoked);
    FakeUi ui;
    ui.terminal = c.terminal;
    ui.answer = c.answer;
    const fs::path out_path = lk::testing::make_temp_dir("out") / "out";
    std::FILE* out = std::fopen(out_path.c_str(), "w");
    auto code = confirm_command(dirs, c.expected, ui, out, stderr);
    // Closing flushes the buffered line; reading the file earlier could find it empty.
    std::fclose(out);
    ASSERT_TRUE(code) << c.name;
    EXPECT_EQ(*code, c.code) << c.name;
    EXPECT_EQ(stored_confirmed(), c.confirmed) << c.name;
    EXPECT_EQ(lk::testing::read_file(out_path),
              c.confirmed ? "Confirmed. Uploads enabled.\n" : "Not confirmed. Uploads stay disabled.\n")
        << c.name;
    // Loading and saving the whole record must carry the revoked flag through unchanged.
    EXPECT_EQ((*state::load_device_state(device_path()))->revoked, c.revoked) << c.name;
  }
}

TEST_F(ConfirmPairing, WithoutATerminalOrAnExpectedBandNothingChanges) {
  const fs::path out_dir = lk::testing::make_temp_dir("out");
  for (bool stored : {true, false}) {
    save(true, stored);
    const std::string before = lk::testing::read_file(device_path());
    FakeUi ui;
    ui.terminal = false;
    // A scripted yes makes a wrongly asked question visible: with the stored flag false, it would
    // turn the flag on and change the file.
    ui.answer = true;
    // Mode "w" truncates, so the second round does not see the first round's text.
    std::FILE* out = std::fopen((out_dir / "out").c_str(), "w");
    std::FILE* err = std::fopen((out_dir / "err").c_str(), "w");
    auto code = confirm_command(dirs, std::nullopt, ui, out, err);
    std::fclose(out);
    std::fclose(err);
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 2);
    EXPECT_EQ(lk::testing::read_file(device_path()), before) << stored;
    EXPECT_EQ(lk::testing::read_file(out_dir / "out"), "");
    EXPECT_EQ(lk::testing::read_file(out_dir / "err"),
              "error: there is no terminal to ask on and no --expect-band was given; nothing was changed\n\n"
              "Run `larkspire confirm` in a terminal and answer the question, or name the band:\n"
              "  larkspire confirm --expect-band \"ärger\"\n");
    EXPECT_TRUE(ui.asked.empty());
  }
  // Not being paired is still the first thing said.
  fs::remove(device_path());
  FakeUi ui;
  auto missing = confirm_command(dirs, std::nullopt, ui, stdout, stderr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "not paired");
  EXPECT_FALSE(fs::exists(device_path()));
}

}  // namespace
}  // namespace lk::cli
