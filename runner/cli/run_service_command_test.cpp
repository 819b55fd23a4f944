#include "runner/cli/run_service_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "common/async/stop.hpp"
#include "common/log/log.hpp"
#include "runner/daemon/options.hpp"
#include "testing/async.hpp"
#include "testing/hermetic.hpp"

namespace lk::cli {
namespace {

namespace fs = std::filesystem;

// The first item is the program path, which a restart drops. The byte \xff is not valid UTF-8 and
// must reach the new process unchanged.
const std::vector<std::string> kArgs = {"/old/larkspire", "run", "--raw=\xff"};

// Filled by the body while the command runs; the test owns it and must keep it alive until then.
struct Seen {
  std::optional<daemon::ServiceTimings> timings;
};

// `own` stands for the path from /proc/self/exe; an empty one plays a runner that cannot read it.
RunDeps deps_with(ServiceBody body, std::optional<fs::path> own) {
  RunDeps d;
  d.service = std::move(body);
  d.own_program = [own] { return own; };
  d.run_program_file = run_program_file;
  d.process_args = [] { return std::span<const std::string>(kArgs); };
  return d;
}

// A body that ends with `code` the way the service's tasks do: through the exit-code cell.
ServiceBody ends_with(std::uint32_t code, Seen* seen = nullptr) {
  // The coroutine reads `code` and `seen` from the lambda object, so the RunDeps that holds it
  // must live until the body ends. A temporary within the run_async call does.
  return [code, seen](const daemon::ServiceTimings& t, const state::RunnerDirs&,
                      std::shared_ptr<async::StopSender> stop,
                      async::StopReceiver rx) -> asio::awaitable<Result<std::uint32_t>> {
    if (seen) seen->timings = t;
    async::ExitCodeCell cell = async::make_exit_code_cell();
    co_await async::end_with_code(cell, code, stop, async::system_clock());
    co_await async::wait_for_stop(rx);
    co_return cell->load();
  };
}

state::RunnerDirs dirs() { return *state::dirs_for_name(state::kProgramName); }

TEST(RunCommand, RestartsTheRecordedProgramDetachedWithTheSameArguments) {
  const fs::path out = lk::testing::sandbox().root / "stub.out";
  ::setenv("LK_RESTART_STUB_OUT", out.c_str(), 1);
  // A descriptor of ours without close-on-exec: the restarted program must not get it.
  const int leaky = ::open("/dev/null", O_RDONLY);
  Seen seen;
  auto code = lk::testing::run_async(run_service_command(dirs(), deps_with(ends_with(42, &seen), LK_RESTART_STUB)), 2);
  ::close(leaky);
  ASSERT_TRUE(code) << code.error().to_string();
  EXPECT_EQ(*code, 0);
  // The command does not wait for the new process, so the test does, for up to 500 times 10 ms, or
  // 5 seconds of sleep. The stub renames its finished file into place, so a file that exists is
  // complete.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Only descriptors 0 to 2 may appear; `leaky` would add another fd line.
  EXPECT_EQ(lk::testing::read_file(out), "arg run\narg --raw=\xff\nfd 0\nfd 1\nfd 2\nown group\n");
  ASSERT_TRUE(seen.timings);
  EXPECT_EQ(seen.timings->runner_program, fs::path(LK_RESTART_STUB));
  EXPECT_EQ(seen.timings->home, lk::testing::sandbox().home);
  EXPECT_TRUE(seen.timings->program_link);
}

TEST(RunCommand, OtherCodesPassThroughAndRestartFailuresAreErrors) {
  auto three = lk::testing::run_async(run_service_command(dirs(), deps_with(ends_with(3), LK_RESTART_STUB)), 2);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, 3);

  // Code 42 without a known path has nothing to start, so it is an error and not exit code 0.
  auto no_path = lk::testing::run_async(run_service_command(dirs(), deps_with(ends_with(42), std::nullopt)), 2);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().to_string(), "cannot restart: the runner does not know its own path");

  // Its folder does not exist, so the start itself fails, and that failure must come back to the
  // command.
  const fs::path missing = lk::testing::sandbox().root / "gone" / "larkspire";
  auto unstartable = lk::testing::run_async(run_service_command(dirs(), deps_with(ends_with(42), missing)), 2);
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error().to_string(), "could not start the new version: No such file or directory (os error 2)");

  ServiceBody failing = [](const daemon::ServiceTimings&, const state::RunnerDirs&, std::shared_ptr<async::StopSender>,
                           async::StopReceiver) -> asio::awaitable<Result<std::uint32_t>> {
    // A service error passes through with its own contexts and gets no restart wording.
    co_return fail(Error("inner").context("outer"));
  };
  auto failed = lk::testing::run_async(run_service_command(dirs(), deps_with(failing, LK_RESTART_STUB)), 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "outer: inner");
}

TEST(RunCommand, SigtermStopsTheServiceWithItsLogLine) {
  const fs::path log_file = lk::testing::sandbox().root / "log";
  log::install_log_sink(log::fd_sink(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)),
                        *log::parse_filter("info"));
  // Atomic because the service body sets it while the killer thread polls it.
  std::atomic<bool> started{false};
  ServiceBody until_stop = [&started](const daemon::ServiceTimings&, const state::RunnerDirs&,
                                      std::shared_ptr<async::StopSender>,
                                      async::StopReceiver rx) -> asio::awaitable<Result<std::uint32_t>> {
    // The command installs its signal listener before it calls the body, so SIGTERM is sent only
    // once it can be caught. Sent earlier, it would end the test process.
    started = true;
    co_await async::wait_for_stop(rx);
    co_return 0u;
  };
  std::thread killer([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(::getpid(), SIGTERM);
  });
  auto code = lk::testing::run_async(run_service_command(dirs(), deps_with(until_stop, LK_RESTART_STUB)), 2);
  killer.join();
  ASSERT_TRUE(code);
  // The 0 is the body's own result, so a stop by signal counts as a normal end.
  EXPECT_EQ(*code, 0);
  EXPECT_NE(lk::testing::read_file(log_file).find(" info larkspire: signal received, shutting down\n"),
            std::string::npos);
}

}  // namespace
}  // namespace lk::cli
