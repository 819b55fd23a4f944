// The background update task against a real hub, the fake release and the injected clock.
#include "runner/update/update_task.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "common/async/blocking.hpp"
#include "common/async/task.hpp"
#include "runner/status/status.hpp"
#include "runner/update/plan.hpp"
#include "runner/update/release_rig_testing.hpp"
#include "runner/update/systemctl_stub_testing.hpp"
#include "runner/update/window.hpp"
#include "runner/upload/upload_rig_testing.hpp"
#include "testing/async.hpp"
#include "testing/fake_release.hpp"
#include "testing/hermetic.hpp"

namespace lk::update {
namespace {

namespace fs = std::filesystem;
using lk::testing::FakeRelease;
using lk::testing::FakeService;
using lk::testing::write_file;
using testing::install_program;
using testing::SystemctlStub;
using namespace std::chrono_literals;

// Keys that `publish` files the two downloads under. Both come from the code under test, so the
// release matches the computer the tests run on; `kRunnerKey` also appears in the text expected
// when that file is absent.
const std::string kRunnerKey = runner_asset_key();
const std::string kWindowKey = window_asset_key();

using lk::testing::eventually;

// The service's follow-up of a version document as the daemon does it, counted.
asio::awaitable<void> apply_counted(std::shared_ptr<status::StatusHub> hub, fs::path program, api::Meta meta,
                                    std::atomic<int>* calls) {
  // Counted before the inspection starts, so `applied` tells how often the task asked for the
  // follow-up, whatever came of it.
  ++*calls;
  // The job owns copies of the path and the document and makes its own probe, so it borrows
  // nothing from this coroutine while it runs.
  auto job = [program, meta = std::move(meta)] { return inspect_window_program(program, meta, ProcessProbe(5s)); };
  auto action = co_await async::run_blocking(std::move(job));
  // A run that gives no action leaves the hub's flag as it was.
  if (action) hub->set_update_flag(*action);
}

// The handle is shared with the waiter, which may still be unwinding its wait when the test
// sees the promise kept.
asio::awaitable<void> join_into(std::shared_ptr<async::JoinHandle<void>> task, std::shared_ptr<std::promise<void>> done) {
  (void)co_await async::join(*task);
  // Reached however the task ended, because the join's result is dropped. An aborted task
  // therefore keeps the promise too, which the abort test needs.
  done->set_value();
}

// A started task and the sign that it is over. `ended` gives false after its time limit, so a
// stuck task fails the test instead of hanging it there; the future is only waited on, so it can
// be asked again.
struct Running {
  std::shared_ptr<async::JoinHandle<void>> task;
  std::future<void> done;
  bool ended(std::chrono::milliseconds within = 20s) const {
    return done.wait_for(within) == std::future_status::ready;
  }
};

// Everything one task needs, with real parts around a fake service. The member order matters:
// later members are built from earlier ones, and `ctx` comes after the clock, probe and counter
// that the task reaches by plain pointer, so it is destroyed before them.
struct TaskRig {
  FakeService svc;
  FakeRelease release{svc};
  fs::path dir = lk::testing::make_temp_dir("task");
  fs::path program = dir / "larkspire";
  fs::path window = dir / "larkspire-runner";
  std::shared_ptr<status::StatusHub> hub = status::new_status_hub(svc.url());
  // Moves only when a test advances it, which lets the restart pause be checked to the
  // millisecond.
  async::ManualClock clock;
  async::StopSignal stop = async::make_stop_signal();
  async::ExitCodeCell code = async::make_exit_code_cell();
  ProcessProbe probe{5s};
  std::atomic<int> applied{0};
  // Read by `inputs`, so a test that wants another mode sets it before `start`.
  std::uint8_t restart_mode = kRestartByExitCode;
  upload::testing::LogCapture logs;
  asio::io_context ctx;
  // Keeps `ctx.run()` from returning while there is no work, as between the constructor and the
  // first `start`.
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;

