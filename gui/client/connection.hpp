// The window's connection task: one task owns the runner's pipe for the life of the window.
//
// `run_pipe_client` loops: one open attempt (up to 50 pauses of 20 ms while the pipe answers
// busy, so at most 51 tries); after a failed attempt it publishes none, waits the back-off
// (1, 2, 4, 8, then every 10 s) refusing every request with "The runner isn't running.", and
// tries again. Requests sent during an attempt wait in the channel. On a connection it resets
// the back-off, writes hello (with the client identifier) and subscribe, then waits, starting
// at a random side each pass, for a request (written with the id "g1", "g2", ... counted per
// connection, its reply slot kept in the pending table) or for a read of up to 8192 bytes,
// whose complete lines go one by one to `handle_line` (lines.hpp). It drops the connection on
// end of stream, a read or write error, a too-long line, or the request channel closing:
// pending callers then hear "The runner stopped before it answered." (the caller whose write
// failed hears "The runner isn't running."), none is published, and after 1 s, again refusing
// requests, the next attempt starts (the back-off is not doubled after a drop). When the
// request channel closes during a wait, the task returns. Nothing about the pipe is logged.
//
// The open attempt sits behind `Connector` so tests can script busy answers and failures; all
// waits use the injected clock.
//
// Thread-safety: the task is the only user of the pipe, the pending table and the cached
// snapshot; it reaches other threads only through the request channel, the reply slots and
// `publish_snapshot`. Run it on one strand (any multi-thread io_context is fine).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "gui/client/app_handle.hpp"
#include "common/platform/fd.hpp"
#include "common/platform/local_socket.hpp"
#include "gui/client/request.hpp"

namespace lk::gui {

enum class OpenFailure { Busy, Failed };

// One open try: a connected, non-blocking socket, or why not.
using OpenResult = std::expected<platform::UniqueFd, OpenFailure>;

class Connector {
 public:
  virtual ~Connector() = default;
  virtual OpenResult open() = 0;
};

// What one connect to the runner's socket means to the task: only a full backlog is worth the
// short busy pauses; no service, a server of another user (refused by the peer check before
// anything is written) and every other error fail the attempt.
OpenResult open_outcome(Result<platform::LocalConnect> r);

// The runner's socket at a path (the window uses `platform::default_pipe_name()`), opened by
// the non-blocking connect with the peer check that the command line uses too.
class SocketConnector final : public Connector {
 public:
  explicit SocketConnector(std::filesystem::path path) : path_(std::move(path)) {}
  OpenResult open() override { return open_outcome(platform::connect_local_socket(path_)); }

 private:
  std::filesystem::path path_;
};

struct PipeClientTiming {
  async::Clock::duration busy_pause = std::chrono::milliseconds(20);
  int max_busy_pauses = 50;
  async::Clock::duration first_backoff = std::chrono::seconds(1);
  async::Clock::duration max_backoff = std::chrono::seconds(10);
  async::Clock::duration after_drop = std::chrono::seconds(1);
};

// "gui/" and the window program's version: the client identifier sent with hello.
std::string client_identifier();

// The task on the runner's socket at `pipe` (the window passes `platform::default_pipe_name()`).
asio::awaitable<void> run_pipe_client(std::filesystem::path pipe, std::string client_id, RequestReceiver requests,
                                      std::shared_ptr<const AppHandleCell> app, async::Clock& clock);

// The same over any connector.
asio::awaitable<void> run_pipe_client(std::shared_ptr<Connector> connector, std::string client_id,
                                      RequestReceiver requests, std::shared_ptr<const AppHandleCell> app,
                                      async::Clock& clock);

// Waits `d` while answering every request at once with "The runner isn't running.". False when
// the request channel closed (the wait then never ends on its own: the task stops).
asio::awaitable<bool> wait_refusing_requests(async::Clock::duration d, RequestReceiver& requests,
                                             async::Clock& clock);

}  // namespace lk::gui
