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

#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "gui/client/app_handle.hpp"
#include "gui/client/pipe_connect.hpp"
#include "gui/client/request.hpp"

namespace lk::gui {

class Connector {
 public:
  virtual ~Connector() = default;
  // One try: a connected, non-blocking descriptor the caller then owns, or busy, or failed.
  virtual OpenResult open() = 0;
};

// The real pipe at a socket path (`connect_pipe`).
class SocketConnector final : public Connector {
 public:
  explicit SocketConnector(std::filesystem::path path) : path_(std::move(path)) {}
  OpenResult open() override { return connect_pipe(path_); }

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

asio::awaitable<void> run_pipe_client(std::shared_ptr<Connector> connector, std::string client_id,
                                      RequestReceiver requests, std::shared_ptr<const AppHandleCell> app,
                                      async::Clock& clock);

// Waits `d` while answering every request at once with "The runner isn't running.". False when
// the request channel closed (the wait then never ends on its own: the task stops).
asio::awaitable<bool> wait_refusing_requests(async::Clock::duration d, RequestReceiver& requests,
                                             async::Clock& clock);

}  // namespace lk::gui
