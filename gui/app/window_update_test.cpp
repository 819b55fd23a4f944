// The window's own update and relaunch on real threads: `update_now` against the fake runner,
// `restart_app`, and the self-watch of a copy of the built window program, with the relaunch
// recorded instead of ending the test.
#include "gui/app/window_update.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "gui/app/app_rig_testing.hpp"
#include "gui/app/relaunch.hpp"
#include "gui/app/systemctl_script_testing.hpp"
#include "testing/fake_runner.hpp"
#include "testing/eventually.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeRunner;
using testing_rig::AppRig;
using testing_rig::ok_null;
using testing_rig::rejected;
using testing_rig::SystemctlScript;
using testing_rig::unit_status;


std::string snapshot_with_update(const std::string& update_fields) {
  return R"({"runner_version":"0.3.12",)" + testing::kPairedDevice + R"(,"state":"idle","update":{"status":"available","latest_version":"0.3.13","checks":1,"check_ok":true)" +
         update_fields + "}}";
}

// The jobs run on the rig's threads: polled every 10 ms for 10 s at the most.
template <class F>
bool eventually(F done) {
  return testing::eventually(done, 10s, 10ms);
}

WindowUpdateState failed(std::string_view message, std::optional<std::string> detail = std::nullopt) {
  return window_update::Failed{std::string(message), std::move(detail)};
}

// A package-manager job held until the test lets it go.
struct HeldJob {
  UpdateOutcome operator()() {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return released > 0; });
    --released;
    if (throws) throw std::runtime_error("the package manager went away");
    return update_stub_job();
  }
  void release() {
    std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  }
  int started_count() {
    std::lock_guard lock(mutex);
    return started;
  }
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int released = 0;
  bool throws = false;
};

class UpdateNow : public ::testing::Test {
 protected:
  void connect(const std::string& snapshot) {
    runner.emplace(lk::testing::make_temp_dir("pipe") / "runner.sock");
    runner->set_snapshot(snapshot);
    rig.app.hooks.self_update.package_manager_job = [this] { return job(); };
    rig.connect(runner->path());
    ASSERT_TRUE(runner->wait_for_requests(2));
    ASSERT_TRUE(rig.shell.wait_for("view", 1));
  }
  std::vector<std::string> sent() { return testing_rig::lines_without_ids(runner->requests(), 2); }
  WindowUpdateState state() { return rig.sh.update_state.load(); }

  SystemctlScript systemctl;  // before the rig's threads: it changes PATH
  std::optional<FakeRunner> runner;
  HeldJob job;
  AppRig rig{async::system_clock()};
};

TEST_F(UpdateNow, ThePackageManagerWayRunsOneJobAtATime) {
  connect(snapshot_with_update(R"(,"package_manager":"apt")"));
  EXPECT_EQ(rig.invoke("update_now"), ok_null());
  EXPECT_EQ(state(), WindowUpdateState(window_update::Running{}));
  ASSERT_TRUE(eventually([&] { return job.started_count() == 1; }));
  EXPECT_EQ(rig.invoke("update_now"), ok_null());  // while running: nothing more
  job.release();
  ASSERT_TRUE(eventually([&] { return state() == failed(kDifferentWay); }));
  EXPECT_EQ(job.started_count(), 1);

  job.throws = true;
  EXPECT_EQ(rig.invoke("update_now"), ok_null());  // a third call starts again
  ASSERT_TRUE(eventually([&] { return job.started_count() == 2; }));
  job.release();
  ASSERT_TRUE(eventually([&] { return state() == failed(kUpdateStopped); }));
  EXPECT_TRUE(sent().empty());  // the runner was never asked
  // The view shows the outcome (the refresh follows the state's change).
  EXPECT_TRUE(eventually(
      [&] { return rig.shell.payloads("view").back().find(std::string(kUpdateStopped)) != std::string::npos; }));
}

