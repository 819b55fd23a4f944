// One open attempt on the runner's local pipe (a Unix stream socket), done by hand.
//
// `connect_pipe` makes a non-blocking, close-on-exec socket and connects it once: EAGAIN (the
// server's backlog is full) is "busy"; any other failure (no such socket, refused, path too
// long, ...) fails the attempt. A connected server must pass the peer check before anything is
// written: its `SO_PEERCRED` uid is ours or root's; any other owner fails the attempt, so the
// window never sends a request to, or believes the state of, another user's process. The
// descriptor is left non-blocking for the async runtime. Never a blocking connect.
//
// Thread-safety: pure system calls; any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

namespace lk::gui {

enum class OpenFailure { Busy, Failed };

// A connected descriptor that the caller owns, or why the attempt did not connect.
using OpenResult = std::expected<int, OpenFailure>;

OpenResult connect_pipe(const std::filesystem::path& path);

// The peer check: the server runs as this user or as root.
bool peer_allowed(uid_t peer, uid_t own);

}  // namespace lk::gui
