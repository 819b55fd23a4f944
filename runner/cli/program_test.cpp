// The built `larkspire` program, run as a child: exact standard output, standard error and
// exit code of whole invocations.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/platform/pipe_name.hpp"
#include "common/proc/proc.hpp"
#include "runner/cli/args.hpp"
#include "runner/cli/commands.hpp"
#include "runner/cli/scripted_runner_testing.hpp"
#include "runner/ipc/pipe_rig_testing.hpp"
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
  // Stays -1 when the child could not be run or has no exit code to report.
  int code = -1;
};

// Both outputs are piped so that they can be compared exactly and apart from each other.
proc::Command command(std::vector<std::string> args, std::string program = LK_LARKSPIRE) {
  proc::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.out = proc::Stdio::pipe;
  c.err = proc::Stdio::pipe;
  return c;
}

// An EXPECT cannot stop the calling test, so a failed run gives an empty Ran whose code of -1 then
// fails the caller's check of the exit code as well. The error text is evaluated only when the
// check fails.
Ran ran(const Result<proc::Output>& r) {
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) return {};
  return {r->out, r->err, r->status.code.value_or(-1)};
}

Ran larkspire(std::vector<std::string> args, std::string program = LK_LARKSPIRE) {
  return ran(proc::run(command(std::move(args), std::move(program)), std::chrono::seconds(60)));
}

// Precondition: the arguments must not parse to a command, since the error is taken unchecked.
// Requested help counts as such an error too. Cases built on this only show that the program
// prints what the parser says, not that the wording is right.
std::string parser_text(std::vector<std::string> args) { return parse_args(args).error().text; }

// What `status` prints when nothing has been saved yet; `status --watch` falls back to the same
// report when no runner listens.
const std::string kFreshReport =
    "paired:     no\n"
    "key file:   missing\n"
    "after_upload: leave   bandwidth_kbps: 0\n"
    "watching:   (nothing; `larkspire watch add <dir>`)\n";

