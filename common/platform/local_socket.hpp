// The client's connect to a local Unix stream socket, and the peer check both ends use.
//
// `connect_local_socket` never waits: it connects a non-blocking, close-on-exec socket and
// sorts the outcome:
// - Connected: the socket (still non-blocking; clear O_NONBLOCK to use blocking calls), after
//   the server was checked with SO_PEERCRED (same effective uid, or root);
// - Busy: EAGAIN, the server's backlog is full (try again shortly);
// - NotRunning: ENOENT or ECONNREFUSED, no service listens there;
// - RefusedPeer: something listens, but as another user; the connection was closed.
// Any other failure (a path too long for a socket address, EACCES, ...) is an error
// ("connecting to {}" over the system's text).
//
// `peer_uid` reads the uid of the process at the other end of a connected socket;
// `peer_allowed` is the access rule: the effective uid of this process, or root.
//
// Thread-safety: plain functions; the descriptor belongs to the caller.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "common/error/error.hpp"
#include "common/platform/fd.hpp"

namespace lk::platform {

struct LocalConnect {
  enum class Status { Connected, Busy, NotRunning, RefusedPeer };
  Status status = Status::NotRunning;
  UniqueFd socket;  // with Connected
};

Result<LocalConnect> connect_local_socket(const std::filesystem::path& path);

// The peer's uid; nothing when the system cannot say.
std::optional<uid_t> peer_uid(int socket_fd);

// True for this process's effective uid and for root.
bool peer_allowed(uid_t uid);

}  // namespace lk::platform
