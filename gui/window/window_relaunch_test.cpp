// larkspire-runner relaunching itself, run from a copy of its program file in a folder of its
// own under Xvfb, against the fake runner; the page is read and pressed through the
// accessibility bus, as a screen reader would.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/platform/pipe_name.hpp"
#include "common/proc/proc.hpp"
#include "gui/window/page_reader_testing.hpp"
#include "testing/fake_runner.hpp"
#include "testing/eventually.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeRunner;
using testing_display::PageReader;

std::string idle(const std::string& runner_version, const std::string& update = "") {
  return R"({"runner_version":")" + runner_version + R"(",)" + testing::kPairedDevice + R"(,"state":"idle")" + update + "}";
}
const std::string kManaged = R"(,"update":{"status":"up_to_date","checks":1,"check_ok":true,"package_manager":"apt"})";
constexpr const char* kRestart = "Restart Larkspire";
constexpr const char* kRunningToast = "Larkspire 0.3.12 is running";
const std::vector<std::string> kArgs = {"--from-a-test", "second word"};

// Polls (real time) every 50 ms until `done`: the page is read and pressed over the
// accessibility bus, so not more often.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  return testing::eventually(done, limit, 50ms);
}

// Empty when the process is gone, also when it ends halfway through the read (the stream's
// buffer then throws on the failed read).
std::string proc_file(pid_t pid, const char* name) {
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// NUL-separated entries of a /proc file.
std::vector<std::string> entries(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
    out.push_back(text.substr(start, nul - start));
  return out;
}

bool is_zombie(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

class WindowRelaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::prepare_socket_folder(platform::default_pipe_name()));
    runner.emplace(platform::default_pipe_name());
    program = lk::testing::make_temp_dir("bin") / "larkspire-runner";
    fs::copy_file(LK_WINDOW_PROGRAM, program);
  }
  void TearDown() override {
    // Every window of the test is in the first one's process group.
    if (group > 0) ::killpg(group, SIGKILL);
    if (first) (void)first->kill_and_wait();
  }

  pid_t start_window() {
    proc::Command c;
    c.program = program.string();
    c.args = kArgs;
    c.env_remove = {"NO_AT_BRIDGE"};  // the page is read through the accessibility bus
    c.out = proc::Stdio::inherit;
    c.err = proc::Stdio::inherit;
    auto child = proc::spawn(c);
    if (!child) throw std::runtime_error(child.error().to_string());
    first = std::move(*child);
    group = first->pid();
    return group;
  }

  // The live (not ended) processes running our copy of the window program.
  std::vector<pid_t> windows() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      const auto cmd = entries(proc_file(pid, "cmdline"));
      if (!cmd.empty() && cmd[0] == program.string() && !is_zombie(pid)) out.push_back(pid);
    }
    return out;
  }

  std::size_t hellos() {
    std::size_t n = 0;
    for (const auto& l : runner->requests()) n += l.find(R"("cmd":"hello")") != std::string::npos;
    return n;
  }

  // Waits until `old` has ended and exactly one other window runs and greeted the runner;
  // that window's pid, or -1.
  pid_t successor_of(pid_t old, std::size_t hellos_before, std::chrono::milliseconds limit = 30s) {
    pid_t next = -1;
    const bool ok = eventually([&] {
      const auto w = windows();
      if (w.size() != 1 || w[0] == old) return false;
      next = w[0];
      return hellos() > hellos_before;
    }, limit);
    return ok ? next : -1;
  }

  bool shows(pid_t pid, const std::string& text) {
    for (const auto& t : reader.texts(pid))
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
  bool press_restart(pid_t pid) {
    return eventually([&] { return reader.press(pid, kRestart); });
  }

  std::optional<FakeRunner> runner;
  fs::path program;
  std::optional<proc::Child> first;
  pid_t group = -1;
  PageReader reader;
};

