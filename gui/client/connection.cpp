/*
 * Keeps one coroutine cycling between two states, talking to the runner over a socket or waiting
 * to try again. Both states borrow the same request receiver in turn, so a request is written to
 * the runner or refused depending on which state takes it from the channel. While connected, bytes
 * pass from the reader through the splitter to `handle_line`, whose result decides whether a
 * snapshot request is written back. The pending table lives in `run_connection`'s frame, so
 * callers lose their reply slots before the socket is closed and none is published.
 */
#include "gui/client/connection.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/async/select.hpp"
#include "gui/client/line_splitter.hpp"
#include "gui/client/lines.hpp"

namespace lk::gui {

namespace {

using Socket = asio::local::stream_protocol::socket;

constexpr std::size_t kReadSize = 8192;

struct ReadDone {
  std::error_code ec;
  std::size_t n = 0;
};

// One connection's reads: at most one read in flight, its completion delivered on a one-shot
// channel so the connected loop can race it with the request channel without losing it.
class SocketReader {
 public:
  explicit SocketReader(Socket& socket) : socket_(socket), buffer_(std::make_shared<std::array<char, kReadSize>>()) {}

  // The branch of the read in flight, started first when none is.
  async::OneshotBranch<ReadDone>& branch() {
    // A read that lost the race is still in flight here, so the same branch is handed out again;
    // starting a second one would let two reads fill the one buffer.
    if (!branch_) {
      auto [tx, rx] = async::oneshot_channel<ReadDone>();
      // The branch is built on the stored receiver, so the receiver is placed first and, in
      // `finish`, goes last.
      rx_.emplace(std::move(rx));
      branch_.emplace(*rx_);
      // The handler keeps the buffer alive until the read completes, even after a drop.
      socket_.async_read_some(asio::buffer(*buffer_),
                              [tx = std::move(tx), keep = buffer_](std::error_code ec, std::size_t n) mutable {
                                tx.send(ReadDone{ec, n});
                              });
    }
    return *branch_;
  }
  // The finished read: its result and bytes; the next `branch()` starts a new one.
  ReadDone finish() {
    auto r = branch_->take();
    branch_.reset();
    rx_.reset();
    // No result means the sending end went away without delivering; reporting it as an error makes
    // the loop drop the connection.
    if (!r) return {std::make_error_code(std::errc::operation_canceled), 0};
    return *r;
  }
  // Points into the shared buffer, so the bytes hold only until the next `branch()` starts a read;
  // the splitter copies what it keeps.
  std::span<const char> bytes(std::size_t n) const { return {buffer_->data(), n}; }