TEST_F(UpdateNow, APackageManagerWinsOverAKnownUnit) {
  connect(snapshot_with_update(R"(,"package_manager":"")"));
  rig.sh.update_unit.store("larkspire-update.service");
  job.release();
  EXPECT_EQ(rig.invoke("update_now"), ok_null());
  ASSERT_TRUE(eventually([&] { return state() == failed(kDifferentWay); }));
  EXPECT_TRUE(systemctl.log().empty());
  EXPECT_TRUE(sent().empty());
}

TEST_F(UpdateNow, WithNeitherTheRunnerUpdatesAndTheStateStays) {
  connect(snapshot_with_update(""));
  EXPECT_EQ(rig.invoke("update_now"), ok_null());
  runner->script("update_now", {FakeRunner::Answer::Error, "busy", "An update is already running."});
  EXPECT_EQ(rig.invoke("update_now"), rejected("An update is already running."));
  EXPECT_EQ(sent(), (std::vector<std::string>(2, R"({"cmd":"update_now"})")));
  EXPECT_EQ(state(), WindowUpdateState(window_update::Idle{}));
  EXPECT_EQ(job.started_count(), 0);
}

TEST_F(UpdateNow, TheServiceWayFollowsTheUnit) {
  connect(snapshot_with_update(""));
  rig.sh.update_unit.store("larkspire-update.service");
  rig.app.hooks.self_update.sleep = [](std::chrono::milliseconds) {};
  rig.app.hooks.self_update.names.system_window = lk::testing::make_temp_dir("none") / "larkspire-runner";
  systemctl.polls({unit_status("activating"), unit_status("inactive", "exit-code", "2")});
  EXPECT_EQ(rig.invoke("update_now"), ok_null());
  ASSERT_TRUE(eventually([&] { return state() == failed(kNotInstalled, "result=exit-code status=2"); }));
  // A job that stops half-way: the sentence without a detail.
  rig.app.hooks.self_update.sleep = [](std::chrono::milliseconds) { throw std::runtime_error("stopped"); };
  EXPECT_EQ(rig.invoke("update_now"), ok_null());
  ASSERT_TRUE(eventually([&] { return state() == failed(kNotInstalled); }));
  EXPECT_TRUE(sent().empty());
}

// ---- relaunch ----

// The relaunches asked for, each failing with `failure` (a real one would have ended us).
struct RecordedRelaunches {
  struct Call {
    fs::path program;
    bool restarted;
  };
  std::string failure = "No such file or directory (os error 2)";
  std::vector<Call> calls() {
    std::lock_guard lock(mutex);
    return calls_;
  }
  std::function<std::string(const fs::path&, bool)> hook() {
    return [this](const fs::path& p, bool restarted) {
      std::lock_guard lock(mutex);
      calls_.push_back({p, restarted});
      return failure;
    };
  }
  std::mutex mutex;
  std::vector<Call> calls_;
};

// A folder standing in for / on NixOS: the marker, the store and the system profile.
struct NixTree {
  NixTree() : root(fs::canonical(lk::testing::make_temp_dir("nixos"))) {
    names.nixos_marker = root / "etc/NIXOS";
    names.store = root / "nix/store/";
    names.system_window = root / "run/current-system/sw/bin/larkspire-runner";
  }
  // A window program in the store printing `version`, and the system profile pointing at it.
  fs::path install_system_window(const std::string& hash, const std::string& version) {
    const fs::path p = root / "nix/store" / (hash + "-larkspire") / "bin/larkspire-runner";
    lk::testing::write_file(p, "#!/bin/sh\necho 'larkspire-runner " + version + " gui_deps=1'\n");
    fs::permissions(p, fs::perms(0755));
    fs::create_directories(names.system_window.parent_path());
    fs::remove(names.system_window);
    fs::create_symlink(p, names.system_window);
    return p;
  }
  fs::path root;
  SystemNames names;
};

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    own = lk::testing::make_temp_dir("bin") / "larkspire-runner";
    lk::testing::write_file(own, "program");
    rig.app.hooks.relaunch = relaunches.hook();
    rig.app.hooks.self_update.names = nix.names;
    rig.app.hooks.self_update.own_exe = [this]() -> std::expected<fs::path, std::string> { return own; };
    rig.sh.snapshot->store(testing_rig::snapshot_of(snapshot_with_update("")));
  }
  fs::path own;
  NixTree nix;
  RecordedRelaunches relaunches;
  AppRig rig{async::system_clock()};
};

