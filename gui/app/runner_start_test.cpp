// Starting the runner from the window: where its program file is looked for, the page command,
// the tray item and the automatic start on an injected clock. The real start of the real
// runner is checked with the window program itself (window_process_test.cpp).
#include "gui/app/runner_start.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "gui/app/app_rig_testing.hpp"
#include "gui/app/systemctl_script_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_rig::AppRig;

// Nothing runs these files: locate_runner is tested on their presence alone, so no execute
// permission is set here.
void make_file(const fs::path& p) { testing::write_file(p, "#!/bin/sh\n"); }

TEST(LocateRunner, BesideTheWindowFirstThenThePerUserFolder) {
  const fs::path bin = testing::make_temp_dir("bin");
  // The two folders stay separate so that each expected path shows which of the two places
  // answered.
  const fs::path user = testing::make_temp_dir("user");
  const fs::path window = bin / "larkspire-runner";
  make_file(window);

  EXPECT_EQ(locate_runner(window, user), std::nullopt);  // neither
  make_file(user / "larkspire");
  EXPECT_EQ(locate_runner(window, user), user / "larkspire");
  // Without a known window path there is no folder to look beside, and the per-user folder still
  // counts.
  EXPECT_EQ(locate_runner(std::nullopt, user), user / "larkspire");
  EXPECT_EQ(locate_runner(window, std::nullopt), std::nullopt);
  make_file(bin / "larkspire");
  EXPECT_EQ(locate_runner(window, user), bin / "larkspire");  // beside the window wins

  // A folder of that name does not count; the per-user file is taken.
  const fs::path bin2 = testing::make_temp_dir("bin");
  // This needs a fresh folder: the first one already holds a real larkspire file, which would win
  // before the per-user file is tried.
  fs::create_directory(bin2 / "larkspire");
  // The window file was never created in this folder. The lookup needs only the path's parent, not
  // an existing window program.
  EXPECT_EQ(locate_runner(bin2 / "larkspire-runner", user), user / "larkspire");
  // Nor does a name only on PATH.
  fs::create_directories(testing::sandbox().root / "path");
  make_file(testing::sandbox().root / "path" / "larkspire");
  ::setenv("PATH", (testing::sandbox().root / "path").c_str(), 1);
  // The per-user folder is withheld, so the file on PATH is the only regular file of that name the
  // lookup could still find.
  EXPECT_EQ(locate_runner(bin2 / "larkspire-runner", std::nullopt), std::nullopt);
}

TEST(LocateRunner, PerUserFolderFollowsTheDataHome) {
  // The sandbox sets the data home. The second check needs the variable gone, because the fallback
  // under the home folder applies only without it.
  EXPECT_EQ(runner_user_dir(), testing::sandbox().data_home / "Larkspire");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(runner_user_dir(), testing::sandbox().home / ".local" / "share" / "Larkspire");
}

TEST(RunnerStart, NoRunnerFileIsTheOneSentence) {
  // The test program's own folder holds no "larkspire", and the hermetic data home none.
  EXPECT_EQ(start_runner_blocking(), RunnerStart(std::unexpected(std::string(kStartFailed))));
}

