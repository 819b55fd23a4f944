#include "common/proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace lk::proc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollStep = std::chrono::milliseconds(20);
// After the child's exit, how long its streams are still read: what it wrote is already in
// the pipes; this only gives a grandchild's last words a moment.
constexpr auto kAfterExit = std::chrono::milliseconds(250);

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// The child's environment: ours less the removed and the set names, then the set ones.
std::vector<std::string> child_environment(const Command& c) {
  auto dropped = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::ranges::find(c.env_remove, name) != c.env_remove.end()) return true;
    return std::ranges::any_of(c.env_set, [&](const auto& kv) { return kv.first == name; });
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!dropped(*e)) env.emplace_back(*e);
  }
  for (const auto& [k, v] : c.env_set) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reads what is there from `fd` into `sink` (up to `cap` bytes kept); closes it at its end
// or on a read error.
void read_some(int& fd, std::string& sink, std::size_t cap, bool& truncated) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::size_t room = sink.size() < cap ? cap - sink.size() : 0;
      std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      sink.append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_fd(fd);  // end of stream, or a read error: nothing more will come
    return;
  }
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, false)),
      status_(o.status_),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      max_capture_(o.max_capture_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child gone(std::move(*this));
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    status_ = o.status_;
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    max_capture_ = o.max_capture_;
  }
  return *this;
}

Child::~Child() {
  if (running()) (void)kill_and_wait();
  close_pipes();
}

void Child::close_pipes() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

int Child::take_stdout() {
  int fd = std::exchange(out_fd_, -1);
  if (fd >= 0) {
    // Our own wait reads without blocking; the new owner reads the ordinary way.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

Result<ExitStatus> Child::kill_and_wait() {
  if (pid_ <= 0) return fail("no child process");
  close_pipes();
  if (reaped_) return status_;
  ::killpg(pid_, SIGKILL);
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail_os(errno);
  }
  reaped_ = true;
  status_ = decode(st);
  return status_;
}

Result<Output> Child::wait(Limit limit) {
  if (pid_ <= 0) return fail("no child process");
  Output o;
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  // Set once the child has exited: its streams are read until then at the latest.
  std::optional<Clock::time_point> drain_until;
  if (reaped_) drain_until = Clock::now() + kAfterExit;
  for (;;) {
    if (!reaped_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = decode(st);
      } else if (r < 0 && errno != EINTR) {
        return fail_os(errno);
      }
    }
    if (reaped_ && !drain_until) drain_until = Clock::now() + kAfterExit;
    if (reaped_ && out_fd_ < 0 && err_fd_ < 0) break;

    auto now = Clock::now();
    if (drain_until && now >= *drain_until) {
      // A grandchild still holds the streams: what is there is read, the rest is not ours to
      // wait for, and the grandchild is left alone (it may be a service the child started).
      if (out_fd_ >= 0) read_some(out_fd_, o.out, max_capture_, o.truncated);
      if (err_fd_ >= 0) read_some(err_fd_, o.err, max_capture_, o.truncated);
      close_pipes();
      break;
    }
    if (!drain_until && now >= deadline) {
      // Kill the whole group: grandchildren too, and whoever still holds our pipes.
      ::killpg(pid_, SIGKILL);
      o.timed_out = true;
      auto r = kill_and_wait_keep_pipes();
      if (!r) return std::unexpected(r.error());
      if (out_fd_ >= 0) read_some(out_fd_, o.out, max_capture_, o.truncated);
      if (err_fd_ >= 0) read_some(err_fd_, o.err, max_capture_, o.truncated);
      close_pipes();
      break;
    }

    // Until the child exits, its exit is looked for every step; after it, only the streams.
    auto step = drain_until ? *drain_until - now : std::min<Clock::duration>(kPollStep, deadline - now);
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count());
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    int pr = ::poll(n ? fds : nullptr, n, ms);
    if (pr < 0 && errno != EINTR) return fail_os(errno);
    if (pr > 0) {
      if (out_fd_ >= 0) read_some(out_fd_, o.out, max_capture_, o.truncated);
      if (err_fd_ >= 0) read_some(err_fd_, o.err, max_capture_, o.truncated);
    }
  }
  o.status = status_;
  return o;
}

Result<ExitStatus> Child::kill_and_wait_keep_pipes() {
  int out = std::exchange(out_fd_, -1);
  int err = std::exchange(err_fd_, -1);
  auto r = kill_and_wait();
  out_fd_ = out;
  err_fd_ = err;
  return r;
}

Result<Child> spawn(const Command& c) {
  std::vector<std::string> args;
  args.reserve(c.args.size() + 1);
  args.push_back(c.program);
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::vector<std::string> env = child_environment(c);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  if (c.out == Stdio::pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail_os(errno);
  if (c.err == Stdio::pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return fail_os(e);
  }

  SpawnSetup s;
  if (!c.inherit_stdin) posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  auto place = [&](Stdio how, int target, int write_end) {
    if (how == Stdio::null) posix_spawn_file_actions_addopen(&s.fa, target, "/dev/null", O_WRONLY, 0);
    if (how == Stdio::pipe) posix_spawn_file_actions_adddup2(&s.fa, write_end, target);
  };
  place(c.out, 1, out_pipe[1]);
  place(c.err, 2, err_pipe[1]);
  if (c.working_dir) posix_spawn_file_actions_addchdir_np(&s.fa, c.working_dir->c_str());
  // Descriptors opened elsewhere without close-on-exec must not leak into the child either.
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (c.new_session) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader also leads its own process group
  } else if (!c.keep_group) {
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&s.attr, flags);

  pid_t pid = -1;
  bool by_name = c.program.find('/') == std::string::npos;
  int rc = by_name ? ::posix_spawnp(&pid, argv[0], &s.fa, &s.attr, argv.data(), envp.data())
                   : ::posix_spawn(&pid, argv[0], &s.fa, &s.attr, argv.data(), envp.data());
  if (rc != 0) {
    close_all();
    return fail_os(rc);
  }
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  for (int fd : {out_pipe[0], err_pipe[0]}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  Child child;
  child.pid_ = pid;
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  child.max_capture_ = c.max_capture;
  return child;
}

Result<Output> run(const Command& command, Limit limit) {
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  return child->wait(limit);
}

Result<pid_t> spawn_detached(const Command& command) {
  if (command.out == Stdio::pipe || command.err == Stdio::pipe) {
    return fail("a detached child cannot have piped streams");
  }
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  pid_t pid = child->release();
  try {
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to reap it: it lives on and is reaped when this process ends.
  }
  return pid;
}

}  // namespace lk::proc