TEST_F(Restart, TwiceInARowStartsOneRelaunchAndAFailureIsShown) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rig.invoke("restart_app"), ok_null());
  EXPECT_TRUE(rig.sh.restarting.load());
  EXPECT_EQ(rig.invoke("restart_app"), ok_null());
  ASSERT_TRUE(rig.shell.wait_for("notice", 1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(relaunches.calls().size(), 1u);
  EXPECT_EQ(relaunches.calls()[0].program, own);
  EXPECT_TRUE(relaunches.calls()[0].restarted);
  EXPECT_EQ(err, "larkspire-runner: could not reopen the window (No such file or directory (os error 2))\n");
  EXPECT_EQ(rig.shell.payloads("notice"), std::vector<std::string>{json::quote(kCouldNotReopen)});
  EXPECT_FALSE(rig.sh.restarting.load());
  EXPECT_EQ(::getenv("LARKSPIRE_RESTARTED"), nullptr);  // our own environment is left alone
  // The view said "restarting" while it lasted, and no longer does.
  const auto views = rig.shell.payloads("view");
  EXPECT_NE(views.front().find("Restarting Larkspire"), std::string::npos);
  EXPECT_EQ(views.back().find("Restarting Larkspire"), std::string::npos);
}

TEST_F(Restart, WithAUnitTheSystemWindowProgramIsReopened) {
  const fs::path system = nix.install_system_window("abc", "0.3.13");
  rig.sh.update_unit.store("tessaly-update.service");
  EXPECT_EQ(rig.invoke("restart_app"), ok_null());
  ASSERT_TRUE(rig.shell.wait_for("notice", 1));
  ASSERT_EQ(relaunches.calls().size(), 1u);
  EXPECT_EQ(relaunches.calls()[0].program, system);
}

TEST_F(Restart, WithoutAnOwnProgramItRejects) {
  rig.app.hooks.self_update.own_exe = []() -> std::expected<fs::path, std::string> {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  };
  EXPECT_EQ(rig.invoke("restart_app"), rejected(kNoProgram));
  EXPECT_FALSE(rig.sh.restarting.load());
  std::this_thread::sleep_for(600ms);  // past the relaunch delay: nothing was started
  EXPECT_TRUE(relaunches.calls().empty());
}

// ---- the self-watch ----

class SelfWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program = lk::testing::make_temp_dir("bin") / "larkspire-runner";
    fs::copy_file(LK_WINDOW_PROGRAM, program);
    rig.app.hooks.relaunch = relaunches.hook();
    rig.app.hooks.self_update.names = nix.names;
    rig.app.hooks.self_update.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
  }
  // Renames a new program file over ours, as the runner's updater does.
  void replace(const std::string& version, const std::string& extra = "") {
    const fs::path next = program.parent_path() / ".larkspire-runner.new";
    lk::testing::write_file(next, "#!/bin/sh\necho run >> '" + (program.parent_path() / "probes").string() +
                                      "'\necho 'larkspire-runner " + version + " gui_deps=1'\n" + extra);
    fs::permissions(next, fs::perms(0755));
    fs::rename(next, program);
  }
  std::size_t probes() {
    const fs::path log = program.parent_path() / "probes";
    if (!fs::exists(log)) return 0;
    const std::string text = lk::testing::read_file(log);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  SystemctlScript systemctl;
  fs::path program;
  NixTree nix;
  RecordedRelaunches relaunches;
  std::vector<std::chrono::milliseconds> sleeps;
  AppRig rig{async::system_clock()};
};

