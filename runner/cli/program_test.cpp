// The built `larkspire` program, run as a child: exact standard output, standard error and
// exit code of whole invocations.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/platform/pipe_name.hpp"
#include "common/proc/proc.hpp"
#include "runner/cli/args.hpp"
#include "runner/cli/commands.hpp"
#include "runner/cli/scripted_runner_testing.hpp"
#include "runner/ipc/pipe_rig_testing.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/state/dirs.hpp"
#include "testing/hermetic.hpp"

namespace lk::cli {
namespace {

namespace fs = std::filesystem;
using testing::Script;
using testing::ScriptedRunner;

struct Ran {
  std::string out;
  std::string err;
  int code = -1;
};

proc::Command command(std::vector<std::string> args, std::string program = LK_LARKSPIRE) {
  proc::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.out = proc::Stdio::pipe;
  c.err = proc::Stdio::pipe;
  return c;
}

Ran ran(const Result<proc::Output>& r) {
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) return {};
  return {r->out, r->err, r->status.code.value_or(-1)};
}

Ran larkspire(std::vector<std::string> args, std::string program = LK_LARKSPIRE) {
  return ran(proc::run(command(std::move(args), std::move(program)), std::chrono::seconds(60)));
}

std::string parser_text(std::vector<std::string> args) { return parse_args(args).error().text; }

const std::string kFreshReport =
    "paired:     no\n"
    "key file:   missing\n"
    "after_upload: leave   bandwidth_kbps: 0\n"
    "watching:   (nothing; `larkspire watch add <dir>`)\n";

std::string usage_error(const std::string& first, const std::string& usage) {
  return "error: " + first + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

TEST(Program, Invocations) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
  };
  const Case cases[] = {
      {{}, "", parser_text({}), 2},
      {{"-V"}, "larkspire 0.3.12\n", "", 0},
      {{"--version"}, "larkspire 0.3.12\npipe snapshot version 1\n", "", 0},
      {{"status", "-V"}, "", usage_error("unexpected argument '-V' found", "larkspire status [OPTIONS]"), 2},
      {{"bogus"}, "", usage_error("unrecognized subcommand 'bogus'", "larkspire <COMMAND>"), 2},
      {{"status", "--bogus"}, "", usage_error("unexpected argument '--bogus' found", "larkspire status [OPTIONS]"), 2},
      {{"pair", "--name", "x"},
       "",
       usage_error("the following required arguments were not provided:\n  --server <SERVER>",
                   "larkspire pair [OPTIONS] --server <SERVER>"),
       2},
      {{"pair", "--server"},
       "",
       usage_error("a value is required for '--server <SERVER>' but none was supplied",
                   "larkspire pair [OPTIONS] --server <SERVER>"),
       2},
      {{"pair", "--server", "s", "--consume-token-file"},
       "",
       usage_error("the following required arguments were not provided:\n  --token-file <PATH|->",
                   "larkspire pair [OPTIONS] --server <SERVER>"),
       2},
      {{"update", "--rollback", "--check"},
       "",
       usage_error("the argument '--rollback' cannot be used with '--check'", "larkspire update [OPTIONS]"),
       2},
      {{"update", "--check", "--rollback"},
       "",
       usage_error("the argument '--check' cannot be used with '--rollback'", "larkspire update [OPTIONS]"),
       2},
      {{"status", "--watch", "--watch"},
       "",
       usage_error("the argument '--watch' cannot be used multiple times", "larkspire status [OPTIONS]"),
       2},
      {{"pair", "--server", "http://\xff"},
       "",
       usage_error("invalid UTF-8 was detected in one or more arguments", "larkspire pair [OPTIONS] --server <SERVER>"),
       2},
      {{"watch"}, "", parser_text({"watch"}), 2},
      {{"help", "watch"}, parser_text({"help", "watch"}), "", 0},
      {{"run", "--bogus"}, "", usage_error("unexpected argument '--bogus' found", "larkspire run"), 2},
      {{"status"}, kFreshReport, "", 0},
  };
  for (const Case& c : cases) {
    const Ran r = larkspire(c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args.front() + "…" + std::to_string(c.args.size());
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    EXPECT_EQ(r.code, c.code) << name;
  }
  EXPECT_TRUE(parser_text({}).starts_with("Larkspire runner: uploads band practice exports\n\nUsage:"));
  EXPECT_TRUE(parser_text({"watch"}).starts_with("Manage watched directories\n"));
  // Hidden, but it parses: whatever the command then says, it is no usage error.
  const Ran autostart = larkspire({"autostart", "on", "--window"});
  EXPECT_NE(autostart.code, 2);
  EXPECT_EQ(larkspire({"--help"}).out.find("autostart"), std::string::npos);
  // The fresh home's report created nothing.
  EXPECT_FALSE(fs::exists(state::dirs_for_name(state::kProgramName)->config));
}

TEST(Program, ErrorsAreOneLineWithTheirCauses) {
  EXPECT_EQ(error_line(Error("inner").context("middle").context("outer")), "error: outer: middle: inner\n");
  const auto device = state::device_state_path(*state::dirs_for_name(state::kProgramName));
  lk::testing::write_file(device, "paired = [\n");
  const Ran r = larkspire({"status"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: parsing " + device.string() + ": ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.code, 1);
}

TEST(Program, FormerNameNoticeAndTheMoveOfItsFolders) {
  const fs::path bin = lk::testing::make_temp_dir("bin");
  fs::create_symlink(LK_LARKSPIRE, bin / "wrenfold");
  fs::create_symlink(LK_LARKSPIRE, bin / "Wrenfold");
  const auto old_dirs = *state::dirs_for_name(state::kFormerProgramName);
  const auto new_dirs = *state::dirs_for_name(state::kProgramName);
  ASSERT_TRUE(state::save_device_state({"https://old.example", "PC", "d1", "b1", "Old Band", true, true, false},
                                       state::device_state_path(old_dirs)));
  fs::create_directories(new_dirs.config);  // empty: the move still happens

  const Ran capital = larkspire({"status"}, (bin / "Wrenfold").string());
  EXPECT_EQ(capital.err.find("Note: the \"wrenfold\" command"), std::string::npos) << capital.err;
  EXPECT_NE(capital.err.find("Moved your Larkspire runner settings from " + old_dirs.config.string() + " to " +
                             new_dirs.config.string() + ".\n"),
            std::string::npos)
      << capital.err;
  EXPECT_NE(capital.out.find("server:     https://old.example\n"), std::string::npos) << capital.out;

  const Ran former = larkspire({"status"}, (bin / "wrenfold").string());
  EXPECT_EQ(former.err,
            "Note: the \"wrenfold\" command is now called \"larkspire\". The old name still works for now but will be "
            "removed in a later release.\n");
  EXPECT_EQ(former.code, 0);
}

TEST(Program, TakeAndWatchWithoutAService) {
  const Ran take = larkspire({"take"});
  EXPECT_EQ(take.out, "");
  EXPECT_EQ(take.err, "Larkspire is not running, so there is no session to record in.\n");
  EXPECT_EQ(take.code, 1);
  const Ran watch = larkspire({"status", "--watch"});
  EXPECT_EQ(watch.out, kFreshReport);
  EXPECT_EQ(watch.err, "The runner is not running (no status socket at " + platform::default_pipe_name().string() +
                           "). Local status:\n\n");
  EXPECT_EQ(watch.code, 0);
}

TEST(Program, TakeAgainstAScriptedRunner) {
  {
    ScriptedRunner runner(platform::default_pipe_name(), {"{\"t\":\"ok\"}\n"});
    const Ran r = larkspire({"take"});
    EXPECT_EQ(r.out, "Take key sent. Press it again to stop the take.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
  }
  {
    ScriptedRunner runner(platform::default_pipe_name(), {"{\"t\":\"error\",\"message\":\"No \\u001b[1msession\"}\n"});
    const Ran r = larkspire({"take"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No session\n");
    EXPECT_EQ(r.code, 1);
  }
  {
    ScriptedRunner runner(platform::default_pipe_name(), {""});
    const Ran r = larkspire({"take"});
    EXPECT_EQ(r.err, "error: the runner closed the connection without answering\n");
    EXPECT_EQ(r.code, 1);
  }
}

TEST(Program, WatchFollowsTheRunnerUntilItStops) {
  ScriptedRunner runner(platform::default_pipe_name(),
                        {"{\"t\":\"snapshot\",\"state\":\"idle\"}\n{\"t\":\"detected\",\"file\":\"a.dawproject\"}\n"});
  const Ran r = larkspire({"status", "--watch"});
  EXPECT_EQ(r.out, "state: idle\nfound a.dawproject\n");
  EXPECT_EQ(r.err, "The runner stopped.\n");
  EXPECT_EQ(r.code, 0);
}

// Reads one line from a child's standard output (blocking, at most `limit`).
std::string read_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0 || ::read(fd, &c, 1) != 1) return line;
    if (c == '\n') return line;
    line += c;
  }
}

TEST(Program, WatchAgainstTheRealPipeServer) {
  ipc::testing::PipeRig rig;
  rig.hub->set_state(status::RunnerState::Idle);
  auto child = proc::spawn(command({"status", "--watch"}));
  ASSERT_TRUE(child) << child.error().to_string();
  const int out = child->take_stdout();
  ASSERT_GE(out, 0);
  EXPECT_EQ(read_line(out), "state: idle");
  rig.hub->set_paired("The \x1b[31mWrens");
  EXPECT_EQ(read_line(out), "paired to The Wrens");
  rig.shut();  // the service goes away
  const Ran r = ran(child->wait(std::chrono::seconds(30)));
  ::close(out);
  EXPECT_EQ(r.err, "The runner stopped.\n");
  EXPECT_EQ(r.code, 0);
}

TEST(Program, RunEndsOnSigtermWithItsLogLine) {
  const auto data = state::dirs_for_name(state::kProgramName)->data;
  // A log of one byte over the limit is moved aside when the service starts.
  lk::testing::write_file(data / "runner.log", std::string(1'048'577, 'o'));
  auto child = proc::spawn(command({"run"}));
  ASSERT_TRUE(child) << child.error().to_string();
  const fs::path socket = platform::default_pipe_name();
  for (int i = 0; i < 4000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(socket)) << "the service made no socket";
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  const Ran r = ran(child->wait(std::chrono::seconds(60)));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fs::file_size(data / "runner.log.1"), 1'048'577u);
  const std::string log = lk::testing::read_file(data / "runner.log");
  EXPECT_NE(log.find(" info larkspire: signal received, shutting down\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(Program, CtrlCEndsWatchSilently) {
  ScriptedRunner runner(platform::default_pipe_name(), {"{\"t\":\"snapshot\",\"state\":\"idle\"}\n", true});
  auto child = proc::spawn(command({"status", "--watch"}));
  ASSERT_TRUE(child) << child.error().to_string();
  for (int i = 0; i < 2000 && runner.request().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(runner.request().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  const Ran r = ran(child->wait(std::chrono::seconds(30)));
  EXPECT_EQ(r.out, "state: idle\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
}


// ---- setup ----

// No recording program of this machine shows up in the scan.
proc::Command hermetic_setup(std::vector<std::string> args) {
  proc::Command c = command(std::move(args));
  const fs::path empty = lk::testing::make_temp_dir("nobin");
  c.env_set = {{"PATH", empty.string()}, {"XDG_DATA_DIRS", empty.string()}};
  return c;
}

TEST(Program, SetupWithDawAndYesWatchesThePracticeFolder) {
  Ran r = ran(proc::run(hermetic_setup({"setup", "--daw", "other", "--yes"}), std::chrono::seconds(60)));
  const fs::path practice = lk::testing::sandbox().home / "Practice";
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("Now watching " + practice.string() +
                              "\nA runner that is already running picks this up when it restarts.\n"))
      << r.out;
  const auto dirs = *state::dirs_for_name("larkspire");
  auto config = state::load_runner_config(state::runner_config_path(dirs));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->daw, "other");
  ASSERT_EQ(config->watch.size(), 1u);
  EXPECT_EQ(config->watch[0].path, practice.string());
}

TEST(Program, SetupWithAnUnknownDaw) {
  Ran r = ran(proc::run(hermetic_setup({"setup", "--daw", "nope"}), std::chrono::seconds(60)));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: unknown recording program \"nope\"; choose one of: bitwig, studio_one, "))
      << r.err;
  EXPECT_FALSE(fs::exists(state::runner_config_path(*state::dirs_for_name("larkspire"))));
}

// Reads from the terminal's master side until `want` has been seen or the child closes it.
std::string read_pty_until(int master, std::string& seen, std::string_view want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return seen;
}

TEST(Program, SetupOnATerminalShowsTheMenuAndTakesAnAnswer) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  const std::string empty = lk::testing::make_temp_dir("nobin").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(120);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::setenv("PATH", empty.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", empty.c_str(), 1);
    ::execl(LK_LARKSPIRE, "larkspire", "setup", static_cast<char*>(nullptr));
    ::_exit(121);
  }
  std::string seen;
  read_pty_until(master, seen, "Which one records your practice? ");
  EXPECT_NE(seen.find("  s) Something else"), std::string::npos) << seen;
  EXPECT_NE(seen.find("  b) I'll upload in the browser instead"), std::string::npos) << seen;
  ASSERT_EQ(::write(master, "s\n", 2), 2);
  read_pty_until(master, seen, "Which one? ");
  ASSERT_EQ(::write(master, "2\n", 2), 2);
  read_pty_until(master, seen, "[Y/n, or type another folder] ");
  ASSERT_EQ(::write(master, "n\n", 2), 2);
  read_pty_until(master, seen, "No folder set. Later: larkspire watch add <folder>");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_NE(seen.find("Studio One / Fender Studio  [Should work]"), std::string::npos) << seen;
  auto config = state::load_runner_config(state::runner_config_path(*state::dirs_for_name("larkspire")));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->daw, "studio_one");
}

}  // namespace
}  // namespace lk::cli
