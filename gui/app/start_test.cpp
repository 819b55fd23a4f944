/*
 * Checks the name, argument and folder rules against a controlled environment. The tests change
 * process-wide variables, so each sets those its result depends on or starts from the sandbox's
 * values. Hostname files are either written to a temporary folder or absent, which keeps the real
 * machine's name out of the results.
 */
#include "gui/app/start.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

struct NameCase {
  const char* file;      // hostname file contents; nullptr: no file
  const char* hostname;  // HOSTNAME; nullptr: unset
  const char* computername;
  const char* user;
  const char* username;
  const char* expected;
};

// nullptr removes the variable while "" sets it to empty. The table needs both, because an empty
// USER still hides USERNAME but an absent one does not.
void set_or_unset(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

TEST(DefaultComputerName, Table) {
  // Long enough to count as generic, unlike the 23-character name in the next test. It must
  // outlive `cases`, which keeps only a pointer to its text.
  const std::string long25(25, 'q');
  const NameCase cases[] = {
      {nullptr, "Rehearsal-Room", nullptr, "mia", nullptr, "Rehearsal-Room"},
      {nullptr, "DESKTOP-7QK2M1B", nullptr, "mia", nullptr, "Mia's Linux computer"},
      {nullptr, "DESKTOP-7QK2M1B", nullptr, "Administrator", nullptr, "Linux computer"},
      {nullptr, "DESKTOP-7QK2M1B", nullptr, "ROOT", nullptr, "Linux computer"},
      // An empty USER wins over USERNAME.
      {nullptr, "DESKTOP-7QK2M1B", nullptr, "", "mia", "Linux computer"},
      {nullptr, "DESKTOP-7QK2M1B", nullptr, nullptr, "  mia ", "Mia's Linux computer"},
      {nullptr, "DESKTOP-7QK2M1B", nullptr, "ßen", nullptr, "SSen's Linux computer"},
      {nullptr, "DESKTOP-7QK2M1B", nullptr, "émile", nullptr, "Émile's Linux computer"},
      {nullptr, long25.c_str(), nullptr, "mia", nullptr, "Mia's Linux computer"},
      {nullptr, nullptr, "PC", "mia", nullptr, "Mia's Linux computer"},
      {nullptr, "", "Drum-Room", "mia", nullptr, "Drum-Room"},
      // The hostname file comes first, trimmed.
      {" Studio-B\n", "Rehearsal-Room", nullptr, "mia", nullptr, "Studio-B"},
      {"  \n", "Rehearsal-Room", nullptr, "mia", nullptr, "Rehearsal-Room"},
      // Nothing at all: the host text "this computer" is no generic name.
      {nullptr, nullptr, nullptr, "mia", nullptr, "this computer"},
  };
  for (const NameCase& c : cases) {
    // Without file contents the path stays unwritten, so reading it fails and the name comes from
    // the variables.
    const auto file = testing::make_temp_dir("host") / "hostname";
    if (c.file) testing::write_file(file, c.file);
    // All four variables are set or removed for every row, since values left by the row before
    // would otherwise decide the result.
    set_or_unset("HOSTNAME", c.hostname);
    set_or_unset("COMPUTERNAME", c.computername);
    set_or_unset("USER", c.user);
    set_or_unset("USERNAME", c.username);
    EXPECT_EQ(default_computer_name(file), c.expected)
        << "file=" << (c.file ? c.file : "-") << " host=" << (c.hostname ? c.hostname : "-")
        << " user=" << (c.user ? c.user : "-");
  }
}

TEST(DefaultComputerName, CutTo64Characters) {
  ::setenv("HOSTNAME", "DESKTOP-7QK2M1B", 1);
  ::setenv("USER", (std::string(59, 'z') + "é").c_str(), 1);
  // The user name has 60 characters, so 4 of the 64 remain for "'s L". The "é" takes two bytes,
  // making the result 65 bytes long: the limit counts characters, not bytes.
  EXPECT_EQ(default_computer_name("/nonexistent/hostname"), "Z" + std::string(58, 'z') + "é's L");
  ::setenv("HOSTNAME", ("Studio-" + std::string(16, 'x')).c_str(), 1);
  // 7 + 16 = 23 characters: not generic, so the name is kept whole and USER plays no part.
  EXPECT_EQ(default_computer_name("/nonexistent/hostname"), "Studio-" + std::string(16, 'x'));
}

TEST(Arguments, VersionTable) {
  struct Case {
    std::vector<std::string_view> args;
    bool version;
  };
  const Case cases[] = {
      {{"--version"}, true},          {{"--hidden", "-V"}, true}, {{"-V", "x"}, true},
      {{"--Version"}, false},         {{"-v"}, false},            {{"--version=1"}, false},
      {{}, false},                    {{"--background"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(wants_version(c.args), c.version) << (c.args.empty() ? "" : c.args[0]);
  // Pins the exact text, version number included, so this line has to change whenever
  // `window_version` does.
  EXPECT_EQ(version_line(), "larkspire-runner 0.3.12 gui_deps=1\n");
}

TEST(WindowFolder, FollowsStateHome) {
  // Must run before XDG_STATE_HOME is overwritten below, as it expects the sandbox's own value.
  EXPECT_EQ(window_state_dir(), testing::sandbox().state_home / "larkspire");
  ::setenv("XDG_STATE_HOME", "relative", 1);
  // A relative XDG_STATE_HOME is ignored, and the folder under the home directory is used instead.
  EXPECT_EQ(window_state_dir(), testing::sandbox().home / ".local/state/larkspire");
}

}  // namespace
}  // namespace lk::gui
