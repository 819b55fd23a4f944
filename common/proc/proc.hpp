// Child processes: started with posix_spawn from an argument vector, never through a shell.
//
// A `Command` names the program (a path when it holds a "/", else a name looked up on our
// own `PATH`), its arguments, the environment (ours, with variables removed or set) and what
// each standard stream is. Standard input is the null device unless inherited; standard output
// and standard error are the null device, a pipe to us (`Stdio::pipe`) or ours (`inherit`).
// Every child starts in a process group of its own (its pid), with default signal handlers
// and an empty signal mask, and inherits no descriptor of ours beyond its three streams. With
// `new_session` the child leads a session of its own instead (no controlling terminal; its
// group is still its pid), for services started to outlive us. With `keep_group` it stays in our
// process group and session instead: a program that takes our place (a relaunch of ourselves)
// stays where we were, so whoever signals our group reaches it too. Such a child is started
// with `spawn_detached` only: the group kill of a time limit could not reach it alone.
//
// Three ways to start one:
// - `run`: start, drain the piped streams while the child runs (both at once, so a child that
//   fills one pipe never blocks), and wait. At the caller's time limit the whole process
//   group is killed (SIGKILL) and reaped, and the result says `timed_out`: only when the
//   child itself did not exit in time. After the child exits, its streams are read to their
//   end, but for at most a quarter second: a grandchild that still holds them (a service the
//   child started) is not waited for and not killed; what it writes later is not read. The
//   call thus returns at most that long after the limit. Piped output past `max_capture`
//   bytes per stream is read and dropped (`truncated`), so memory stays bounded.
// - `spawn`: start and hand back a `Child`. Its standard output pipe, when asked for, can be
//   taken by a reader (`take_stdout`), which then owns and closes it. `kill_and_wait` kills the
//   group and reaps; `wait` is `run`'s wait. A Child dropped while its process may still run
//   kills the group and reaps it, so no child outlives its owner by accident.
// - `spawn_detached`: start and let it live on, in its own process group; a waiter thread of
//   our own reaps it when it ends, so it never lingers as a zombie. Piped streams are refused.
//
// Start failures are the system's error ("No such file or directory (os error 2)"). A wait
// that fails is the system error too. Functions are thread-safe; one Child is used by one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error/error.hpp"

namespace lk::proc {

enum class Stdio { null, pipe, inherit };

struct Command {
  std::string program;             // a path (holds "/") or a name looked up on PATH
  std::vector<std::string> args;   // the arguments after the program name
  std::vector<std::string> env_remove;                        // names dropped from ours
  std::vector<std::pair<std::string, std::string>> env_set;   // names set (replacing ours)
  bool inherit_stdin = false;      // else the null device
  Stdio out = Stdio::null;
  Stdio err = Stdio::null;
  std::optional<std::filesystem::path> working_dir;  // else ours
  bool new_session = false;        // setsid instead of only a process group of its own
  bool keep_group = false;         // stay in our process group (see above)
  std::size_t max_capture = std::size_t{64} << 20;    // per piped stream, for run/wait
};

// How a child ended: `code` when it exited, `signal` when a signal ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code == 0; }
};

struct Output {
  ExitStatus status;
  bool timed_out = false;  // the limit passed and the group was killed
  std::string out;         // what the child wrote to a piped standard output
  std::string err;         // the same for standard error
  bool truncated = false;  // a stream passed max_capture; the rest was dropped
};

using Limit = std::optional<std::chrono::milliseconds>;  // none: no time limit

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }

  // The read end of the standard output pipe (-1 when there is none or it was taken). The
  // taker owns it and closes it; `wait` then no longer reads standard output.
  int take_stdout();

  // Drains the piped streams and waits, killing the group at the limit (see `run`).
  Result<Output> wait(Limit limit);

  // Kills the process group and reaps the child; closes the pipes still held. A child that
  // has already been reaped is left alone.
  Result<ExitStatus> kill_and_wait();

 private:
  friend Result<Child> spawn(const Command&);
  friend Result<pid_t> spawn_detached(const Command&);
  void close_pipes();
  Result<ExitStatus> kill_and_wait_keep_pipes();
  // Gives up ownership: the process is no longer killed or reaped by this object.
  pid_t release() {
    close_pipes();
    reaped_ = true;
    return pid_;
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::size_t max_capture_ = 0;
};

Result<Child> spawn(const Command& command);
Result<Output> run(const Command& command, Limit limit);
// The child's pid; it is reaped by a thread of ours when it ends.
Result<pid_t> spawn_detached(const Command& command);

}  // namespace lk::proc
