/*
 * Checks the version-line parser on plain strings and the inspection on small shell scripts that
 * play the window program. `WindowFixture` gives each case its own folder, writes the script there
 * and builds the document it is compared with. The scripts are really started through
 * `ProcessProbe`, so exit codes, time-outs and start failures take the same path as with a real
 * program.
 */
#include "runner/update/window.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/hermetic.hpp"

namespace lk::update {
namespace {

namespace fs = std::filesystem;
using Action = WindowProgramAction;

// The rows go from readable levels through unreadable ones, which fall back to 1, to lines that
// are no version line at all. 4294967296 is one more than a 32-bit level can hold.
TEST(ParseVersionLine, Cases) {
  const struct {
    const char* text;
    std::optional<VersionLine> want;
  } cases[] = {
      {"larkspire-runner 0.3.12 gui_deps=1\n", VersionLine{"0.3.12", 1}},
      {"larkspire-runner 0.3.12 gui_deps=3", VersionLine{"0.3.12", 3}},
      {"larkspire-runner 0.3.12 gui_deps=+7", VersionLine{"0.3.12", 7}},
      {"larkspire-runner 0.3.12", VersionLine{"0.3.12", 1}},
      {"larkspire-runner 0.3.12 gui_deps=", VersionLine{"0.3.12", 1}},
      {"larkspire-runner 0.3.12 gui_deps=x", VersionLine{"0.3.12", 1}},
      {"larkspire-runner 0.3.12 gui_deps=+", VersionLine{"0.3.12", 1}},
      {"larkspire-runner 0.3.12 gui_deps=-1", VersionLine{"0.3.12", 1}},
      {"larkspire-runner 0.3.12 gui_deps=4294967296", VersionLine{"0.3.12", 1}},
      {"larkspire-runner 0.3.12 gui_deps=2x", VersionLine{"0.3.12", 1}},
      {"larkspire-runner 0.3.12 gui_deps=x gui_deps=2", VersionLine{"0.3.12", 1}},  // only the first counts
      {"larkspire-runner 0.3.12-beta gui_deps=2", VersionLine{"0.3.12-beta", 2}},
      {"larkspire-runner\n0.3.12\n", VersionLine{"0.3.12", 1}},  // spread over two lines
      {"  larkspire-runner\t0.3.12 extra gui_deps=2 ", VersionLine{"0.3.12", 2}},
      {"larkspire 0.3.12 gui_deps=1", std::nullopt},
      {"Larkspire-runner 0.3.12", std::nullopt},
      {"larkspire-runner 0.3", std::nullopt},
      {"larkspire-runner v0.3.12", std::nullopt},
      {"larkspire-runner", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_line(c.text), c.want) << c.text;
}

// Runs a fixed script body instead of the file, so tests need no real program.
struct WindowFixture {
  fs::path dir = lk::testing::make_temp_dir("win");
  fs::path runner = dir / "larkspire";
  fs::path window = dir / "larkspire-runner";
  // Not const, so a test can put in a probe with a shorter limit.
  ProcessProbe probe{std::chrono::seconds(5)};

  void window_script(std::string_view body) {
    lk::testing::write_file(window, "#!/bin/sh\n" + std::string(body));
    // The script must be executable, or the probe could not start it and every version would read
    // as 0.0.0.
    fs::permissions(window, fs::perms(0755));
  }
  static api::Meta meta(std::string version, std::optional<std::uint32_t> gui_deps = std::nullopt) {
    api::Meta m;
    // The release has to exist before its fields are set through the arrow.
    m.latest_runner = api::Latest{};
    m.latest_runner->version = std::move(version);
    m.latest_runner->gui_deps = gui_deps;
    return m;
  }
  Action inspect(const api::Meta& m) { return inspect_window_program(runner, m, probe); }
};

TEST(InspectWindowProgram, VersionsAndLevels) {
  // The "same version" row asks for level 5 on purpose: the version is compared first, so the
  // higher level must not matter. The last row prints an empty line, which counts as level 1 and
  // falls short of 2.
  const struct {
    const char* name;
    const char* prints;
    const char* release;
    std::optional<std::uint32_t> gui_deps;
    Action want;
  } cases[] = {
      {"older, release without level", "larkspire-runner 0.3.12 gui_deps=1", "0.3.13", std::nullopt, Action::SwapIn},
      {"older, release needs level 2", "larkspire-runner 0.3.12 gui_deps=1", "0.3.13", 2, Action::NeedsSystemParts},
      {"older, installed above release level", "larkspire-runner 0.3.12 gui_deps=3", "0.3.13", 2, Action::SwapIn},
      {"same version", "larkspire-runner 0.3.13 gui_deps=1", "0.3.13", 5, Action::Nothing},
      {"newer installed", "larkspire-runner 0.3.14", "0.3.13", std::nullopt, Action::Nothing},
      {"unreadable release version", "larkspire-runner 0.3.12", "next", std::nullopt, Action::Nothing},
      {"another program's line counts as 0.0.0", "other-program 9.9.9", "0.3.13", std::nullopt, Action::SwapIn},
      {"not a version counts as 0.0.0", "larkspire-runner x0.3.12", "0.0.1", std::nullopt, Action::SwapIn},
      {"0.0.0 is at level 1", "", "0.3.13", 2, Action::NeedsSystemParts},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so no script of an earlier row is left.
    WindowFixture f;
    f.window_script("echo '" + std::string(c.prints) + "'\n");
    EXPECT_EQ(f.inspect(WindowFixture::meta(c.release, c.gui_deps)), c.want) << c.name;
  }
}

TEST(InspectWindowProgram, ProgramsThatDoNotAnswerCountAsZero) {
  // The first body prints version 0.3.14 at level 9. If its output counted despite the exit code,
  // the release 0.0.1 would be older and the answer `Nothing`, so the expected `SwapIn` proves
  // that it was thrown away.
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"valid line, exit 1", "echo larkspire-runner 0.3.14 gui_deps=9\nexit 1\n"},
      {"never ends", "exec sleep 30\n"},
  };
  for (const auto& c : cases) {
    WindowFixture f;
    f.probe = ProcessProbe(std::chrono::milliseconds(300));  // stands in for the 15 s limit
    f.window_script(c.body);
    EXPECT_EQ(probe_window_program(f.window, f.probe), std::nullopt) << c.name;
    // Read as 0.0.0 at level 1: any readable newer release is offered.
    EXPECT_EQ(f.inspect(WindowFixture::meta("0.0.1")), Action::SwapIn) << c.name;
    // With the release at level 2, the assumed level 1 shows as well, not just the assumed
    // version.
    EXPECT_EQ(f.inspect(WindowFixture::meta("0.0.1", 2)), Action::NeedsSystemParts) << c.name;
  }
  WindowFixture f;
  lk::testing::write_file(f.window, "not a program");  // cannot be started
  fs::permissions(f.window, fs::perms(0755));
  // A failed start must count like a silent program and not end the inspection with `Nothing`.
  EXPECT_EQ(f.inspect(WindowFixture::meta("0.0.1")), Action::SwapIn);
}

TEST(InspectWindowProgram, NothingToLookAt) {
  WindowFixture f;
  // Version 0.3.12 would be offered 0.3.13, so here it is the empty document that gives `Nothing`.
  f.window_script("echo larkspire-runner 0.3.12\n");
  EXPECT_EQ(f.inspect(api::Meta{}), Action::Nothing) << "no newest release";
  EXPECT_EQ(inspect_window_program("/Applications/Larkspire.app/Contents/MacOS/larkspire", WindowFixture::meta("0.3.13"),
                                   f.probe),
            Action::Nothing)
      << "inside a bundle";

  WindowFixture missing;
  EXPECT_EQ(missing.inspect(WindowFixture::meta("0.3.13")), Action::Nothing) << "no window program";
  WindowFixture folder;
  // The name exists, so a mere existence check would pass; the file type has to turn it away.
  fs::create_directories(folder.window);
  EXPECT_EQ(folder.inspect(WindowFixture::meta("0.3.13")), Action::Nothing) << "a folder of that name";

  WindowFixture linked;
  // The script lies under another name, and only the link has the name that is looked for.
  const fs::path real = linked.dir / "real-window";
  lk::testing::write_file(real, "#!/bin/sh\necho larkspire-runner 0.3.12\n");
  fs::permissions(real, fs::perms(0755));
  fs::create_symlink(real, linked.window);
  EXPECT_EQ(linked.inspect(WindowFixture::meta("0.3.13")), Action::SwapIn) << "a link counts as its target";

  WindowFixture refused;
  // The script is the same older version that is swapped in elsewhere, so only the refused folder
  // explains `Nothing`.
  refused.window_script("echo larkspire-runner 0.3.12\n");
  // A write-test file of this process left behind makes the location check refuse.
  lk::testing::write_file(refused.dir / (".larkspire-write-test-" + std::to_string(::getpid())), "");
  EXPECT_EQ(refused.inspect(WindowFixture::meta("0.3.13")), Action::Nothing) << "location refused";
}

}  // namespace
}  // namespace lk::update