TEST(RunnerStart, TheRunnerLeadsItsOwnSessionWithNullStreams) {
  // A stand-in runner that reports its arguments, session and streams, then waits to be ended.
  const fs::path dir = testing::make_temp_dir("runner");
  const fs::path out = dir / "seen";
  // The streams are read before the braces redirect standard output, and through $$, which stays
  // the main shell's id inside the substitution; otherwise descriptor 1 would name the output file
  // or a pipe. The report is written under a temporary name and renamed, so the file waited for
  // below is complete once it exists.
  testing::write_file(dir / "larkspire",
                      "#!/bin/sh\n"
                      "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                      "{ echo \"$*\"; ps -o sid= -p $$; echo $$; echo \"$streams\";"
                      "  pwd; echo \"$LK_MARK\"; } > \"" + out.string() + ".tmp\"\n"
                      "mv \"" + out.string() + ".tmp\" \"" + out.string() + "\"\n");
  // The script is started directly, so it needs the execute bit.
  fs::permissions(dir / "larkspire", fs::perms::owner_all);
  ::setenv("LK_MARK", "passed on", 1);
  auto pid = spawn_runner(dir / "larkspire");
  ASSERT_TRUE(pid) << pid.error().to_string();
  // Waits at most 1000 × 5 ms = 5 s for the renamed report.
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(5ms);
  std::istringstream seen(testing::read_file(out));
  // The reads follow the order in which the script prints: arguments, session, process id, three
  // streams, working folder, environment mark.
  std::string args, sid, self, in, o, e, cwd, mark;
  std::getline(seen, args);
  std::getline(seen, sid);
  std::getline(seen, self);
  std::getline(seen, in);
  std::getline(seen, o);
  std::getline(seen, e);
  std::getline(seen, cwd);
  std::getline(seen, mark);
  EXPECT_EQ(args, "run");
  // ps may pad the number with spaces. Comparing as numbers ignores that, while comparing the text
  // would not.
  EXPECT_EQ(std::stol(sid), std::stol(self));  // the leader of its own session
  // The returned id is that of the runner itself, not of a helper process in between.
  EXPECT_EQ(std::stol(self), *pid);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(o, "/dev/null");
  EXPECT_EQ(e, "/dev/null");
  // The working folder and the environment are inherited; only the session and the streams differ
  // from the window's.
  EXPECT_EQ(cwd, fs::current_path().string());
  EXPECT_EQ(mark, "passed on");
}

// Stands in for the real start and counts its calls. A default outcome is the successful one; a
// test that wants a failure sets it before the start can run. The counter is atomic because the
// test thread reads it while tasks run elsewhere.
struct Counting {
  std::atomic<int> calls{0};
  RunnerStart outcome;
  // The returned function holds a pointer to this object, so the object has to outlive every use
  // of it.
  RunnerStarter starter() {
    return [this] {
      ++calls;
      return outcome;
    };
  }
};

template <class Task>
void run_task(AppRig& rig, Task task) {
  // Detached: the task's end is not reported back, so tests judge it by the shell's records, the
  // shared flags and the clock's timers.
  asio::co_spawn(rig.ctx, std::move(task), asio::detached);
}

TEST(RunnerStart, PageCommandResolvesStartingOrRejects) {
  AppRig rig(async::system_clock());
  Counting ok;
  rig.app.hooks.start_runner = ok.starter();
  // The result is JSON text, which is why the expected word carries its own quotes.
  EXPECT_EQ(rig.invoke("start_runner"), InvokeResult(std::string("\"Starting…\"")));
  EXPECT_EQ(ok.calls, 1);
  Counting fails;
  fails.outcome = std::unexpected(std::string(kStartFailed));
  // Replacing the hook on the same rig shows that the command uses the hook in place when it is
  // invoked.
  rig.app.hooks.start_runner = fails.starter();
  EXPECT_EQ(rig.invoke("start_runner"), InvokeResult(std::unexpected(std::string(kStartFailed))));
  // The command neither shows the window nor marks the runner as starting.
  EXPECT_EQ(rig.shell.count("show"), 0u);
  EXPECT_EQ(rig.shell.count("view"), 0u);
  EXPECT_FALSE(rig.sh.runner_starting.load());
}

TEST(RunnerStart, TheTrayItemShowsTheWindowAndNotices) {
  for (bool works : {true, false}) {
    AppRig rig(async::system_clock());
    Counting start;
    if (!works) start.outcome = std::unexpected(std::string(kStartFailed));
    run_task(rig, tray_start_runner_task(&rig.app, start.starter()));
    // A working start gives one notice. A failing one gives two, the starting word and then the
    // reason.
    ASSERT_TRUE(rig.shell.wait_for("notice", works ? 1 : 2));
    // Leaves time for a surplus notice to arrive, which the exact list comparison below would then
    // catch.
    std::this_thread::sleep_for(50ms);
    const auto all = rig.shell.all();
    // Has to stop the test here, since the next lines index the first two records.
    ASSERT_GE(all.size(), 2u);
    // The window comes up before the first notice, so the notice has somewhere to appear.
    EXPECT_EQ(all[0].what, "show");
    EXPECT_EQ(all[1].payload, "\"Starting…\"");
    std::vector<std::string> want{"\"Starting…\""};
    if (!works) want.push_back("\"" + std::string(kStartFailed) + "\"");
    EXPECT_EQ(rig.shell.payloads("notice"), want);
    EXPECT_FALSE(rig.sh.runner_starting.load());
  }
}

// Drives the automatic start by hand. The clock is declared before the rig because the rig is
// built on it, and members are initialised in declaration order.
class AutoStart : public ::testing::Test {
 protected:
  // Call this before each advance. The task runs on its own, and a timer set after the clock has
  // moved would count from the later time, so the step meant for it would be lost. Gives up after
  // about 2 s.
  void wait_asleep() {
    for (int i = 0; i < 2000 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.pending_timers(), 1u);
  }
  async::ManualClock clock;
  AppRig rig{clock};
  Counting start;
};

TEST_F(AutoStart, ASnapshotWithinTheDelayStartsNothing) {
  run_task(rig, auto_start_runner(&rig.app, start.starter()));
  wait_asleep();
  // Stored while the task still sleeps, so it is there when the delay ends and the task looks for
  // it.
  rig.sh.snapshot->store(testing_rig::snapshot_of(R"({"state":"idle"})"));
  clock.advance(1500ms);
  // The timer being gone shows only that the task woke; the short sleep after it gives a wrong
  // start time to show up.
  for (int i = 0; i < 200 && clock.pending_timers() != 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(start.calls, 0);
  EXPECT_EQ(rig.shell.count("view"), 0u);  // runner_starting never set, no refresh
  EXPECT_FALSE(rig.sh.runner_starting.load());
}

TEST_F(AutoStart, WaitsThirtyChecksForTheFirstSnapshot) {
  run_task(rig, auto_start_runner(&rig.app, start.starter()));
  wait_asleep();
  // One millisecond short of the 1500 ms delay, to pin the boundary: nothing may start yet.
  clock.advance(1499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(start.calls, 0);
  clock.advance(1ms);
  // The first view comes from setting the starting flag, the second from clearing it.
  ASSERT_TRUE(rig.shell.wait_for("view", 1));
  EXPECT_TRUE(rig.sh.runner_starting.load());
  EXPECT_NE(rig.shell.payloads("view")[0].find("Starting Larkspire…"), std::string::npos)
      << rig.shell.payloads("view")[0];
  // With no snapshot the flag lasts for 30 checks of 500 ms, 15 s on the manual clock. It is
  // tested before each advance, so clearing it one check early fails with that check's number.
  for (int check = 0; check < 30; ++check) {
    wait_asleep();
    EXPECT_TRUE(rig.sh.runner_starting.load()) << check;
    clock.advance(500ms);
  }
  ASSERT_TRUE(rig.shell.wait_for("view", 2));
  EXPECT_FALSE(rig.sh.runner_starting.load());
  // The waiting checks only look for a snapshot; they do not start the runner again.
  EXPECT_EQ(start.calls, 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.pending_timers(), 0u);  // it runs once
}

TEST_F(AutoStart, ASnapshotEndsTheWait) {
  run_task(rig, auto_start_runner(&rig.app, start.starter()));
  wait_asleep();
  clock.advance(1500ms);
  wait_asleep();
  // This first check finds no snapshot and the task sleeps again. The snapshot stored next is
  // found by the second check, 1000 ms into the wait instead of 15 s.
  clock.advance(500ms);
  wait_asleep();
  rig.sh.snapshot->store(testing_rig::snapshot_of(R"({"state":"idle"})"));
  clock.advance(500ms);
  ASSERT_TRUE(rig.shell.wait_for("view", 2));
  EXPECT_FALSE(rig.sh.runner_starting.load());
}

// From the window's first view until the automatic start has been tried, the offline screen
// is the starting one, never the red "isn't running".
TEST_F(AutoStart, TheFirstViewSaysStartingUntilTheAutomaticStartWasTried) {
  // Sets the starting form ahead of the task, so the refresh that follows already shows it.
  expect_auto_start(rig.sh);
  refresh(rig.app);
  ASSERT_TRUE(rig.shell.wait_for("view", 1));
  EXPECT_NE(rig.shell.payloads("view")[0].find("Starting Larkspire…"), std::string::npos);
  EXPECT_EQ(rig.shell.payloads("view")[0].find("isn't running"), std::string::npos);
  start.outcome = std::unexpected(std::string(kStartFailed));
  run_task(rig, auto_start_runner(&rig.app, start.starter()));
  wait_asleep();
  clock.advance(1500ms);
  // Three views: the refresh made by this test, the one at the start attempt, and the one after
  // its failure.
  ASSERT_TRUE(rig.shell.wait_for("view", 3));
  EXPECT_NE(rig.shell.payloads("view")[2].find("isn't running"), std::string::npos) << rig.shell.payloads("view")[2];
  EXPECT_FALSE(rig.sh.runner_starting.load());
}

// A runner that answered within the delay: the flag goes, and the view is refreshed.
TEST_F(AutoStart, TheStartingFormEndsWhenTheRunnerAnsweredWithinTheDelay) {
  expect_auto_start(rig.sh);
  run_task(rig, auto_start_runner(&rig.app, start.starter()));
  wait_asleep();
  rig.sh.snapshot->store(testing_rig::snapshot_of(R"({"state":"idle"})"));
  // Unlike the earlier test with a snapshot in the delay, the flag was set beforehand here.
  // Clearing it changes the screen, so one view is expected instead of none.
  clock.advance(1500ms);
  ASSERT_TRUE(rig.shell.wait_for("view", 1));
  EXPECT_FALSE(rig.sh.runner_starting.load());
  EXPECT_EQ(rig.shell.payloads("view")[0].find("Starting Larkspire…"), std::string::npos);
  EXPECT_EQ(start.calls, 0);
}

TEST_F(AutoStart, AFailedStartIsSilentAndClearsAtOnce) {
  start.outcome = std::unexpected(std::string(kStartFailed));
  run_task(rig, auto_start_runner(&rig.app, start.starter()));
  wait_asleep();
  clock.advance(1500ms);
  // Both views arrive without a further advance: a failed start skips the 500 ms checks, which the
  // empty timer list below confirms.
  ASSERT_TRUE(rig.shell.wait_for("view", 2));
  EXPECT_FALSE(rig.sh.runner_starting.load());
  EXPECT_EQ(rig.shell.count("notice"), 0u);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(StartAtLogin, Words) {
  EXPECT_EQ(start_at_login_word(StartAtLoginState::Enabled), "Enabled");
  EXPECT_EQ(start_at_login_word(StartAtLoginState::AlreadyOn), "AlreadyOn");
  EXPECT_EQ(start_at_login_word(StartAtLoginState::NotAvailable), "NotAvailable");
  // The printed line brings its own line end.
  EXPECT_EQ(start_at_login_line(StartAtLoginState::Enabled), "larkspire-runner: start at login: Enabled\n");
}

// What the user manager answers about the installed unit, and what the step makes of it.
TEST(StartAtLogin, EnablesTheInstalledUnitOnlyWhenTheManagerSaysItIsOff) {
  const std::string kAsk = "--user is-enabled larkspire.service";
  const std::string kEnable = "--user enable larkspire.service";
  // One scripted exchange: the answer and exit status of the question, the exit status of
  // enabling, and the calls expected in order.
  struct Case {
    const char* what;
    std::string answer;
    int status;
    int enable_status;
    StartAtLoginState expected;
    std::vector<std::string> calls;
  };
  // The word decides, not the exit status: "enabled", "enabled-runtime" and "static" all exit with
  // 0 yet lead to three different results. An enable call is expected only after "disabled" and
  // "enabled-runtime".
  const std::vector<Case> cases = {
      {"already enabled", "enabled", 0, 0, StartAtLoginState::AlreadyOn, {kAsk}},
      {"installed, off", "disabled", 1, 0, StartAtLoginState::Enabled, {kAsk, kEnable}},
      {"on until the next boot only", "enabled-runtime", 0, 0, StartAtLoginState::Enabled, {kAsk, kEnable}},
      {"the enable fails", "disabled", 1, 1, StartAtLoginState::NotAvailable, {kAsk, kEnable}},
      {"no unit installed", "not-found", 1, 0, StartAtLoginState::NotAvailable, {kAsk}},
      {"masked by the user", "masked", 1, 0, StartAtLoginState::NotAvailable, {kAsk}},
      {"cannot be enabled", "static", 0, 0, StartAtLoginState::NotAvailable, {kAsk}},
      {"no user manager", "", 1, 0, StartAtLoginState::NotAvailable, {kAsk}},
  };
  testing_rig::SystemctlScript systemctl;
  // The log grows across the cases, so each case compares only the entries added since the
  // previous one.
  std::size_t logged = 0;
  for (const auto& c : cases) {
    systemctl.is_enabled(c.answer, c.status);
    systemctl.enable(c.enable_status);
    EXPECT_EQ(enable_start_at_login(), c.expected) << c.what;
    const auto log = systemctl.log();
    // The minimum keeps the start of the range inside the log even if it came back shorter than
    // before.
    EXPECT_EQ(std::vector<std::string>(log.begin() + std::min(logged, log.size()), log.end()), c.calls) << c.what;
    logged = log.size();
  }
  // The answer is read in the C locale, whatever the user's language.
  for (const auto& env : systemctl.env()) EXPECT_EQ(env, "LC_ALL=C");
}

TEST(StartAtLogin, NotAvailableWithoutSystemctl) {
  testing_rig::SystemctlScript::remove_from_path();
  EXPECT_EQ(enable_start_at_login(), StartAtLoginState::NotAvailable);
}

TEST(StartAtLogin, NotAvailableWhenTheManagerDoesNotAnswerInTime) {
  testing_rig::SystemctlScript systemctl;
  // Answered in time, "disabled" would lead to an enable call, as in the table above. Here the
  // answer is held back past the 1 s limit, so it must not be acted on.
  systemctl.is_enabled("disabled", 1, "60");
  EXPECT_EQ(enable_start_at_login(1s), StartAtLoginState::NotAvailable);
  for (const auto& call : systemctl.log()) EXPECT_EQ(call, "--user is-enabled larkspire.service");  // never enabled
}

}  // namespace
}  // namespace lk::gui