TEST_F(SelfWatchTest, AReplacedFileIsRelaunchedOnTheSecondPassThatSeesIt) {
  SelfWatch watch(rig.app, program);
  watch.pass();
  replace("0.3.13");
  watch.pass();  // seen once
  EXPECT_TRUE(relaunches.calls().empty());
  ::testing::internal::CaptureStderr();
  watch.pass();  // seen again: relaunch
  ASSERT_EQ(relaunches.calls().size(), 1u);
  EXPECT_EQ(relaunches.calls()[0].program, program);
  EXPECT_FALSE(relaunches.calls()[0].restarted);
  // The relaunch failed: said so, and tried again two passes later while the file stays new.
  watch.pass();
  EXPECT_EQ(relaunches.calls().size(), 1u);
  watch.pass();
  EXPECT_EQ(relaunches.calls().size(), 2u);
  const std::string line =
      "larkspire-runner: could not restart into the updated window (No such file or directory (os error 2))\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(5, 5s));
  EXPECT_EQ(probes(), 0u);  // an unmanaged file is relaunched, not probed
  EXPECT_TRUE(systemctl.log().empty());  // not in a store: no unit is looked for
}

TEST_F(SelfWatchTest, AChangeSeenOnOnePassOnlyDoesNothing) {
  const auto written = fs::last_write_time(program);
  SelfWatch watch(rig.app, program);
  watch.pass();
  fs::last_write_time(program, written + 1s);
  watch.pass();
  fs::last_write_time(program, written);
  for (int i = 0; i < 4; ++i) watch.pass();
  EXPECT_TRUE(relaunches.calls().empty());
}

TEST_F(SelfWatchTest, UnderAPackageManagerTheNewVersionIsProbedOncePerFile) {
  rig.sh.snapshot->store(testing_rig::snapshot_of(snapshot_with_update(R"(,"package_manager":"apt")")));
  SelfWatch watch(rig.app, program);
  watch.pass();
  replace("0.3.13");
  for (int i = 0; i < 4; ++i) watch.pass();
  EXPECT_EQ(rig.sh.installed_version.load(), "0.3.13");
  EXPECT_EQ(probes(), 1u);
  replace("0.3.14", "# a longer file\n");
  for (int i = 0; i < 3; ++i) watch.pass();
  EXPECT_EQ(rig.sh.installed_version.load(), "0.3.14");
  EXPECT_EQ(probes(), 2u);
  EXPECT_TRUE(relaunches.calls().empty());
  // The view offers the restart at once: the package manager did the update.
  EXPECT_NE(rig.shell.payloads("view").back().find("Restart Larkspire"), std::string::npos);
}

TEST_F(SelfWatchTest, TheUnitIsLookedForOnlyInTheStoreOnNixOS) {
  systemctl.loaded("larkspire-update.service");
  const fs::path in_store = nix.root / "nix/store/def-larkspire/bin/larkspire-runner";
  fs::create_directories(in_store.parent_path());
  fs::copy_file(program, in_store);
  {
    SelfWatch outside(rig.app, program);  // NixOS, but not in the store
    lk::testing::write_file(nix.names.nixos_marker, "");
    outside.pass();
    fs::remove(nix.names.nixos_marker);
    SelfWatch not_nixos(rig.app, in_store);  // in the store, but no marker
    not_nixos.pass();
  }
  EXPECT_TRUE(systemctl.log().empty());
  EXPECT_EQ(rig.sh.update_unit.load(), std::nullopt);

  lk::testing::write_file(nix.names.nixos_marker, "");
  nix.install_system_window("ghi", "0.3.13");
  SelfWatch watch(rig.app, in_store);
  for (int i = 0; i < 13; ++i) watch.pass();
  const std::vector<std::string> lookup = {"show -p LoadState --value tessaly-update.service",
                                           "show -p LoadState --value larkspire-update.service"};
  std::vector<std::string> twice = lookup;
  twice.insert(twice.end(), lookup.begin(), lookup.end());
  EXPECT_EQ(systemctl.log(), twice);  // on the first pass and the thirteenth
  EXPECT_EQ(rig.sh.update_unit.load(), "larkspire-update.service");
  // With a unit the system window program's version is shown, and the own file is not watched.
  EXPECT_EQ(rig.sh.installed_version.load(), "0.3.13");
  lk::testing::write_file(in_store, "changed");
  for (int i = 0; i < 3; ++i) watch.pass();
  EXPECT_TRUE(relaunches.calls().empty());
}

}  // namespace
}  // namespace lk::gui
