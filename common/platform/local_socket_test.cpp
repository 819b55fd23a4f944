/*
 * Runs the connect and the peer check against real listeners on socket files in temporary folders.
 * `listen_at` plays the server and nothing calls accept, since a Unix stream connect completes as
 * soon as it is queued. The other-user case forks a child to own the listener and orders the two
 * processes with a pair of pipes.
 */
#include "common/platform/local_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "testing/hermetic.hpp"

namespace lk::platform {
namespace {

namespace fs = std::filesystem;
using Status = LocalConnect::Status;

UniqueFd listen_at(const fs::path& path, int backlog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy leaves out the NUL, which the zeroed address supplies, so the path must stay under
  // 108 bytes.
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

TEST(LocalSocket, SortsTheOutcomes) {
  const fs::path dir = lk::testing::make_temp_dir();
  auto none = connect_local_socket(dir / "none.sock");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, Status::NotRunning);

  // A socket file nobody listens on any more.
  { UniqueFd gone = listen_at(dir / "gone.sock", 1); }
  // Closing a listener leaves its file behind, so this is the ECONNREFUSED case, while none.sock
  // gave ENOENT.
  auto refused = connect_local_socket(dir / "gone.sock");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, Status::NotRunning);

  // Linux still queues one connection at backlog 0: the first connect succeeds and later ones find
  // the queue full.
  UniqueFd server = listen_at(dir / "s.sock", 0);
  auto first = connect_local_socket(dir / "s.sock");
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, Status::Connected);
  EXPECT_TRUE(first->socket);
  EXPECT_NE(::fcntl(first->socket.get(), F_GETFD) & FD_CLOEXEC, 0);
  // Nobody accepts: the backlog fills and the next connects are busy, never waited for.
  bool busy = false;
  std::vector<LocalConnect> held;
  for (int i = 0; i < 8 && !busy; ++i) {
    auto c = connect_local_socket(dir / "s.sock");
    ASSERT_TRUE(c.has_value());
    busy = c->status == Status::Busy;
    held.push_back(std::move(*c));
  }
  EXPECT_TRUE(busy);

  // The name's 120 bytes exceed the 107 limit on their own, wherever the temporary folder is.
  auto too_long = connect_local_socket(dir / std::string(120, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().to_string().starts_with("connecting to ")) << too_long.error().to_string();
}

TEST(LocalSocket, AServerOfAnotherUserIsRefused) {
  // Both folders are opened so that the unprivileged child can reach the inner one and create its
  // socket there.
  fs::permissions(lk::testing::sandbox().root, fs::perms::all, fs::perm_options::replace);
  const fs::path dir = lk::testing::make_temp_dir();
  fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
  const fs::path path = dir / "theirs.sock";
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The child listens as the unprivileged user until this end closes `done`.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    ::_exit(lk::testing::run_unprivileged([&] {
      UniqueFd fd = listen_at(path, 4);
      ::chmod(path.c_str(), 0777);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      return 0;
    }));
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c;
  // Blocks until the child listens. With this process's write end closed, a child that dies early
  // gives end of file and a failed assertion, not a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_FALSE(peer_allowed(lk::testing::unprivileged_uid()));
  // Must come before `done` is closed, while the child still holds its listener.
  auto r = connect_local_socket(path);
  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, Status::RefusedPeer);
  EXPECT_FALSE(r->socket);
}

TEST(LocalSocket, PeerRule) {
  EXPECT_TRUE(peer_allowed(::geteuid()));
  EXPECT_TRUE(peer_allowed(0));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(peer_uid(sv[0]), ::geteuid());
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace lk::platform
