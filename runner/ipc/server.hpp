// The pipe server: the accept loop and one task per connection.
//
// `serve_status_socket` accepts clients until the pipe-stop signal is true (its own signal,
// not the service's stop, so the pipe outlives reloads and stays until the service has decided
// how to end). Each client is first checked with SO_PEERCRED (this uid, or root) before a byte
// is read; another user's client is closed without a reply. At most 64 clients are served at
// once: a permit is taken without waiting, and a client past the limit is closed unread (debug
// line "status socket: too many clients"). Accept failures are dropped without a log line;
// failures in a row (a process out of descriptors, for example) pause 100 ms before the next
// try so the loop does not spin. When the loop ends, the listening socket is closed and its
// file removed; connections end at their own next wait.
//
// `serve_pipe_client` reads request lines (lines.hpp: at most 65,536 bytes; blank lines get
// nothing), answers each with one line from `handle_socket_command`, and once subscribed
// writes every event of the hub as one line; a connection more than 256 events behind gets one
// fresh snapshot line without "id" and then the oldest events still held. It ends, without a
// closing line, on the pipe-stop signal, end of input, a too-long line, a read or write error,
// or the event feed closing. One wait per pass races the three (from a random start): a read
// or event that loses a round loses nothing.
//
// Thread-safety: tasks on the service's multi-thread runtime; nothing of a connection is
// shared with another.
#pragma once

#include <asio/awaitable.hpp>

#include "common/async/semaphore.hpp"
#include "common/async/stop.hpp"
#include "runner/ipc/handler.hpp"
#include "runner/ipc/listener.hpp"
#include "runner/ipc/ready_fd.hpp"

namespace lk::ipc {

inline constexpr std::size_t kMaxClients = 64;
inline constexpr async::Clock::duration kAcceptRetryPause = std::chrono::milliseconds(100);

asio::awaitable<void> serve_status_socket(StatusPipeListener listener, PipeContext ctx, async::StopReceiver pipe_stop);

asio::awaitable<void> serve_pipe_client(ReadyFd connection, PipeContext ctx, async::StopReceiver pipe_stop,
                                        async::Permit permit);

}  // namespace lk::ipc