 private:
  Socket& socket_;
  std::shared_ptr<std::array<char, kReadSize>> buffer_;
  std::optional<async::OneshotReceiver<ReadDone>> rx_;
  std::optional<async::OneshotBranch<ReadDone>> branch_;
};

// The buffer only refers to `line`, so the caller's string must live until the write completes.
// Any error, even after part of the line went out, becomes false.
asio::awaitable<bool> write_line(Socket& socket, const std::string& line) {
  std::error_code ec;
  const auto buffer = asio::buffer(line);
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_write(socket, buffer, std::move(token));
  co_return !ec;
}

// One open attempt: a socket on the task's executor, or none.
asio::awaitable<std::optional<Socket>> open_attempt(Connector& connector, async::Clock& clock,
                                                    const PipeClientTiming& t) {
  int pauses = 0;
  for (;;) {
    OpenResult r = connector.open();
    if (r) {
      auto ex = co_await asio::this_coro::executor;
      Socket socket(ex);
      std::error_code ec;
      socket.assign(asio::local::stream_protocol(), r->get(), ec);
      if (ec) co_return std::nullopt;  // r still owns the descriptor and closes it
      // The socket has taken the descriptor, so the result must let go of it or it would be closed
      // twice.
      r->release();
      co_return std::optional<Socket>(std::move(socket));
    }
    // The limit counts pauses, not tries: the 51st busy answer finds `pauses` at 50 and ends the
    // attempt without another sleep.
    if (r.error() != OpenFailure::Busy || pauses >= t.max_busy_pauses) co_return std::nullopt;
    ++pauses;
    co_await async::sleep_for(clock, t.busy_pause);
  }
}

// Runs one connection until it is dropped (end of stream, read or write error, a too-long
// line, the request channel closing). Its pending table goes with it.
asio::awaitable<void> run_connection(Socket& socket, const std::string& client_id, RequestReceiver& requests,
                                        const AppHandleCell& app) {
  // Starts with no cached snapshot, so events on a new connection can't patch what the previous
  // one reported.
  LineState state;
  state.app = &app;
  LineSplitter splitter;
  std::uint64_t counter = 0;

  const std::string hello = write_request(request::Hello{client_id}, std::nullopt);
  const bool hello_sent = co_await write_line(socket, hello);
  if (!hello_sent) co_return;
  const std::string subscribe = write_request(request::Subscribe{}, std::nullopt);
  const bool subscribed = co_await write_line(socket, subscribe);
  if (!subscribed) co_return;
  const std::string ask_snapshot = write_request(request::Snapshot{}, std::nullopt);

  SocketReader reader(socket);
  for (;;) {
    async::RecvBranch<RequestEnvelope> next(requests);
    auto& read = reader.branch();
    const std::size_t won = co_await async::select(next, read);
    if (won == 0) {
      std::optional<RequestEnvelope> envelope = next.take();
      if (!envelope) co_return;
      const std::string id = "g" + std::to_string(++counter);
      const std::string line = write_request(envelope->request, id);
      const bool written = co_await write_line(socket, line);
      if (!written) {
        // This reply isn't in the pending table yet, so it is answered here; the earlier ones go
        // with the table.
        envelope->reply.send(std::unexpected(std::string(kRunnerNotRunning)));
        co_return;
      }
      // Storing it after the write can't miss a quick answer, since incoming lines are handled
      // further down in this same loop.
      state.pending.insert_or_assign(id, std::move(envelope->reply));
      continue;
    }
    const ReadDone done = reader.finish();
    if (done.ec || done.n == 0) co_return;
    auto lines = splitter.feed(reader.bytes(done.n));
    if (!lines) co_return;
    for (const std::string& l : *lines) {
      if (handle_line(l, state) != LineAction::AskSnapshot) continue;
      const bool asked = co_await write_line(socket, ask_snapshot);
      if (!asked) co_return;
    }
  }
}

}  // namespace

OpenResult open_outcome(Result<platform::LocalConnect> r) {
  if (!r) return std::unexpected(OpenFailure::Failed);
  switch (r->status) {
    case platform::LocalConnect::Status::Connected: return std::move(r->socket);
    case platform::LocalConnect::Status::Busy: return std::unexpected(OpenFailure::Busy);
    case platform::LocalConnect::Status::NotRunning:
    case platform::LocalConnect::Status::RefusedPeer: break;
  }
  return std::unexpected(OpenFailure::Failed);
}

asio::awaitable<bool> wait_refusing_requests(async::Clock::duration d, RequestReceiver& requests,
                                             async::Clock& clock) {
  // One deadline, set outside the loop: with 1 s to wait, a request refused after 0.6 s leaves 0.4
  // s, so steady requests can't postpone the next attempt.
  async::SleepBranch timer(clock, clock.now() + d);
  for (;;) {
    async::RecvBranch<RequestEnvelope> next(requests);
    const std::size_t won = co_await async::select(timer, next);
    if (won == 0) co_return true;
    std::optional<RequestEnvelope> envelope = next.take();
    if (!envelope) co_return false;
    envelope->reply.send(std::unexpected(std::string(kRunnerNotRunning)));
  }
}

std::string client_identifier() { return std::string("gui/") + LK_GUI_VERSION; }

asio::awaitable<void> run_pipe_client(std::filesystem::path pipe, std::string client_id, RequestReceiver requests,
                                      std::shared_ptr<const AppHandleCell> app, async::Clock& clock) {
  auto connector = std::make_shared<SocketConnector>(std::move(pipe));
  co_await run_pipe_client(std::move(connector), std::move(client_id), std::move(requests), std::move(app), clock);
}

asio::awaitable<void> run_pipe_client(std::shared_ptr<Connector> connector, std::string client_id,
                                      RequestReceiver requests, std::shared_ptr<const AppHandleCell> app,
                                      async::Clock& clock) {
  const PipeClientTiming t;
  auto backoff = t.first_backoff;
  for (;;) {
    std::optional<Socket> socket = co_await open_attempt(*connector, clock, t);
    // A closed channel is noticed by the wait after a failure or a drop, which then ends the task.
    if (!socket) {
      publish_snapshot(*app, std::nullopt);
      const bool open = co_await wait_refusing_requests(backoff, requests, clock);
      if (!open) co_return;
      // Doubled after the wait, so the first failure waits 1 s; later 8 s becomes 16 s and is cut
      // to 10 s.
      backoff = std::min(backoff * 2, t.max_backoff);
      continue;
    }
    // A successful open is enough to reset this, even when the connection then fails at hello.
    backoff = t.first_backoff;
    co_await run_connection(*socket, client_id, requests, *app);
    std::error_code ignored;
    // Cancels a read still in flight; its handler owns the buffer and the sender, so it can finish
    // after the reader is gone.
    socket->close(ignored);
    socket.reset();
    publish_snapshot(*app, std::nullopt);
    const bool open = co_await wait_refusing_requests(t.after_drop, requests, clock);
    if (!open) co_return;
  }
}

}  // namespace lk::gui