// `first` may span lines, as with missing required arguments, where the second line names the
// argument.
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
  // Usage errors go to standard error with code 2, requested help and versions to standard output
  // with code 0. Bare `watch` and `help watch` show the two ways for help text. The --rollback and
  // --check pair appears in both orders because the message names the argument given first before
  // the other.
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
    // Gives the first argument and the count, so {"status", "-V"} is shown as "status…2"; other
    // rows can share that name.
    const std::string name = c.args.empty() ? "(none)" : c.args.front() + "…" + std::to_string(c.args.size());
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    EXPECT_EQ(r.code, c.code) << name;
  }
  // Pins the start of the help texts, which the table compares only with the parser's own output.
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
  // The context added last is the outermost and is printed first.
  EXPECT_EQ(error_line(Error("inner").context("middle").context("outer")), "error: outer: middle: inner\n");
  const auto device = state::device_state_path(*state::dirs_for_name(state::kProgramName));
  // An array left open, so that reading the device state fails in the parser.
  lk::testing::write_file(device, "paired = [\n");
  const Ran r = larkspire({"status"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: parsing " + device.string() + ": ")) << r.err;
  // The parser's own message must not bring in further line ends.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.code, 1);
}

TEST(Program, FormerNameNoticeAndTheMoveOfItsFolders) {
  const fs::path bin = lk::testing::make_temp_dir("bin");
  // Two links to the same program that differ only in the case of the first letter: the name it is
  // started by decides whether the notice appears.
  fs::create_symlink(LK_LARKSPIRE, bin / "wrenfold");
  fs::create_symlink(LK_LARKSPIRE, bin / "Wrenfold");
  const auto old_dirs = *state::dirs_for_name(state::kFormerProgramName);
  const auto new_dirs = *state::dirs_for_name(state::kProgramName);
  ASSERT_TRUE(state::save_device_state({"https://old.example", "PC", "d1", "b1", "Old Band", true, true, false},
                                       state::device_state_path(old_dirs)));
  fs::create_directories(new_dirs.config);  // empty: the move still happens

  // This run has to come first: it moves the folders but, with the capital letter, prints no
  // notice.
  const Ran capital = larkspire({"status"}, (bin / "Wrenfold").string());
  EXPECT_EQ(capital.err.find("Note: the \"wrenfold\" command"), std::string::npos) << capital.err;
  EXPECT_NE(capital.err.find("Moved your Larkspire runner settings from " + old_dirs.config.string() + " to " +
                             new_dirs.config.string() + ".\n"),
            std::string::npos)
      << capital.err;
  // The server saved in the old folder shows up, so the report was read after the move.
  EXPECT_NE(capital.out.find("server:     https://old.example\n"), std::string::npos) << capital.out;

  const Ran former = larkspire({"status"}, (bin / "wrenfold").string());
  // Exact equality also shows that the move is not announced again, since the first run left
  // nothing to move.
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
  // Without a runner, watching falls back to the local report and still succeeds. The explanation
  // goes to standard error, so standard output is the same as that of plain `status`.
  const Ran watch = larkspire({"status", "--watch"});
  EXPECT_EQ(watch.out, kFreshReport);
  EXPECT_EQ(watch.err, "The runner is not running (no status socket at " + platform::default_pipe_name().string() +
                           "). Local status:\n\n");
  EXPECT_EQ(watch.code, 0);
}

// Each block is a scope of its own, so that one scripted runner is gone before the next takes the
// same socket name. The take client probes before it asks, so a runner has to cope with a
// connection that sends nothing.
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
    // The runner's refusal is printed without an "error: " prefix and without its terminal
    // sequence. The prefix appears in the next block, where the exchange itself fails.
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

// The runner closes after its two lines, which is a normal end: a note on standard error and code
// 0.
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
  // Reads byte by byte so that nothing after the line end is taken from the pipe and lost to the
  // next call. The limit applies to each wait for a byte. On a timeout, an error or the end of
  // output it returns what it has so far, so the caller's comparison fails instead of hanging.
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
  // From here the test reads this descriptor and closes it itself, so only standard error and the
  // exit code are checked after wait().
  const int out = child->take_stdout();
  ASSERT_GE(out, 0);
  // Waiting for the snapshot line proves that the child has subscribed; a change made sooner could
  // already be part of the snapshot instead of coming as an event.
  EXPECT_EQ(read_line(out), "state: idle");
  // A raw escape sequence in the name must travel through the real server and still be gone from
  // the printed line.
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
  // Waits up to 4,000 x 5 ms, 20 seconds, for the socket, so that SIGTERM meets a service that has
  // started rather than a process still setting up.
  for (int i = 0; i < 4000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(socket)) << "the service made no socket";
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  const Ran r = ran(child->wait(std::chrono::seconds(60)));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The full size shows that the old log was moved whole, not cut; the lines of this run are in a
  // new runner.log.
  EXPECT_EQ(fs::file_size(data / "runner.log.1"), 1'048'577u);
  const std::string log = lk::testing::read_file(data / "runner.log");
  EXPECT_NE(log.find(" info larkspire: signal received, shutting down\n"), std::string::npos) << log;
  // The log file must hold no escape bytes, hence no terminal colours.
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(Program, CtrlCEndsWatchSilently) {
  ScriptedRunner runner(platform::default_pipe_name(), {"{\"t\":\"snapshot\",\"state\":\"idle\"}\n", true});
  auto child = proc::spawn(command({"status", "--watch"}));
  ASSERT_TRUE(child) << child.error().to_string();
  // Up to 2,000 x 5 ms, 10 seconds, for the child to connect and send its request.
  for (int i = 0; i < 2000 && runner.request().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(runner.request().empty());
  // The request's arrival does not mean that the snapshot has been printed yet; without this pause
  // the signal could come before "state: idle".
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::kill(child->pid(), SIGINT), 0);
  const Ran r = ran(child->wait(std::chrono::seconds(30)));
  EXPECT_EQ(r.out, "state: idle\n");
  // An interrupted watch says nothing, unlike one whose runner closed, which reports that the
  // runner stopped. Both end with code 0.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
}

}  // namespace
}  // namespace lk::cli
