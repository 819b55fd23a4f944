/*
 * Runs real shell scripts and system programs through `run`, `spawn` and `spawn_detached` and
 * checks the captured output, exit status, time limit, process group and descriptors of the child.
 * Most tests build a `Command`, often with `sh`, pick the streams to pipe and inspect the result;
 * those about process lifetime take a pid and poll /proc through `process_gone`. The 1000-second
 * sleeps stand for processes that would not end by themselves during a test, so their
 * disappearance shows that they were killed.
 */
#include "common/proc/proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/hermetic.hpp"

namespace lk::proc {
namespace {

using namespace std::chrono_literals;

Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// True once `pid` is gone or a zombie no longer ours to reap (checked for up to 5 s).
bool process_gone(pid_t pid, bool zombie_counts_as_gone) {
  auto stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 250; ++i) {
    std::ifstream f(stat);
    // Without a stat file there is no such process, not even a zombie.
    if (!f) return true;
    std::string line;
    std::getline(f, line);
    // The command name stands in parentheses and may hold spaces or ')' itself, so the state is
    // located from the last ')': in "12 (a) b) Z 1" it is two characters further on, 'Z'.
    auto close = line.rfind(')');
    // A zombie keeps its stat file until it is reaped. Callers that pass false therefore demand a
    // reaped process, not just a dead one.
    if (zombie_counts_as_gone && close != std::string::npos && line.size() > close + 2 &&
        line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Proc, BothPipedStreamsAreDrainedWhileTheChildRuns) {
  // Standard error is filled first: a reader that waited on standard output alone would hang.
  auto c = sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero | tr '\\0' a; exit 0");
  // Each stream carries 1 MiB, more than a Linux pipe holds by default, so the child can only
  // finish if both are read. `tr` makes the contents differ, which would expose swapped streams.
  c.out = c.err = Stdio::pipe;
  auto r = run(c, 20s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->status.success());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, std::string(1 << 20, 'a'));
  EXPECT_EQ(r->err, std::string(1 << 20, '\0'));
  EXPECT_FALSE(r->truncated);
}

TEST(Proc, CaptureBeyondItsBoundIsReadAndDropped) {
  auto c = sh("head -c 100000 /dev/zero");
  c.out = Stdio::pipe;
  c.max_capture = 1000;
  auto r = run(c, 20s);
  ASSERT_TRUE(r);
  // Success shows that the other 99000 bytes were read too: `head` would otherwise have blocked or
  // died writing to a closed pipe.
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->truncated);
}

TEST(Proc, AChildAndItsGrandchildAreKilledAtTheLimit) {
  auto c = sh("sleep 1000 & echo $!; sleep 1000");
  c.out = Stdio::pipe;
  auto start = std::chrono::steady_clock::now();
  auto r = run(c, 300ms);
  ASSERT_TRUE(r) << r.error().to_string();
  // Generous for a slow machine, yet far below the 1000 s that either sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_FALSE(r->status.success());
  // The pid was printed before the limit struck, so this also relies on output captured up to then
  // being kept. `stoi` stops at the newline.
  pid_t grandchild = std::stoi(r->out);
  ASSERT_GT(grandchild, 0);
  // Reparented to init, the killed grandchild may linger as a zombie until init reaps it.
  EXPECT_TRUE(process_gone(grandchild, true));
}

TEST(Proc, AChildThatExitsIsDoneAlthoughAGrandchildStillHoldsItsOutput) {
  // The grandchildren outlive the child and keep its standard output and error open: one in
  // the child's own group, one in a session of its own (out of reach of a group kill).
  auto c = sh("sleep 1000 & echo $!; setsid sleep 1000 & echo $!; echo larkspire 0.3.13; echo note >&2");
  c.out = c.err = Stdio::pipe;
  auto start = std::chrono::steady_clock::now();
  auto r = run(c, 60s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().to_string();
  std::istringstream lines(r->out);
  // The lines come in the order of the script's echoes. A background `setsid` in a script leads no
  // group, so it executes `sleep` without forking and the second `$!` is that sleep's own pid.
  std::string same_group, own_session, version;
  std::getline(lines, same_group);
  std::getline(lines, own_session);
  std::getline(lines, version);
  // Both sleeps are killed by pid, since the second is in another session. An empty line is passed
  // over because `stoi` would throw on it.
  for (const std::string& pid : {same_group, own_session})
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  // Waiting for the pipes to close would take the whole minute.
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 0);
  EXPECT_EQ(version, "larkspire 0.3.13");
  EXPECT_EQ(r->err, "note\n");
}

TEST(Proc, ExitCodesAndSignalsAreReported) {
  auto r = run(sh("exit 3"), 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
  // `$$` is the shell's own pid, so the direct child dies of the signal and no exit code exists.
  r = run(sh("kill -TERM $$"), 20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.signal, SIGTERM);
  EXPECT_FALSE(r->status.code);
}

TEST(Proc, StartFailuresAreTheSystemError) {
  // One name has a slash and is used as a path, the other is searched for on PATH. Both must fail
  // in `run` itself, not appear as the exit code of a started child.
  for (std::string program : {"/nonexistent/lk-program", "lk-no-such-program-anywhere"}) {
    auto r = run(Command{.program = program}, 20s);
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
    EXPECT_EQ(r.error().os_code(), ENOENT);
  }
}

TEST(Proc, EnvironmentIsOursWithVariablesRemovedAndSet) {
  ::setenv("LK_PROC_KEEP", "kept", 1);
  ::setenv("LK_PROC_DROP", "dropped", 1);
  ::setenv("LK_PROC_OVER", "old", 1);
  Command c{.program = "env"};  // found on PATH
  c.env_remove = {"LK_PROC_DROP"};
  // The value "a=b" checks that only the first '=' separates name from value.
  c.env_set = {{"LK_PROC_OVER", "new"}, {"LK_PROC_NEW", "a=b"}};
  c.out = Stdio::pipe;
  auto r = run(c, 20s);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_NE(r->out.find("\nLK_PROC_KEEP=kept\n"), std::string::npos);
  EXPECT_EQ(r->out.find("LK_PROC_DROP"), std::string::npos);
  EXPECT_EQ(r->out.find("LK_PROC_OVER=old"), std::string::npos);
  EXPECT_NE(r->out.find("\nLK_PROC_OVER=new\n"), std::string::npos);
  EXPECT_NE(r->out.find("\nLK_PROC_NEW=a=b\n"), std::string::npos);
}

TEST(Proc, ChildSeesNullInputItsOwnGroupItsFolderAndNoStrayDescriptors) {
  int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec on purpose
  ASSERT_GE(stray, 0);
  // `dup2` leaves close-on-exec off as well, so the child would inherit both descriptors unless
  // they are closed for it. The high number catches a cleanup that stops after the first few.
  int high = ::dup2(stray, 57);
  ASSERT_EQ(high, 57);
  auto dir = lk::testing::make_temp_dir("cwd");
  // Field 5 of the stat line is the process group. `$$` stays the shell's pid inside the commands
  // it starts, so the group, the pid and the descriptor list all describe the shell, not `cut` or
  // `ls`.
  auto c = sh("cat; echo; cut -d' ' -f5 /proc/$$/stat; echo $$; pwd; ls /proc/$$/fd");
  c.out = Stdio::pipe;
  c.working_dir = dir;
  auto r = run(c, 20s);
  ::close(stray);
  ::close(high);
  ASSERT_TRUE(r) << r.error().to_string();
  std::istringstream lines(r->out);
  std::string empty, pgid, pid, cwd, fd;
  std::getline(lines, empty);
  std::getline(lines, pgid);
  std::getline(lines, pid);
  std::getline(lines, cwd);
  EXPECT_EQ(empty, "");  // cat read the null device and ended at once
  EXPECT_EQ(pgid, pid);
  // The temporary folder may be reached through a symbolic link, so the resolved path is compared.
  EXPECT_EQ(std::filesystem::path(cwd), std::filesystem::canonical(dir));
  while (std::getline(lines, fd)) EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "255") << fd;
}

TEST(Proc, DetachedChildLeavesNoZombie) {
  auto pid = spawn_detached(Command{.program = "/bin/true"});
  ASSERT_TRUE(pid) << pid.error().to_string();
  // The test never waits for the pid, so a missing /proc entry means that it was reaped elsewhere.
  EXPECT_TRUE(process_gone(*pid, false));
}

TEST(Proc, DetachedChildLivesInItsOwnGroup) {
  auto pid = spawn_detached(Command{.program = "sleep", .args = {"1000"}});
  ASSERT_TRUE(pid);
  // The group id equals the pid, which is what lets `killpg` below take the pid.
  EXPECT_EQ(::getpgid(*pid), *pid);
  EXPECT_NE(::getpgid(*pid), ::getpgrp());
  ::killpg(*pid, SIGKILL);
  EXPECT_TRUE(process_gone(*pid, false));
  // A detached start yields only a pid, with nothing to read a pipe from, so asking for one must
  // be an error.
  auto piped = spawn_detached(Command{.program = "/bin/true", .out = Stdio::pipe});
  EXPECT_FALSE(piped);
}

TEST(Proc, ANewSessionLeadsItself) {
  auto pid = spawn_detached(Command{.program = "sleep", .args = {"1000"}, .new_session = true});
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_EQ(::getsid(*pid), *pid);
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  // A session leader also leads a group, so `killpg` works here as it does without a new session.
  EXPECT_EQ(::getpgid(*pid), *pid);
  ::killpg(*pid, SIGKILL);
  EXPECT_TRUE(process_gone(*pid, false));
}

TEST(Proc, StdoutPipeStreamEndsWhenTheGroupIsKilled) {
  auto c = sh("while :; do echo tick; sleep 0.05; done");
  c.out = Stdio::pipe;
  auto child = spawn(c);
  ASSERT_TRUE(child) << child.error().to_string();
  int fd = child->take_stdout();
  ASSERT_GE(fd, 0);
  // The descriptor is handed over once; from then on the test owns it and closes it at the end.
  EXPECT_EQ(child->take_stdout(), -1);
  char buf[5];
  ASSERT_EQ(::read(fd, buf, 5), 5);  // blocking read: the taker reads the ordinary way
  EXPECT_EQ(std::string(buf, 5), "tick\n");
  auto st = child->kill_and_wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(child->running());
  // The whole group died (the loop's `sleep` too), so the stream reaches its end.
  char rest[4096];
  ssize_t n;
  // Ticks may still be buffered, so they are drained first. A surviving process with the write end
  // open would keep this loop from ending.
  while ((n = ::read(fd, rest, sizeof rest)) > 0) {
  }
  EXPECT_EQ(n, 0);
  ::close(fd);
}

TEST(Proc, DroppedChildIsKilledAndReaped) {
  // Declared outside the block so that the pid is still known after the child object is destroyed.
  pid_t pid;
  {
    auto child = spawn(Command{.program = "sleep", .args = {"1000"}});
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(child->running());
  }
  EXPECT_TRUE(process_gone(pid, false));
}

TEST(Proc, WaitWithoutLimitReturnsWhenTheChildEnds) {
  auto child = spawn(sh("echo done"));
  ASSERT_TRUE(child);
  auto r = child->wait(std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "");  // not piped: went to the null device
}

}  // namespace
}  // namespace lk::proc
