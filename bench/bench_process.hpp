// Runs one benchmark child and measures it: wall time, CPU time, its own peak memory and its
// exit status, within a time limit; and this process's own peak memory. Header-only: each
// benchmark is one program.
//
// The child is traced (ptrace) only to be stopped twice: once its program is loaded and just
// before it exits. Its wall time runs between the two stops, so neither the benchmark's start
// of it nor its tear-down is counted; its peak memory is VmHWM of /proc/<pid>/status read at
// the exit stop, the high-water mark of the program's own memory since its exec. wait4's
// ru_maxrss is not that figure: an exec records the memory of the image it replaces, which for
// a child started by vfork (posix_spawn) is the parent's whole peak and for a forked one the
// parent's resident memory at the fork; and a shell in between carries that into its own
// figure. So a program is started directly, or through a shell that `exec`s it (the same
// process, measured after its last exec); a grandchild is not followed. CPU time is the
// child's and that of the children it waited for.
//
// A child still running at the time limit is killed (SIGKILL, through a pidfd, so a finished
// child's reused pid is never hit) and reported as timed out; `failure_text` says why a run
// failed. Where tracing is refused the child runs untraced: wall time from its start to its
// end, peak memory 0 (unknown). On a system without pidfds (Linux before 5.3) a child is killed
// as soon as it is started.
//
// Thread-safety: run_measured may be called from any thread, one child per call; the child
// makes only system calls between its vfork and its exec.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lk::bench {

struct ProcessRun {
  double seconds = 0;      // wall time, from the end of its exec to the start of its exit
  long peak_kib = 0;       // its own peak resident memory; 0 when unknown
  int status = -1;         // exit code; -1 when it did not start, was killed or timed out
  double cpu_seconds = 0;  // user + system time, its own and its waited-for children's
  bool timed_out = false;  // killed at the time limit
};

inline constexpr std::chrono::seconds kChildLimit{600};

// A kibibyte count from /proc/<pid>/status ("VmHWM", "VmRSS"); `pid` "self" for this
// process. 0 when it cannot be read.
inline long status_kib(const std::string& pid, std::string_view key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
      return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// Starts this process's peak-memory mark again at its present resident memory, so that
// own_peak_kib() afterwards is the peak of what follows. False where the system refuses.
inline bool reset_peak_memory() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// This process's own peak resident memory (since it started, or since reset_peak_memory).
inline long own_peak_kib() { return status_kib("self", "VmHWM"); }

// The path to exec for `name`: as given when it holds a slash, else the first executable of
// that name on PATH (the name itself when there is none, so the exec fails).
inline std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return name;
}

// Calls `action` once `limit` has passed, on a thread of its own, unless disarmed first: a
// bounded wait for whatever the benchmark blocks in (a child, an upload, a service).
class Alarm {
 public:
  Alarm(std::chrono::milliseconds limit, std::function<void()> action)
      : thread_([this, limit, action = std::move(action)] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return disarmed_; })) {
            went_off_ = true;
            action();
          }
        }) {}
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { disarm(); }
  // True when it went off. Once it returns, the action is not running and never will.
  bool disarm() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return went_off_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  bool went_off_ = false;
  std::thread thread_;
};

namespace detail {

inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline void kill_pidfd(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// Starts `path` traced, its output on /dev/null. vfork: the child shares this process's memory
// until its exec, so the exec neither copies nor tears down a copy of the benchmark (which a
// fork would charge to the child's CPU time). A traced child stops once its exec is done.
[[gnu::noinline]] inline pid_t start_traced(const char* path, char* const* args, bool quiet_stderr) {
  const pid_t pid = ::vfork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      if (quiet_stderr) ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);  // refused: it runs untraced
    ::execv(path, args);
    ::_exit(127);
  }
  return pid;
}

inline double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace detail

// The program is looked up on PATH; its standard output (and standard error when asked) goes
// to /dev/null.
inline ProcessRun run_measured(const std::vector<std::string>& argv, bool quiet_stderr = false,
                               std::chrono::milliseconds limit = kChildLimit) {
  using Clock = std::chrono::steady_clock;
  ProcessRun r;
  if (argv.empty()) return r;
  const std::string program = find_program(argv[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const auto spawned = Clock::now();
  const pid_t pid = detail::start_traced(program.c_str(), args.data(), quiet_stderr);
  if (pid < 0) return r;
  const int pidfd = detail::open_pidfd(pid);
  if (pidfd < 0) {  // nothing could stop it at the limit: ended at once
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, __WALL);
    return r;
  }
  Alarm watchdog(limit, [pidfd] { detail::kill_pidfd(pidfd); });

  int st = 0;
  rusage ru{};
  bool traced = false, ended = false;
  Clock::time_point t0 = spawned, t1{};
  while (::wait4(pid, &st, __WALL, &ru) == pid) {
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      ended = true;
      break;
    }
    if (!WIFSTOPPED(st)) continue;
    const int event = st >> 16;
    int forward = 0;
    if (!traced && event == 0 && WSTOPSIG(st) == SIGTRAP) {
      // The stop a traced program makes once its exec has loaded it.
      traced = true;
      // A later exec (a shell's `exec`) stops as an event, not as a SIGTRAP for the program.
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      t0 = Clock::now();
    } else if (event == PTRACE_EVENT_EXIT) {
      t1 = Clock::now();
      r.peak_kib = status_kib(std::to_string(pid), "VmHWM");
      r.timed_out = watchdog.disarm();
    } else if (event == 0) {
      // A signal for the child is delivered as it came; a stop of the whole child (no signal
      // information) is let go on, as nothing here would ever continue it.
      siginfo_t info{};
      if (::ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) == 0) forward = WSTOPSIG(st);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(forward)));
  }
  if (t1 == Clock::time_point{}) t1 = Clock::now();
  r.timed_out = watchdog.disarm() || r.timed_out;
  ::close(pidfd);
  if (!ended) return r;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.cpu_seconds = detail::seconds_of(ru.ru_utime) + detail::seconds_of(ru.ru_stime);
  r.status = !r.timed_out && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Waits for a child this process started (not through run_measured) to end, at most `limit`;
// then kills it. True when it ended on its own.
inline bool end_child(pid_t pid, std::chrono::milliseconds limit) {
  const int pidfd = detail::open_pidfd(pid);
  bool own = true;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
      own = false;
      detail::kill_pidfd(pidfd);
    }
  }
  ::waitpid(pid, nullptr, 0);
  if (pidfd >= 0) ::close(pidfd);
  return own;
}

// Why a run did not succeed, for the line that reports it: "exited with 3", "stopped at the
// time limit", "did not start or was killed".
inline std::string failure_text(const ProcessRun& r) {
  if (r.timed_out) return "stopped at the time limit";
  if (r.status < 0) return "did not start or was killed";
  return "exited with " + std::to_string(r.status);
}

}  // namespace lk::bench
