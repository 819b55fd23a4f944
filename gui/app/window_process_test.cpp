// larkspire-runner as its own process under Xvfb, with a hermetic home and the fake runner at
// the runner's pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/json/json.hpp"
#include "common/platform/pipe_name.hpp"
#include "common/proc/proc.hpp"
#include "gui/app/display_testing.hpp"
#include "gui/app/start.hpp"
#include "testing/fake_runner.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;

// Starts the built window program as a real child process and judges it from outside: by the
// requests a fake runner receives, by the X windows xdotool finds, and by its exit status and
// output. The fixture puts the fake runner at the default pipe name, and each of its tests sets
// the snapshot before starting a window, so the first state the window sees is the chosen one. A
// window still running at the end of a test is killed there.
const std::string kUnpaired = R"({"runner_version":"0.3.12","device":{"name":"","server":""},"state":"unpaired"})";
const std::string kPairing =
    R"({"runner_version":"0.3.12","device":{"name":"","server":""},"state":"pairing","pairing":{"user_code":"ABCD-1234","verification_uri":"https://larkspire.app/pair"}})";

// A failed spawn throws, which fails the test, so callers use the returned child unchecked. Both
// streams are piped so that `wait` can hand back what was printed, such as the tray message on
// stderr.
proc::Child start_window(std::vector<std::string> args = {}) {
  proc::Command c;
  c.program = LK_WINDOW_PROGRAM;
  c.args = std::move(args);
  c.err = proc::Stdio::pipe;
  c.out = proc::Stdio::pipe;
  auto child = proc::spawn(c);
  if (!child) throw std::runtime_error(child.error().to_string());
  return std::move(*child);
}

// The window's visible X windows (ids as text), waiting up to `limit` for at least one.
std::vector<std::string> visible_windows(pid_t pid, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    proc::Command c;
    c.program = "xdotool";
    c.args = {"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Larkspire$"};
    c.out = proc::Stdio::pipe;
    auto r = proc::run(c, 5000ms);
    std::vector<std::string> ids;
    if (r) {
      std::istringstream lines(r->out);
      for (std::string id; std::getline(lines, id);)
        if (!id.empty()) ids.push_back(id);
    }
    // The deadline is tested after the search, so a `limit` of 0ms still searches once and answers
    // without sleeping. A failed xdotool run looks the same as no window and is retried until the
    // deadline.
    if (!ids.empty() || std::chrono::steady_clock::now() >= deadline) return ids;
    std::this_thread::sleep_for(100ms);
  }
}

bool xdotool(std::vector<std::string> args) {
  proc::Command c;
  c.program = "xdotool";
  c.args = std::move(args);
  auto r = proc::run(c, 5000ms);
  return r && r->status.success();
}

class WindowProcess : public ::testing::Test {
 protected:
  // The folder has to exist before the fake runner opens its socket there, hence the `optional`
  // filled here rather than a plain member. If the assertion fails, gtest skips the test body, so
  // `runner` is never used empty.
  void SetUp() override {
    ASSERT_TRUE(platform::prepare_socket_folder(platform::default_pipe_name()));
    runner.emplace(platform::default_pipe_name());
  }
  std::optional<FakeRunner> runner;
};

TEST(WindowVersion, PrintedWithoutADisplay) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"--hidden", "-V"}}) {
    proc::Command c;
    c.program = LK_WINDOW_PROGRAM;
    c.args = args;
    c.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    c.out = proc::Stdio::pipe;
    auto r = proc::run(c, 10000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "larkspire-runner 0.3.12 gui_deps=1\n");
    EXPECT_TRUE(r->status.success());
  }
}

TEST_F(WindowProcess, GreetsTheRunnerAndPairsOnceByItself) {
  runner->set_snapshot(kUnpaired);
  proc::Child window = start_window();
  ASSERT_TRUE(runner->wait_for_requests(3, 20s));
  const auto lines = runner->requests();
  EXPECT_EQ(lines[0], R"({"client":"gui/0.3.12","cmd":"hello"})");
  EXPECT_EQ(lines[1], R"({"cmd":"subscribe"})");
  const std::string name = default_computer_name("/proc/sys/kernel/hostname");
  EXPECT_EQ(lines[2], R"({"cmd":"pair_start","device_name":)" + json::quote(name) +
                          R"(,"id":"g1","server":"https://larkspire.app"})");
  // Later pairing forms send nothing.
  ASSERT_TRUE(runner->push(R"({"t":"snapshot",)" + kPairing.substr(1) + "\n"));
  // `substr(1)` drops the opening brace, so the snapshot's fields join `"t":"snapshot"` in one
  // object. Going back to unpaired recreates the state that made the window pair at first.
  ASSERT_TRUE(runner->push(R"({"t":"snapshot",)" + kUnpaired.substr(1) + "\n"));
  // A request that must not come can't be waited for, so the window gets a second in which to send
  // it.
  std::this_thread::sleep_for(1s);
  std::size_t pair_starts = 0;
  for (const auto& l : runner->requests()) pair_starts += l.find("pair_start") != std::string::npos;
  EXPECT_EQ(pair_starts, 1u);
  ASSERT_TRUE(window.kill_and_wait());
}

TEST_F(WindowProcess, WithoutATrayClosingTheWindowEndsTheProgram) {
  runner->set_snapshot(kPairing);
  proc::Child window = start_window();
  const auto ids = visible_windows(window.pid());
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(testing_display::request_close(std::stoul(ids[0])));
  auto out = window.wait(10000ms);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.code, 0);
  EXPECT_NE(out->err.find("larkspire-runner: no tray icon (not available in this build); closing the window will quit it\n"),
            std::string::npos)
      << out->err;
}

TEST_F(WindowProcess, ASecondStartBringsUpTheFirst) {
  runner->set_snapshot(kPairing);
  proc::Child first = start_window();
  auto ids = visible_windows(first.pid());
  ASSERT_EQ(ids.size(), 1u);
  // `--sync` returns only once the window is unmapped; otherwise the single search below could
  // still find it.
  ASSERT_TRUE(xdotool({"windowunmap", "--sync", ids[0]}));
  ASSERT_TRUE(visible_windows(first.pid(), 0ms).empty());

  proc::Child second = start_window();
  auto out = second.wait(20000ms);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.code, 0);
  // Polls with the default limit, as the first window may reappear a little after the second
  // process has exited.
  EXPECT_EQ(visible_windows(first.pid()).size(), 1u);  // shown again
  EXPECT_TRUE(first.running());
  EXPECT_EQ(runner->connections(), 1u);  // the second start never reached the runner
  ASSERT_TRUE(first.kill_and_wait());
}

}  // namespace
}  // namespace lk::gui
