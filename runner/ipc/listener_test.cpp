/*
 * Tests create_status_pipe against real processes, since the lock and the socket matter between
 * processes. Forked children play the rival or the dying service and report back over a pipe,
 * while the parent checks the errors. The last test stays in one process and walks through lock
 * failure, socket failure and a foreign file at the socket's path, with each step relying on the
 * lock state the previous one left.
 */
#include "runner/ipc/listener.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runner/ipc/pipe_rig_testing.hpp"

// POSIX leaves this declaration to the program; posix_spawn below needs it to pass the environment
// on.
extern char** environ;

namespace lk::ipc {
namespace {

using testing::Client;
using testing::PipeRig;
namespace fs = std::filesystem;

// Runs `body` in a forked child and returns what it wrote.
std::string in_child(const std::function<std::string()>& body) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::string text = body();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The loop ends only when no write end is open, hence the parent closed its own copy first.
  // Reading before waitpid also keeps a child with a long text from blocking on a full pipe.
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

TEST(StatusPipeCreation, ASecondServiceIsRefusedWithTheExactText) {
  PipeRig rig;
  const std::string text = in_child([] {
    auto second = create_status_pipe(platform::default_pipe_name(), testing::data_dir());
    if (second) return std::string("created");
    return std::to_string(second.error().chain().size()) + "|" + second.error().to_string();
  });
  // The leading 1 is the length of the error chain: the refusal carries no added context.
  EXPECT_EQ(text, "1|another runner is already running (" + rig.socket.native() + " answers)");
  Client c = Client::connect();
  EXPECT_EQ(c.ask(R"({"cmd":"hello"})"), R"({"runner_version":"0.3.12","t":"hello","v":1})");
}

TEST(StatusPipeCreation, AKilledHoldersLockAndSocketAreTakenOver) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    auto pipe = create_status_pipe(platform::default_pipe_name(), testing::data_dir());
    // Exiting closes the child's write end, so the parent's read returns 0 and its assertion fails
    // instead of hanging.
    if (!pipe || !pipe->listener) ::_exit(1);
    // A program the holder started lives on after it.
    pid_t child = 0;
    char arg0[] = "sleep", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) ::_exit(2);
    (void)!::write(ready[1], &child, sizeof child);
    // Holds the lock and the socket until SIGKILL, which runs no destructors and so leaves the
    // socket file on disk.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pid_t started = 0;
  ASSERT_EQ(::read(ready[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
  ::close(ready[0]);

  auto refused = create_status_pipe(platform::default_pipe_name(), testing::data_dir());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), already_running_message(platform::default_pipe_name()));
  // The holder never calls accept; the kernel completes the connection from the listen backlog
  // alone.
  auto answering = platform::connect_local_socket(platform::default_pipe_name());
  ASSERT_TRUE(answering.has_value());
  EXPECT_EQ(answering->status, platform::LocalConnect::Status::Connected);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Signal 0 only checks that the process exists. With it still alive, the takeover below shows
  // that it did not inherit the lock.
  ASSERT_EQ(::kill(started, 0), 0) << "the started program still runs";
  auto taken = create_status_pipe(platform::default_pipe_name(), testing::data_dir());
  ::kill(started, SIGKILL);
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  ASSERT_TRUE(taken->listener.has_value()) << taken->listener.error().to_string();
  EXPECT_EQ(::fcntl(taken->listener->socket.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(StatusPipeCreation, LockFailuresAndSocketFailuresStayApart) {
  // The data folder cannot hold a lock file: an error, and not the "already running" one.
  const fs::path file_as_dir = lk::testing::make_temp_dir() / "plain";
  lk::testing::write_file(file_as_dir, "x");
  auto no_lock = create_status_pipe(platform::default_pipe_name(), file_as_dir);
  ASSERT_FALSE(no_lock.has_value());
  EXPECT_EQ(no_lock.error().to_string().find("already running"), std::string::npos);

  // The lock is taken, the socket cannot be made: the lock comes back with the socket's error.
  const fs::path sock = file_as_dir / "x.sock";
  auto no_socket = create_status_pipe(sock, testing::data_dir());
  ASSERT_TRUE(no_socket.has_value());
  ASSERT_FALSE(no_socket->listener.has_value());
  EXPECT_EQ(no_socket->listener.error().outermost(), "creating " + sock.native());
  // Refused although no socket exists, because no_socket still holds the lock.
  auto while_held = create_status_pipe(platform::default_pipe_name(), testing::data_dir());
  ASSERT_FALSE(while_held.has_value());

  // Something that is not a socket at the socket's path is left alone.
  no_socket = std::unexpected(Error("released"));
  const fs::path path = platform::default_pipe_name();
  lk::testing::write_file(path, "keep me");
  // The lock is free again because assigning an error to no_socket destroyed the StatusPipe in it.
  // The regular file is not unlinked, so bind fails on the occupied path.
  auto kept = create_status_pipe(path, testing::data_dir());
  ASSERT_TRUE(kept.has_value());
  ASSERT_FALSE(kept->listener.has_value());
  EXPECT_EQ(lk::testing::read_file(path), "keep me");
}

}  // namespace
}  // namespace lk::ipc
