/*
 * Makes one connection attempt on a Unix socket and hands over the descriptor only after checking
 * the owner of the other end.
 */
#include "gui/client/pipe_connect.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lk::gui {

bool peer_allowed(uid_t peer, uid_t own) { return peer == own || peer == 0; }

OpenResult connect_pipe(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // A path as long as the array is refused too, because the last byte must stay zero to end the
  // text.
  if (p.empty() || p.size() >= sizeof(addr.sun_path)) return std::unexpected(OpenFailure::Failed);
  std::memcpy(addr.sun_path, p.data(), p.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(OpenFailure::Failed);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, because close may overwrite errno and hide a busy server.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err == EAGAIN ? OpenFailure::Busy : OpenFailure::Failed);
  }
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) ||
      !peer_allowed(cred.uid, ::geteuid())) {
    ::close(fd);
    return std::unexpected(OpenFailure::Failed);
  }
  return fd;
}

}  // namespace lk::gui