TEST_F(WindowRelaunch, RestartReopensTheWindowWhichSaysOnceThatItIsRunning) {
  runner->set_snapshot(idle("0.3.11", kManaged));  // a package manager did the update: restart at once
  const pid_t w1 = start_window();
  ASSERT_TRUE(runner->wait_for_requests(2, 20s));
  ASSERT_TRUE(eventually([&] { return shows(w1, kRestart); })) << ::testing::PrintToString(reader.texts(w1));
  const std::size_t before = hellos();
  runner->set_snapshot(idle("0.3.12", kManaged));  // what the new window will see
  ASSERT_TRUE(press_restart(w1));

  auto out = first->wait(20000ms);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.code, 0);
  const pid_t w2 = successor_of(w1, before);
  ASSERT_GT(w2, 0);
  // The same arguments, told that it was restarted, in the same process group and session,
  // with the same standard streams and working folder.
  const auto cmd = entries(proc_file(w2, "cmdline"));
  EXPECT_EQ(std::vector<std::string>(cmd.begin() + 1, cmd.end()), kArgs);
  const auto env = entries(proc_file(w2, "environ"));
  EXPECT_NE(std::find(env.begin(), env.end(), "LARKSPIRE_RESTARTED=1"), env.end());
  EXPECT_EQ(::getpgid(w2), group);
  EXPECT_EQ(::getsid(w2), ::getsid(0));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(w2) + "/fd/2"), fs::read_symlink("/proc/self/fd/2"));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(w2) + "/cwd"), fs::current_path());

  // The toast comes once: watch it come and go, then give the window more snapshots.
  int appearances = 0;
  bool showing = false;
  const auto watch_until = std::chrono::steady_clock::now() + 9s;
  bool pushed = false;
  while (std::chrono::steady_clock::now() < watch_until) {
    const bool now = shows(w2, kRunningToast);
    if (now && !showing) ++appearances;
    showing = now;
    if (appearances == 1 && !showing && !pushed) {
      for (int i = 0; i < 3; ++i) runner->push_snapshot(idle("0.3.12", kManaged));
      pushed = true;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(appearances, 1);
  EXPECT_TRUE(pushed);
}

TEST_F(WindowRelaunch, TenRestartsLeaveOneWindow) {
  runner->set_snapshot(idle("0.3.11", kManaged));
  pid_t w = start_window();
  ASSERT_TRUE(runner->wait_for_requests(2, 20s));
  for (int i = 0; i < 10; ++i) {
    const std::size_t before = hellos();
    ASSERT_TRUE(press_restart(w)) << "restart " << i;
    const pid_t next = successor_of(w, before);
    ASSERT_GT(next, 0) << "restart " << i;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(windows(), std::vector<pid_t>{next}) << "restart " << i;
    w = next;
  }
}

TEST_F(WindowRelaunch, ANewFileRenamedOverTheWindowsReopensIt) {
  runner->set_snapshot(idle("0.3.12"));
  const pid_t w1 = start_window();
  ASSERT_TRUE(runner->wait_for_requests(2, 20s));
  const std::size_t before = hellos();
  // As the runner's updater installs it: a new file beside the old, renamed over it.
  const fs::path next = program.parent_path() / "larkspire-runner.new";
  fs::copy_file(LK_WINDOW_PROGRAM, next);
  fs::rename(next, program);
  const auto replaced = std::chrono::steady_clock::now();
  const pid_t w2 = successor_of(w1, before, 25s);
  ASSERT_GT(w2, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - replaced, 15s);
  const auto cmd = entries(proc_file(w2, "cmdline"));
  EXPECT_EQ(std::vector<std::string>(cmd.begin() + 1, cmd.end()), kArgs);
  const auto env = entries(proc_file(w2, "environ"));
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("LARKSPIRE_RESTARTED=")) << e;
  auto out = first->wait(5000ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0);
}

TEST_F(WindowRelaunch, WithoutItsProgramFileTheWindowSaysSoAndStays) {
  runner->set_snapshot(idle("0.3.11", kManaged));
  const pid_t w1 = start_window();
  ASSERT_TRUE(runner->wait_for_requests(2, 20s));
  ASSERT_TRUE(eventually([&] { return shows(w1, kRestart); }));
  fs::remove(program);
  ASSERT_TRUE(press_restart(w1));
  // The notice: its text lies in an inline span, which the web view's accessibility tree does not
  // expose; its close button, which only notices have, is.
  EXPECT_TRUE(eventually([&] { return reader.status_items(w1) == std::vector<std::string>{"push button|Close"}; }))
      << ::testing::PrintToString(reader.status_items(w1));
  EXPECT_TRUE(first->running());
  EXPECT_FALSE(is_zombie(w1));
  // It can still be restarted once the file is back.
  fs::copy_file(LK_WINDOW_PROGRAM, program);
  const std::size_t before = hellos();
  ASSERT_TRUE(press_restart(w1));
  EXPECT_GT(successor_of(w1, before), 0);
}

}  // namespace
}  // namespace lk::gui
