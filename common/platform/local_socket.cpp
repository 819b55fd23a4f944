/*
 * Connects to a Unix socket by path and hands the descriptor over only after checking who is on
 * the other end. Expected outcomes come back as a status, other system failures as an error naming
 * the path.
 */
#include "common/platform/local_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/pipe_name.hpp"

namespace lk::platform {

std::optional<uid_t> peer_uid(int socket_fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

bool peer_allowed(uid_t uid) { return uid == ::geteuid() || uid == 0; }

Result<LocalConnect> connect_local_socket(const std::filesystem::path& path) {
  auto failed = [&](int err) { return fail(Error::os(err).context(path_context("connecting to {}", path))); };
  const std::string& native = path.native();
  // This must precede the memcpy, which copies the whole path into a fixed-size array.
  if (native.size() > kMaxSocketPath) return failed(ENAMETOOLONG);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, native.data(), native.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return failed(errno);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  LocalConnect out;
  if (rc != 0) {
    switch (errno) {
      // On a non-blocking Unix socket, EAGAIN means the listener's queue is full.
      case EAGAIN: out.status = LocalConnect::Status::Busy; return out;
      case ENOENT:
      // The socket file exists, but nobody is listening on it.
      case ECONNREFUSED: out.status = LocalConnect::Status::NotRunning; return out;
      default: return failed(errno);
    }
  }
  auto uid = peer_uid(fd.get());
  // An unknown peer is refused just like a foreign one.
  if (!uid || !peer_allowed(*uid)) {
    out.status = LocalConnect::Status::RefusedPeer;
    return out;
  }
  out.status = LocalConnect::Status::Connected;
  out.socket = std::move(fd);
  return out;
}

}  // namespace lk::platform
