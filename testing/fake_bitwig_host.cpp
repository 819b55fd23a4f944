/*
 * Runs a Java program as a child process and holds a line-by-line conversation with it over two
 * pipes. The constructor builds the environment and arguments, spawns the child and waits for its
 * greeting; after that, each command writes one line and gathers answer lines up to a closing "ok"
 * or an "error " line. Greeting and answers both come through one buffered reader, which keeps
 * whatever follows a newline for the next call. Closing the child's input on destruction is the
 * signal to end.
 */
#include "testing/fake_bitwig_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

extern char** environ;

namespace lk::testing {

FakeBitwigHostProcess::FakeBitwigHostProcess(const FakeBitwigHostSetup& setup) {
  // A child that died must fail a write, not end the test.
  static std::once_flag no_sigpipe;
  std::call_once(no_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  int to_child[2], from_child[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child held a copy of the
  // write end of its own input, closing `in_` would never show it an end of file.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // Keyed by name, so an `env_set` entry replaces the inherited one instead of standing beside it
  // as a duplicate.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : setup.env_set) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into `env_text`, which must not grow or go away before the spawn.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {setup.java, "-cp", setup.classpath, "FakeBitwigHost", setup.archive.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With group 0 the child leads a new process group whose id is its pid, so the destructor's kill
  // of `-pid_` also reaches processes it started in that group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawn(&pid_, setup.java.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    pid_ = -1;
    error_ = "cannot start " + setup.java + ": " + std::strerror(rc);
    return;
  }
  auto first = read_line(std::chrono::seconds(20));
  started_ = first == "ready";
  if (!started_) error_ = "the fake host did not start: " + first.value_or("(nothing)");
}

FakeBitwigHostProcess::~FakeBitwigHostProcess() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    // 200 polls of 10 ms give the child 2 s.
    for (int i = 0; i < 200 && !ended; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
      else ::usleep(10'000);
    }
    if (!ended) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

// Takes one line without its newline: a buffer of "a\nok\n" yields "a" and keeps "ok\n". None
// means timeout, end of file or a read error.
std::optional<std::string> FakeBitwigHostProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Recomputed on every pass, so interrupted polls and partial lines do not stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::vector<std::string>> FakeBitwigHostProcess::command(const std::string& line,
                                                                      std::chrono::milliseconds limit) {
  if (!started_) return std::nullopt;
  std::string text = line + "\n";
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    error_ = "cannot write to the fake host";
    return std::nullopt;
  }
  std::vector<std::string> lines;
  for (;;) {
    // The limit starts afresh for each line, so a long answer may take longer in total.
    auto l = read_line(limit);
    if (!l) {
      error_ = "no answer to: " + line;
      return std::nullopt;
    }
    if (*l == "ok") return lines;
    if (l->starts_with("error ")) {
      error_ = *l;
      return std::nullopt;
    }
    lines.push_back(*l);
  }
}

}  // namespace lk::testing
