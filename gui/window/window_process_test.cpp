// larkspire-runner as its own process under Xvfb, with a hermetic home and the fake runner at
// the runner's pipe.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json/json.hpp"
#include "common/platform/pipe_name.hpp"
#include "common/proc/proc.hpp"
#include "gui/app/start.hpp"
#include "gui/window/display_testing.hpp"
#include "testing/fake_runner.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_tray_host.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;

const std::string kUnpaired = R"({"runner_version":"0.3.12","device":{"name":"","server":""},"state":"unpaired"})";
const std::string kPairing =
    R"({"runner_version":"0.3.12","device":{"name":"","server":""},"state":"pairing","pairing":{"user_code":"ABCD-1234","verification_uri":"https://larkspire.app/pair"}})";

proc::Child start_window(std::vector<std::string> args = {}, std::string program = LK_WINDOW_PROGRAM) {
  proc::Command c;
  c.program = std::move(program);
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
  ASSERT_TRUE(runner->push_snapshot(kPairing));
  ASSERT_TRUE(runner->push_snapshot(kUnpaired));
  std::this_thread::sleep_for(1s);
  std::size_t pair_starts = 0;
  for (const auto& l : runner->requests()) pair_starts += l.find("pair_start") != std::string::npos;
  EXPECT_EQ(pair_starts, 1u);
  ASSERT_TRUE(window.kill_and_wait());
}

// Desktops match the window to its installed entry by its class: both parts are the program's
// name, also when it runs from a file of another name (as a relaunch from a copy does).
TEST_F(WindowProcess, ItsWindowClassIsTheProgramsNameWhateverItsFileIsCalled) {
  runner->set_snapshot(kPairing);
  const auto copy = testing::make_temp_dir("bin") / "window-copy";
  std::filesystem::copy_file(LK_WINDOW_PROGRAM, copy);
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  proc::Child window = start_window({}, copy.string());
  const auto ids = visible_windows(window.pid());
  ASSERT_EQ(ids.size(), 1u);
  const std::string cls = "^" + std::string(kWindowClass) + "$";
  for (const char* part : {"--classname", "--class"}) {
    proc::Command c;
    c.program = "xdotool";
    c.args = {"search", "--all", "--pid", std::to_string(window.pid()), part, cls};
    c.out = proc::Stdio::pipe;
    auto r = proc::run(c, 5000ms);
    ASSERT_TRUE(r);
    EXPECT_NE(r->out.find(ids[0]), std::string::npos) << part << " of the window is not " << kWindowClass;
  }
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
  EXPECT_NE(out->err.find("larkspire-runner: no tray icon (no StatusNotifierWatcher on the session bus); closing the "
                         "window will quit it\n"),
            std::string::npos)
      << out->err;
}

TEST_F(WindowProcess, ASecondStartBringsUpTheFirst) {
  runner->set_snapshot(kPairing);
  proc::Child first = start_window();
  auto ids = visible_windows(first.pid());
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(xdotool({"windowunmap", "--sync", ids[0]}));
  ASSERT_TRUE(visible_windows(first.pid(), 0ms).empty());

  proc::Child second = start_window();
  auto out = second.wait(20000ms);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(visible_windows(first.pid()).size(), 1u);  // shown again
  EXPECT_TRUE(first.running());
  EXPECT_EQ(runner->connections(), 1u);  // the second start never reached the runner
  ASSERT_TRUE(first.kill_and_wait());
}

// ---- with a tray ----

const std::string kPairedIdle = R"({"runner_version":"0.3.12",)" + testing::kPairedDevice + R"(,"state":"idle"})";
constexpr const char* kQuit = "Quit window  (uploads keep running)";
constexpr const char* kStartAtLogin = "larkspire-runner: start at login: NotAvailable\n";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Polls (real time) every 50 ms until `done`: the tray is read over the session bus and the
// processes from /proc, so not more often.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 15s) {
  return testing::eventually(done, limit, 50ms);
}

std::string header(testing::TrayItemReader& reader) {
  auto labels = reader.visible_labels();
  return labels.empty() ? std::string() : labels[0];
}

class WindowWithTray : public WindowProcess {
 protected:
  // The tray item of the n-th window started in this test (counting from 1).
  testing::TrayItemReader& tray_of(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return watcher.items().size() >= n; }));
    readers.emplace_back(std::make_unique<testing::TrayItemReader>(watcher.items().at(n - 1)));
    return *readers.back();
  }
  testing::FakeTrayWatcher watcher;
  std::vector<std::unique_ptr<testing::TrayItemReader>> readers;
};