  // Installs both programs at 0.3.12, the version the tests' releases are compared with. The
  // threads start last, once the members they use exist.
  TaskRig() {
    install_program(program, FakeRelease::program_script("0.3.12"));
    set_window("0.3.12");
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  // The order counts: the stop lets a waiting task finish, dropping the guard lets `run` return
  // once the work is gone, and only then can the joins end. Without the stop, a task still waiting
  // would keep the threads busy.
  ~TaskRig() {
    async::raise_stop(*stop.sender);
    guard.reset();
    for (auto& t : threads) t.join();
  }
  // The stub window program leaves a mark each time it runs.
  void set_window(const std::string& version) {
    // Prints a proper version line after leaving the mark, so an inspection gets its answer and
    // the test can still tell that one took place.
    install_program(window, "#!/bin/sh\necho ran >> '" + (dir / "window-ran").string() + "'\necho " +
                                testing::window_line(version) + "\n");
  }
  bool window_ran() const { return fs::exists(dir / "window-ran"); }
  // Publishes one version with either file left out on request, which gives the cases where the
  // release is newer but lacks a download for this computer.
  void publish(const std::string& version, bool runner_file = true, bool window_file = true) {
    std::vector<lk::testing::ReleaseFile> files;
    if (runner_file) files.push_back({kRunnerKey, "larkspire", FakeRelease::program_script(version)});
    if (window_file)
      files.push_back({kWindowKey, "larkspire-runner", testing::window_script(testing::window_line(version))});
    release.publish(version, std::move(files));
  }
  // The document in the hub, as the service's version check stores it.
  void store_meta() {
    // Fetched through the real client from the fake service, so `publish` has to come first for
    // the document to name that release.
    auto client = api::new_api_client(svc.url());
    auto meta = api::get_server_meta(*client);
    // Two layers are checked before the double dereference: the request succeeded, and it brought
    // a document.
    ASSERT_TRUE(meta && *meta);
    hub->set_server_meta(**meta);
  }

  // Built afresh for each `start`, so a second task can run on the same hub. Clock, probe and
  // counter go in as pointers into the rig, which must outlive the task.
  UpdateTaskInputs inputs() {
    UpdateTaskInputs in(*api::new_api_client(svc.url()), hub, stop);
    in.program = program;
    in.release_key = FakeRelease::public_key();
    in.restart_mode = restart_mode;
    in.exit_code = code;
    in.clock = &clock;
    // Captures the hub and the path by value and the counter by address, not the rig itself.
    // `apply_counted` takes its arguments by value, so its coroutine holds its own copies after
    // this call returns.
    in.apply_server_meta = [hub = hub, program = program, calls = &applied](api::Meta meta) {
      return apply_counted(hub, program, std::move(meta), calls);
    };
    in.probe = &probe;
    return in;
  }
  // Spawns the task and then a second coroutine that joins it, so the test thread can wait on a
  // plain future with a time limit.
  Running start() {
    Running r;
    r.task = std::make_shared<async::JoinHandle<void>>(async::spawn(ctx.get_executor(), run_update_task(inputs())));
    auto done = std::make_shared<std::promise<void>>();
    r.done = done->get_future();
    asio::co_spawn(ctx, join_into(r.task, done), asio::detached);
    return r;
  }

  // An absent record reads as an empty one, so `error()` is empty both without a record and with a
  // record that has no error.
  status::UpdateInfo update() const { return hub->get_snapshot().update.value_or(status::UpdateInfo{}); }
  std::optional<std::string> error() const { return update().error; }
  // The task's lines as "level message".
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      // Keeps only the daemon's own lines. The searched text is 20 characters long with its two
      // spaces, so "info larkspire::daemon: done" becomes "info done".
      const auto target = line.find(" larkspire::daemon: ");
      if (target != std::string::npos) out.push_back(line.substr(0, target) + " " + line.substr(target + 20));
    }
    return out;
  }
  // Counts the downloads asked of the service, which shows whether a task fetched the file at all
  // or a second time.
  std::size_t file_requests(const std::string& name) { return svc.count("GET", release.file_path(name)); }
  // Waits until the run has reported: the mark cleared.
  bool reported() const {
    // Means something only after an accepted request; before one the mark is already clear and
    // this returns at once.
    return eventually([&] { return !hub->updating(); });
  }
};

// Runs that end without an install: each must clear the mark, leave its sentence in the hub and
// keep the service running. Every row gets its own rig, so no flag, file or log line carries over.
TEST(UpdateTask, ReportsEachOutcomeToTheHub) {
  const std::string no_window_text(kNoWindowDownloadText);
  struct Case {
    const char* name;
    std::function<void(TaskRig&)> setup;
    std::string error;
    std::vector<std::string> log;
    // The defaults fit the rows where the runner is current and its folder accepted, so the window
    // program is inspected once. The two refused rows expect no inspection.
    bool window_ran = true;
    int applied = 1;
  };
  const Case cases[] = {
      {"runner and window program current",
       [](TaskRig& r) {
         r.publish("0.3.12");
         r.store_meta();
         // The window program is already at 0.3.12, so this flag is wrong on purpose; the run has
         // to inspect again rather than trust it.
         r.hub->set_update_flag(WindowProgramAction::SwapIn);  // an inspection now outdated
       },
       "Already up to date.", {}},
      {"runner current, window swappable, no window download",
       [](TaskRig& r) {
         r.publish("0.3.12", true, false);
         r.set_window("0.3.11");
         r.store_meta();
         r.hub->set_update_flag(WindowProgramAction::SwapIn);
       },
       no_window_text, {"warning window app not updated: " + no_window_text}},
      {"newer runner without a file for this computer",
       [](TaskRig& r) {
         r.publish("0.3.13", false, true);
         r.store_meta();
       },
       "The server has no release for this computer (" + kRunnerKey + ").",
       {"warning update failed: The server has no release for this computer (" + kRunnerKey + ")."}, false, 0},
      {"program folder refused, runner current",
       [](TaskRig& r) {
         r.publish("0.3.12");
         r.store_meta();
         r.hub->set_update_flag(WindowProgramAction::SwapIn);
         // Takes the name of the location check's own test file for this process. Creating it then
         // fails with "File exists", which is the error 17 in the expected sentence.
         write_file(r.dir / (".larkspire-write-test-" + std::to_string(::getpid())), "");
       },
       "", {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRig r;
    c.setup(r);
    // Clears any mark from the setup, so `window_ran` speaks for the task alone.
    fs::remove(r.dir / "window-ran");
    ASSERT_TRUE(r.hub->request_update_now());
    auto running = r.start();
    ASSERT_TRUE(r.reported());
    std::string want = c.error;
    std::vector<std::string> want_log = c.log;
    // An empty `error` marks the row whose sentence holds the temporary folder, known only once
    // the rig exists.
    if (want.empty()) {  // the refusal sentence names the folder
      want = "Updates are managed by your system. (" + r.dir.string() + " is not writable: File exists (os error 17))";
      want_log = {"warning update failed: " + want};
    }
    EXPECT_EQ(r.error(), want);
    EXPECT_NE(r.update().status, "updating");
    EXPECT_EQ(r.log(), want_log);
    EXPECT_EQ(r.window_ran(), c.window_ran);
    EXPECT_EQ(r.applied.load(), c.applied);
    // No restart may follow any of these outcomes: the exit code stays 0 and the stop is not
    // raised until the test does it.
    EXPECT_EQ(r.code->load(), 0u);
    EXPECT_FALSE(r.stop.receiver.get());
    async::raise_stop(*r.stop.sender);
    EXPECT_TRUE(running.ended());
  }
}

// A request made before any version document has arrived must fail with a readable text and leave
// the task ready for the next one.
TEST(UpdateTask, WithoutMetaAsksToTryAgainAndTakesANewRequest) {
  TaskRig r;
  r.hub->set_update_flag(WindowProgramAction::SwapIn);
  auto running = r.start();
  ASSERT_TRUE(r.hub->request_update_now());
  ASSERT_TRUE(r.reported());
  EXPECT_TRUE(r.log().empty());
  // Before the first document the hub shows no update record; the text stands in it once one
  // arrives.
  r.publish("0.3.12");
  // Now the hub has a document, so its snapshot has a record in which the earlier text can be
  // read.
  r.store_meta();
  EXPECT_EQ(r.error(), std::string(kNoMetaText));
  // The mark is cleared: the hub takes the next request, and the task runs it.
  ASSERT_TRUE(r.hub->request_update_now());
  EXPECT_EQ(r.error(), std::nullopt);
  ASSERT_TRUE(r.reported());
  EXPECT_EQ(r.error(), "Already up to date.");
}

// A new runner (and window program) installed in restart mode 1: exit code 42, the stop 300 ms
// later on the task's clock.
void expect_restart_by_exit_code(TaskRig& r, Running& running) {
  // The code is the first sign of a finished install. The checks after it hold because the task
  // then waits on the manual clock, which nobody has moved yet.
  ASSERT_TRUE(eventually([&] { return r.code->load() == kUpdatedExitCode; }));
  EXPECT_EQ(r.update().status, "updating");
  EXPECT_EQ(r.error(), std::nullopt);
  EXPECT_TRUE(r.hub->updating());
  // The clock has not moved since the code was set: the pause ends 300 ms from now. Another
  // step's timer may still be armed for a moment, so wait for this one.
  const auto stop_due = r.clock.now() + 300ms;
  ASSERT_TRUE(eventually([&] { return r.clock.has_timer_at(stop_due); }));
  // At 299 ms the timer is 1 ms short, so the stop must still be down; the next step reaches
  // exactly 300.
  r.clock.advance(299ms);
  EXPECT_FALSE(r.stop.receiver.get());
  r.clock.advance(1ms);
  // The task resumes on one of the rig's threads after the clock moves, so the stop may come a
  // moment later.
  EXPECT_TRUE(eventually([&] { return r.stop.receiver.get(); }));
  EXPECT_TRUE(running.ended());
}

TEST(UpdateTask, NewRunnerEndsTheServiceWithCode42) {
  TaskRig r;
  r.publish("0.3.13");
  r.store_meta();
  auto running = r.start();
  ASSERT_TRUE(r.hub->request_update_now());
  expect_restart_by_exit_code(r, running);
  // The file itself was replaced, not just reported so.
  EXPECT_EQ(lk::testing::read_file(r.program), FakeRelease::program_script("0.3.13"));
  // The order is part of the check: the window program is handled before the runner's own line
  // appears.
  EXPECT_EQ(r.log(), (std::vector<std::string>{
                         "info window app updated 0.3.12 -> 0.3.13; an open window restarts itself",
                         "info updated 0.3.12 -> 0.3.13; the previous version is kept as " + r.program.string() +
                             ".previous"}));
  EXPECT_EQ(r.applied.load(), 1);
}

TEST(UpdateTask, MarkSetAtStartRunsWithoutAFurtherRequestAndWindowFailureOnlyLogs) {
  TaskRig r;
  r.publish("0.3.13", true, false);  // no window file
  r.set_window("0.3.11");
  r.store_meta();
  ASSERT_TRUE(r.hub->request_update_now());  // accepted while no task listens
  auto running = r.start();
  expect_restart_by_exit_code(r, running);
  // The missing window download costs only a warning; the runner is still replaced and the restart
  // follows.
  EXPECT_EQ(r.log(), (std::vector<std::string>{
                         "warning window app not updated: " + std::string(kNoWindowDownloadText),
                         "info updated 0.3.12 -> 0.3.13; the previous version is kept as " + r.program.string() +
                             ".previous"}));
}

TEST(UpdateTask, AbortedDuringADownloadReportsNothingAndTheNextTaskRunsAgain) {
  TaskRig r;
  r.publish("0.3.13");
  lk::testing::FileFaults slow;
  // Pieces of 8 bytes, 40 ms apart, stretch the download so that the abort lands in the middle of
  // it.
  slow.piece = 8;
  slow.piece_delay = 40ms;
  r.release.set_faults("larkspire", slow);
  r.store_meta();
  auto first = r.start();
  ASSERT_TRUE(r.hub->request_update_now());
  // Waits for the request to reach the service; an earlier abort could hit the task before it
  // downloads anything.
  ASSERT_TRUE(eventually([&] { return r.file_requests("larkspire") == 1; }));
  first.task->abort();  // as a reload does
  // The first task must be over before the second starts, or two would work on the same files.
  ASSERT_TRUE(first.ended());
  // The mark survives the abort, and the installed program is still the old one. That is what lets
  // the next task take up the same request.
  EXPECT_EQ(r.update().status, "updating");
  EXPECT_EQ(r.error(), std::nullopt);
  EXPECT_EQ(r.code->load(), 0u);
  EXPECT_EQ(lk::testing::read_file(r.program), FakeRelease::program_script("0.3.12"));

  auto second = r.start();  // the mark is still set: it runs at once
  expect_restart_by_exit_code(r, second);
  // The second task asks for the file again instead of building on the part already fetched.
  EXPECT_EQ(r.file_requests("larkspire"), 2u);
  EXPECT_EQ(lk::testing::read_file(r.program), FakeRelease::program_script("0.3.13"));
}

// Runs the same update without and with a `systemctl` to call. The install succeeds both times;
// only the way the restart ends differs.
TEST(UpdateTask, RestartThroughSystemd) {
  for (const bool present : {false, true}) {
    SCOPED_TRACE(present ? "stub systemctl" : "no systemctl");
    SystemctlStub systemctl;
    if (!present) SystemctlStub::remove_from_path();
    TaskRig r;
    r.restart_mode = kRestartBySystemd;
    r.publish("0.3.13");
    r.store_meta();
    auto running = r.start();
    ASSERT_TRUE(r.hub->request_update_now());
    const std::string info =
        "info updated 0.3.12 -> 0.3.13; the previous version is kept as " + r.program.string() + ".previous";
    // The install line is the common sign for both rounds. Waiting for the mark to clear would not
    // do, since it stays set when the restart was handed over.
    ASSERT_TRUE(eventually([&] {
      const auto lines = r.log();
      return std::find(lines.begin(), lines.end(), info) != lines.end();
    }));
    if (present) {
      // The restart command comes after the install line, so it needs a wait of its own.
      ASSERT_TRUE(eventually([&] { return !systemctl.log().empty(); }));
      EXPECT_EQ(systemctl.log(), std::vector<std::string>{"--user --no-block restart larkspire"});
      EXPECT_TRUE(r.hub->updating());
      EXPECT_EQ(r.error(), std::nullopt);
    } else {
      // A restart that could not be started clears the mark and says that the new version is
      // installed but not yet running.
      ASSERT_TRUE(r.reported());
      EXPECT_EQ(r.error(),
                "Updated to 0.3.13, but the runner could not restart itself (No such file or directory (os error 2)). "
                "Restart it to use the new version.");
    }
    // In this mode the task neither sets an exit code nor raises the stop, even when `systemctl`
    // is absent.
    EXPECT_EQ(r.code->load(), 0u);
    EXPECT_FALSE(r.stop.receiver.get());
    async::raise_stop(*r.stop.sender);
    EXPECT_TRUE(running.ended());
  }
}

TEST(UpdateTask, StopWhileWaitingEndsItUntouched) {
  TaskRig r;
  r.publish("0.3.13");
  r.store_meta();
  // Taken before the start, so the comparison covers the whole record and not just its error.
  const auto before = r.hub->get_snapshot().update;
  auto running = r.start();
  async::raise_stop(*r.stop.sender);
  EXPECT_TRUE(running.ended());
  EXPECT_EQ(r.hub->get_snapshot().update, before);
  EXPECT_EQ(r.file_requests("larkspire"), 0u);
  EXPECT_TRUE(r.log().empty());
}

// The automatic mode picks systemd only with `INVOCATION_ID` set and this process reported as the
// unit's main one.
TEST(UpdateTask, RestartModeResolution) {
  SystemctlStub systemctl;
  ::unsetenv("INVOCATION_ID");
  EXPECT_EQ(resolve_restart_mode(kRestartAutomaticMode), kRestartByExitCode);
  // Without the variable the answer is given with no call to `systemctl`.
  EXPECT_TRUE(systemctl.log().empty());
  ::setenv("INVOCATION_ID", "abc", 1);
  // The stub reports this process's own id as the main one, which is the match the automatic mode
  // looks for.
  systemctl.set_show(std::to_string(::getpid()) + "\n");
  EXPECT_EQ(resolve_restart_mode(kRestartAutomaticMode), kRestartBySystemd);
  EXPECT_EQ(systemctl.log(), std::vector<std::string>{"--user show -p MainPID --value larkspire"});
  // An explicit mode is returned as it is, though the environment set up here would lead the
  // automatic one to systemd.
  EXPECT_EQ(resolve_restart_mode(kRestartByExitCode), kRestartByExitCode);
  ::unsetenv("INVOCATION_ID");
}

}  // namespace
}  // namespace lk::update
