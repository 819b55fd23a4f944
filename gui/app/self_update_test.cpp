// The window's self-update building blocks: version probes, the system update unit followed
// through a scripted `systemctl`, and the program file's identity.
#include "gui/app/self_update.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "gui/app/systemctl_script_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_rig::SystemctlScript;
using testing_rig::unit_status;

// The probe runs the file directly, so it needs the execute bit. The fixture below also passes a
// folder that does not exist yet and relies on write_file to create it.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  lk::testing::write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms(0755));
  return p;
}

TEST(ProbeWindowVersion, OnlyAVersionLineOfTheWindowProgramCounts) {
  const fs::path dir = lk::testing::make_temp_dir("probe");
  // The probe runs without a display even when the window has one.
  ::setenv("DISPLAY", ":99", 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-9", 1);
  // The accepted lines show that any white space separates the words, that a plus sign is kept in
  // the result, and that further words are ignored. 4294967296 is 2 to the power of 32, one more
  // than a part may hold. The last script fails if either display variable reaches it and prints
  // its first argument as the ignored third word.
  const struct {
    const char* body;
    std::optional<std::string> version;
  } cases[] = {
      {"echo 'larkspire-runner 0.3.12 gui_deps=1'", "0.3.12"},
      {"printf 'larkspire-runner\\n  0.3.12\\n'", "0.3.12"},
      {"echo 'larkspire-runner +0.3.+12 gui_deps=x'", "+0.3.+12"},
      {"echo 'larkspire-runner 0.3'", std::nullopt},
      {"echo 'larkspire-runner 0.3.12a'", std::nullopt},
      {"echo 'larkspire-runner v0.3.12'", std::nullopt},
      {"echo 'larkspire-runner 0.3.4294967296'", std::nullopt},
      {"echo 'larkspire-runner 0.3.12.1'", std::nullopt},
      {"echo 'larkspire-runner'", std::nullopt},
      {"echo 'larkspire 0.3.12 gui_deps=1'", std::nullopt},
      {"echo 'larkspire-runner 0.3.12 gui_deps=1'; exit 1", std::nullopt},
      {"[ -z \"$DISPLAY$WAYLAND_DISPLAY\" ] || exit 1; echo \"larkspire-runner 0.3.13 $1\"", "0.3.13"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path p = script(dir, "w" + std::to_string(n++), c.body);
    EXPECT_EQ(probe_window_version(p, 10s), c.version) << c.body;
  }
  // A file that cannot be started gives the same empty answer as a wrong line.
  EXPECT_EQ(probe_window_version(dir / "missing", 10s), std::nullopt);
}

TEST(ProbeWindowVersion, AProgramPastTheLimitGivesNothing) {
  const fs::path dir = lk::testing::make_temp_dir("probe");
  // The valid line is printed before the wait, so the test shows that good output does not count
  // unless the program also ends in time. With exec the sleep takes the shell's place and leaves
  // no child behind.
  const fs::path p = script(dir, "slow", "echo 'larkspire-runner 0.3.12'; exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_window_version(p, 300ms), std::nullopt);
  // Far below the script's 60 s, so the call ended at its limit and did not wait for the program.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(SystemPaths, StoreMembershipComparesWholeComponents) {
  EXPECT_TRUE(lies_under("/nix/store/abc-larkspire/bin/larkspire-runner", "/nix/store/"));
  // The ".." is folded away in the text alone, and a store written without a trailing separator
  // works the same.
  EXPECT_TRUE(lies_under("/nix/store/abc/../abc/x", "/nix/store"));
  // The names begin alike, but "store-other" as a whole component is not "store".
  EXPECT_FALSE(lies_under("/nix/store-other/x", "/nix/store/"));
  EXPECT_FALSE(lies_under("/usr/bin/larkspire-runner", "/nix/store/"));
}

TEST(ExeIdentity, TheFirstCallRecordsLaterCallsCompareWithIt) {
  const fs::path dir = lk::testing::make_temp_dir("exe");
  const fs::path p = dir / "larkspire-runner";
  lk::testing::write_file(p, "one");
  const auto t0 = fs::last_write_time(p);
  ExeIdentity id;
  EXPECT_FALSE(id.changed(p));
  EXPECT_FALSE(id.changed(p));
  // One nanosecond is the smallest step the identity can tell apart.
  fs::last_write_time(p, t0 + 1ns);
  EXPECT_TRUE(id.changed(p));  // nanoseconds count
  // With the first time restored the answer is false again, because the comparison is with the
  // first record and not with the previous call.
  fs::last_write_time(p, t0);
  EXPECT_FALSE(id.changed(p));
  lk::testing::write_file(p, "three");
  // Writing changed the time as well. Putting it back leaves the size, 3 bytes against 5, as the
  // only difference.
  fs::last_write_time(p, t0);
  EXPECT_TRUE(id.changed(p));  // the size alone
  fs::remove(p);
  EXPECT_FALSE(id.changed(p));  // unreadable: no change

  // With nothing recorded at first, a file that appears later has nothing to differ from.
  ExeIdentity missing_at_first;
  EXPECT_FALSE(missing_at_first.changed(dir / "nothing"));
  lk::testing::write_file(dir / "nothing", "x");
  EXPECT_FALSE(missing_at_first.changed(dir / "nothing"));
}

TEST(OwnExePath, IsThisProgram) {
  auto own = own_exe_path();
  ASSERT_TRUE(own);
  // Compares the files themselves and not the spelling of their paths.
  EXPECT_TRUE(fs::equivalent(*own, "/proc/self/exe"));
}

// ---- the system update unit ----

class ServiceUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved up front because system_window_path returns a resolved path. With a link in the
    // temporary folder's own path, neither the store check nor the comparison with store_window
    // would hold.
    const fs::path root = fs::canonical(lk::testing::make_temp_dir("nixos"));
    setup.names.nixos_marker = root / "etc/NIXOS";
    setup.names.store = root / "nix/store/";
    setup.names.system_window = root / "run/current-system/sw/bin/larkspire-runner";
    // Records each wait and returns at once, so tests can count the polls without spending the 2 s
    // between them.
    setup.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    store_window = root / "nix/store/abc-larkspire-0.3.13/bin/larkspire-runner";
    script(store_window.parent_path(), "larkspire-runner", "echo 'larkspire-runner 0.3.13 gui_deps=1'");
    fs::create_directories(setup.names.system_window.parent_path());
    fs::create_symlink(store_window, setup.names.system_window);
  }
  // The setup is read at each call, so a test may change it or the tree before running.
  UpdateOutcome run(const std::string& unit = "larkspire-update.service") { return service_update(unit, setup); }

  SystemctlScript systemctl;
  SelfUpdateSetup setup;
  std::vector<std::chrono::milliseconds> sleeps;
  fs::path store_window;
};

// Builds the state alone; the version of an outcome is checked separately where it matters.
WindowUpdateState failed(std::string_view message, std::optional<std::string> detail = std::nullopt) {
  return window_update::Failed{std::string(message), std::move(detail)};
}

TEST_F(ServiceUpdate, AUnitThatRunsAndSucceedsEndsWithTheNewSystemVersion) {
  // Seen running first, the unit counts as finished at its first "inactive", without the ten quiet
  // polls.
  systemctl.polls({unit_status("activating"), unit_status("inactive", "success")});
  const UpdateOutcome out = run();
  EXPECT_EQ(out.state, WindowUpdateState(window_update::Done{"0.3.13"}));
  EXPECT_EQ(out.version, "0.3.13");
  const std::string show = "show -p ActiveState -p Result -p ExecMainStatus larkspire-update.service";
  EXPECT_EQ(systemctl.log(),
            (std::vector<std::string>{"start --no-block --no-ask-password larkspire-update.service", show, show}));
  // One start and two queries, each with the variable in its environment.
  EXPECT_EQ(systemctl.env(), std::vector<std::string>(3, "LC_ALL=C"));
  // There is a wait before each query, the first included, so two queries make two waits.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(2, 2s));
}

TEST_F(ServiceUpdate, AFailedOrUnsuccessfulUnitNamesItsResult) {
  // The third case fails after two quiet polls, without the unit ever being seen running. The last
  // one leaves out two keys, and their values come out empty in the detail.
  const struct {
    std::vector<std::string> polls;
    const char* detail;
  } cases[] = {
      {{unit_status("activating"), unit_status("inactive", "exit-code", "1")}, "result=exit-code status=1"},
      {{unit_status("failed", "timeout", "0")}, "result=timeout status=0"},
      {{unit_status("inactive"), unit_status("inactive"), unit_status("failed", "signal", "9")},
       "result=signal status=9"},
      {{"ActiveState=failed\n"}, "result= status="},
  };
  for (const auto& c : cases) {
    systemctl.polls(c.polls);
    const UpdateOutcome out = run();
    EXPECT_EQ(out.state, failed(kNotInstalled, c.detail)) << c.detail;
    EXPECT_EQ(out.version, std::nullopt);
  }
}

TEST_F(ServiceUpdate, AUnitNeverSeenActiveCountsAsDoneAfterTheTenthQuietPoll) {
  fs::remove(setup.names.system_window);  // nothing to probe: done without a version
  // The first state is one the loop does not know, so it counts neither as running nor as quiet.
  // The second answer has to serve all remaining polls.
  systemctl.polls({"ActiveState=reloading-not\n", unit_status("inactive")});
  const UpdateOutcome out = run("tessaly-update.service");
  EXPECT_EQ(out.state, WindowUpdateState(window_update::Done{}));
  EXPECT_EQ(sleeps.size(), 11u);  // one poll with another state, then ten quiet ones
}

TEST_F(ServiceUpdate, ARefusedStartSaysWhy) {
  // The first case has blank lines ahead of its message and another line after it; only the
  // message becomes the detail. "access denied" in lower case is not taken as a refusal, and empty
  // error text leaves no detail.
  const struct {
    int status;
    const char* err;
    std::string_view message;
    std::optional<std::string> detail;
  } cases[] = {
      {4, "\n  \nFailed to start larkspire-update.service: Access denied\nSee system logs.\n", kNotAllowed,
       "Failed to start larkspire-update.service: Access denied"},
      {1, "Interactive authentication required.", kNotAllowed, "Interactive authentication required."},
      {1, "Caller not authorized", kNotAllowed, "Caller not authorized"},
      {1, "access denied", kNotInstalled, "access denied"},
      {5, "Failed to start larkspire-update.service: Unit not found.", kNotInstalled,
       "Failed to start larkspire-update.service: Unit not found."},
      {1, "", kNotInstalled, std::nullopt},
  };
  for (const auto& c : cases) {
    systemctl.start(c.status, c.err);
    EXPECT_EQ(run().state, failed(c.message, c.detail)) << c.err;
  }
  // A start that fails returns before the first poll, so nothing was waited for.
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(ServiceUpdate, AStartPastItsLimitCountsAsRefused) {
  // The scripted exit status is 0, but it would come long after the 300 ms limit. The killed call
  // counts as failed and has no error text, hence no detail.
  systemctl.start(0, "", "30");
  setup.systemctl_limit = 300ms;
  EXPECT_EQ(run().state, failed(kNotInstalled));
}

TEST_F(ServiceUpdate, UnknownUnitsAndAMissingSystemctl) {
  EXPECT_EQ(run("other.service").state, failed(kNotInstalled, "unknown update unit"));
  // The name is checked before anything is run, so systemctl never sees an unknown unit.
  EXPECT_TRUE(systemctl.log().empty());
  SystemctlScript::remove_from_path();
  // Being unable to run systemctl has a detail of its own, unlike the timed-out start above.
  EXPECT_EQ(run().state, failed(kNotInstalled, "systemctl is not available"));
}

TEST_F(ServiceUpdate, TheSystemWindowPathMustLieInTheStore) {
  // The answer is the file in the store, not the link that leads to it.
  EXPECT_EQ(system_window_path(setup.names), store_window);
  // A working window program with a valid version line, so its place outside the store is the only
  // reason to turn it down.
  const fs::path outside = lk::testing::make_temp_dir("usr") / "larkspire-runner";
  script(outside.parent_path(), "larkspire-runner", "echo 'larkspire-runner 0.3.13'");
  // Removes the link and not its target; a new link cannot be made while the old one is there.
  fs::remove(setup.names.system_window);
  fs::create_symlink(outside, setup.names.system_window);
  EXPECT_EQ(system_window_path(setup.names), std::nullopt);
}

}  // namespace
}  // namespace lk::gui
