/*
 * Runs the pipe as one accept loop that spawns a coroutine per client. Both loops build fresh
 * select branches on each pass and keep whatever must outlast a pass outside the loop. Stop is
 * always branch 0, and winning it leaves the loop. A connection handles one thing at a time, so
 * replies and events never mix within a line.
 */
#include "runner/ipc/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/log/log.hpp"
#include "common/platform/local_socket.hpp"
#include "runner/ipc/lines.hpp"
#include "runner/status/event.hpp"
#include "runner/status/snapshot.hpp"

namespace lk::ipc {
namespace {

using platform::UniqueFd;

// Looked up on every use (only refusals log), so a logger registered later is the one used.
spdlog::logger& socket_log() { return log::logger("larkspire::socket"); }

// The next connection on the listening socket, or why accepting failed.
class AcceptBranch final : public async::Branch {
 public:
  explicit AcceptBranch(ReadyFd& listener) : listener_(listener) {}
  async::Poll poll() override {
    for (;;) {
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        out_ = UniqueFd(fd);
        return async::Poll::Ready;
      }
      // A signal interrupted the call before a connection came, so it is simply tried again.
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        listener_.arm_read();
        return async::Poll::Pending;
      }
      // A failure also counts as Ready, so that the accept loop sees it and can pace its retries.
      out_ = fail_os(errno);
      return async::Poll::Ready;
    }
  }
  void subscribe(const async::WakerPtr& w) override { listener_.subscribe(w); }
  void unsubscribe(const async::Waker* w) override { listener_.unsubscribe(w); }
  Result<UniqueFd> take() { return std::move(out_); }

 private:
  ReadyFd& listener_;
  Result<UniqueFd> out_ = fail("nothing accepted");
};

// Turns an exception thrown while building a line into JSON null, so it does not end the
// connection's coroutine.
template <class F>
nlohmann::json json_or_null(F&& make) {
  try {
    return make();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

asio::awaitable<void> serve_pipe_client(ReadyFd connection, PipeContext ctx, async::StopReceiver pipe_stop,
                                        async::Permit permit) {
  // The reader outlives the passes, so a line read in part is kept when another branch wins.
  LineReader reader;
  Subscription subscription;
  for (;;) {
    async::StopBranch stop(pipe_stop);
    async::NeverBranch no_feed;
    std::optional<async::BroadcastBranch<status::Event>> feed;
    if (subscription) feed.emplace(*subscription);
    async::Branch& events = feed ? static_cast<async::Branch&>(*feed) : no_feed;
    ReadLineBranch read(connection, reader);
    const std::size_t won = co_await async::select(stop, events, read);
    if (won == 0) break;
    if (won == 1) {
      async::BroadcastRecv<status::Event> got = feed->take();
      if (got.kind == async::BroadcastRecv<status::Event>::Kind::Closed) break;
      nlohmann::json line;
      if (got.kind == async::BroadcastRecv<status::Event>::Kind::Lagged) {
        line = json_or_null([&] { return status::serialize_snapshot(ctx.hub->get_snapshot()); });
      } else {
        line = json_or_null([&] { return status::serialize_event(*got.value); });
      }
      const bool written = co_await write_json_line(connection, line, pipe_stop);
      if (!written) break;
      continue;
    }
    if (read.result().kind != LineRead::Kind::Line) break;
    std::string line = std::exchange(reader.line, {});
    if (is_blank_line(line)) continue;
    // The handler may fill subscription, which the next pass turns into a feed. No events are
    // written while a command is pending; they wait in the feed until its reply is out.
    nlohmann::json reply = co_await handle_socket_command(std::move(line), ctx, subscription);
    // The write gets the stop signal as well, or a client that has stopped reading could hold up
    // the shutdown.
    const bool written = co_await write_json_line(connection, reply, pipe_stop);
    if (!written) break;
  }
  (void)permit;
}

asio::awaitable<void> serve_status_socket(StatusPipeListener listener, PipeContext ctx, async::StopReceiver pipe_stop) {
  auto ex = co_await asio::this_coro::executor;
  // Kept apart from the listener for the unlink after the loop.
  const std::filesystem::path name = listener.name;
  ReadyFd accepting(ex, std::move(listener.socket));
  async::Semaphore limit(kMaxClients);
  int failures_in_a_row = 0;
  for (;;) {
    async::StopBranch stop(pipe_stop);
    AcceptBranch accept(accepting);
    const std::size_t won = co_await async::select(stop, accept);
    if (won == 0) break;
    Result<UniqueFd> accepted = accept.take();
    if (!accepted) {
      // The first failure makes the count 1 and is retried at once; the second makes it 2 and
      // pauses. A successful accept resets it to 0.
      if (++failures_in_a_row > 1) {
        if (co_await async::until_stopped(*ctx.clock, kAcceptRetryPause, pipe_stop) == async::SleepEnd::Stopped) break;
      }
      continue;
    }
    failures_in_a_row = 0;
    UniqueFd client = std::move(*accepted);
    const auto uid = platform::peer_uid(client.get());
    // Comes before the permit, so a refused client takes up no place. Leaving the pass destroys
    // client, which closes its descriptor; an unreadable uid is refused too and logged as -1.
    if (!uid || !platform::peer_allowed(*uid)) {
      socket_log().debug("status socket: refused a client of another user (uid {})", uid ? static_cast<long>(*uid) : -1L);
      continue;
    }
    std::optional<async::Permit> permit = limit.try_acquire();
    if (!permit) {
      socket_log().debug("status socket: too many clients");
      continue;
    }
    ReadyFd connection(ex, std::move(client));
    // The permit moves into the connection's coroutine, so the place stays taken for as long as
    // that client is served.
    async::spawn(ex, serve_pipe_client(std::move(connection), ctx, pipe_stop, std::move(*permit)));
  }
  ::unlink(name.c_str());
}

}  // namespace lk::ipc