TEST_F(WindowWithTray, ClosingHidesQuitEndsOnlyTheWindowAndLoginIsReportedOnce) {
  runner->set_snapshot(kUnpaired);
  proc::Child window = start_window();
  auto ids = visible_windows(window.pid());
  ASSERT_EQ(ids.size(), 1u);
  auto& tray = tray_of(1);
  ASSERT_TRUE(testing_display::request_close(std::stoul(ids[0])));
  EXPECT_TRUE(eventually([&] { return visible_windows(window.pid(), 0ms).empty(); }));
  EXPECT_TRUE(window.running());
  ASSERT_TRUE(tray.click("Open window"));
  EXPECT_EQ(visible_windows(window.pid()).size(), 1u);

  // Pairing completes in this run: start at login is reported, once.
  ASSERT_TRUE(runner->push_snapshot(kPairedIdle));
  ASSERT_TRUE(runner->push_snapshot(kPairedIdle));
  ASSERT_TRUE(eventually([&] { return header(tray) != "Larkspire" && header(tray).find("pair") == std::string::npos; }));
  std::this_thread::sleep_for(300ms);
  const std::size_t requests = runner->requests().size();
  ASSERT_TRUE(tray.click(kQuit, false));
  auto out = window.wait(10000ms);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(occurrences(out->err, kStartAtLogin), 1u) << out->err;
  EXPECT_EQ(out->err.find("no tray icon"), std::string::npos) << out->err;
  EXPECT_EQ(runner->requests().size(), requests);  // the runner was asked nothing on the way out
}

TEST_F(WindowWithTray, HiddenCountsOnlyWithBackground) {
  runner->set_snapshot(kPairedIdle);
  {
    proc::Child window = start_window({"--hidden"});
    EXPECT_EQ(visible_windows(window.pid()).size(), 1u);
    tray_of(1);  // its tray item is registered before it goes, so the next one is the second
    ASSERT_TRUE(window.kill_and_wait());
  }
  proc::Child window = start_window({"--hidden", "--background"});
  tray_of(2);
  ASSERT_TRUE(runner->wait_for_connections(2, 20s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(visible_windows(window.pid(), 0ms).empty());
  ASSERT_TRUE(window.kill_and_wait());
}

// The pids of processes running [program, "run"].
std::vector<pid_t> runner_processes(const std::filesystem::path& program) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {  // a process that ends halfway through the read makes the stream throw
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    if (cmdline == program.string() + std::string("\0run\0", 5)) out.push_back(std::stoi(name));
  }
  return out;
}

std::string link_of(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// The window program and the runner side by side in a folder of their own.
std::filesystem::path install_both() {
  const auto bin = testing::make_temp_dir("bin");
  for (auto [from, to] : {std::pair{LK_WINDOW_PROGRAM, "larkspire-runner"}, std::pair{LK_RUNNER_PROGRAM, "larkspire"}}) {
    std::error_code ec;
    std::filesystem::create_hard_link(from, bin / to, ec);
    if (ec) std::filesystem::copy_file(from, bin / to);
  }
  return bin;
}

TEST_F(WindowWithTray, StartsTheRealRunnerWhichOutlivesTheWindow) {
  runner.reset();  // no service at the pipe
  const auto bin = install_both();
  // The automatic pairing goes to a closed port on this machine, never out.
  testing::write_file(testing::sandbox().config_home / "larkspire" / "runner.toml", "server = \"http://127.0.0.1:9\"\n");
  proc::Child window = start_window({}, (bin / "larkspire-runner").string());
  auto& tray = tray_of(1);
  ASSERT_TRUE(eventually([&] { return header(tray) == "Starting Larkspire…"; }));
  std::vector<pid_t> started;
  ASSERT_TRUE(eventually([&] { return !(started = runner_processes(bin / "larkspire")).empty(); }, 20s));
  ASSERT_EQ(started.size(), 1u);
  const pid_t service = started[0];
  EXPECT_EQ(::getsid(service), service);  // the leader of a session of its own
  for (int fd : {0, 1, 2}) EXPECT_EQ(link_of(service, fd), "/dev/null") << fd;
  // Its first snapshot replaces the offline screen.
  ASSERT_TRUE(eventually([&] {
    const std::string h = header(tray);
    return !h.empty() && h != "Larkspire" && h != "Starting Larkspire…" && h != "Larkspire isn't running";
  }, 30s)) << header(tray);

  ASSERT_TRUE(tray.click(kQuit, false));
  auto out = window.wait(10000ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(::kill(service, 0), 0);  // the service goes on
  EXPECT_EQ(runner_processes(bin / "larkspire"), std::vector<pid_t>{service});

  // A new window starts while the service runs (the service holds nothing of the window's).
  proc::Child second = start_window({}, (bin / "larkspire-runner").string());
  EXPECT_EQ(visible_windows(second.pid(), 20s).size(), 1u);
  EXPECT_TRUE(second.running());
  ASSERT_TRUE(second.kill_and_wait());
  ::kill(service, SIGKILL);
  EXPECT_TRUE(eventually([&] { return runner_processes(bin / "larkspire").empty(); }));
}

}  // namespace
}  // namespace lk::gui
