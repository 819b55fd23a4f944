// Test support: a pipe server on a real Unix socket in the hermetic data folder, a real
// StatusHub, an io_context of two threads, and plain blocking clients.
//
// The rig answers no forwarded command by itself: tests take them from `commands`. Its
// forwarding limit runs on `clock` (a ManualClock). Every connection must have ended or be
// able to end on the pipe-stop signal when the rig goes (a forwarded command still waiting
// would keep the runtime alive).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/clock.hpp"
#include "common/async/mpsc.hpp"
#include "common/async/stop.hpp"
#include "common/platform/local_socket.hpp"
#include "common/platform/pipe_name.hpp"
#include "runner/ipc/server.hpp"
#include "runner/status/status.hpp"
#include "testing/hermetic.hpp"

namespace lk::ipc::testing {

namespace fs = std::filesystem;

inline fs::path data_dir() { return lk::testing::sandbox().state_home / "larkspire"; }
inline fs::path config_path() { return lk::testing::sandbox().config_home / "larkspire" / "runner.toml"; }

// A blocking client connection.
class Client {
 public:
  explicit Client(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  // The socket's file appears at bind, a moment before the server listens, so a refusal
  // in that moment is retried; anything still refused after a few seconds fails the test.
  static Client connect(const fs::path& path = platform::default_pipe_name()) {
    auto c = platform::connect_local_socket(path);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (c && c->status == platform::LocalConnect::Status::NotRunning &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c = platform::connect_local_socket(path);
    }
    EXPECT_TRUE(c.has_value() && c->status == platform::LocalConnect::Status::Connected) << path;
    if (!c || !c->socket) return Client(platform::UniqueFd());
    const int flags = ::fcntl(c->socket.get(), F_GETFL);
    ::fcntl(c->socket.get(), F_SETFL, flags & ~O_NONBLOCK);
    return Client(std::move(c->socket));
  }

  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }
  void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

  void send(std::string_view bytes) {
    if (!try_send(bytes)) ADD_FAILURE() << "send failed";
  }

  // False when the server has already closed the connection (e.g. it was full).
  bool try_send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line; nothing at end of input. Fails the test after `limit` without one.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      if (eof_) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
        ADD_FAILURE() << "no line within " << limit.count() << " ms";
        return std::nullopt;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True when nothing arrives for `d`.
  bool quiet_for(std::chrono::milliseconds d) {
    if (!buf_.empty()) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }

  // True when the service closed the connection with nothing more to read.
  bool reads_end() {
    auto l = line();
    if (l) ADD_FAILURE() << "unexpected line: " << l->substr(0, 200);
    return !l && buf_.empty();
  }

  // Sends one request line and returns the reply line.
  std::string ask(std::string_view request) {
    send(std::string(request) + "\n");
    return line().value_or("<end of input>");
  }
  nlohmann::json ask_json(std::string_view request) { return nlohmann::json::parse(ask(request)); }

 private:
  platform::UniqueFd fd_;
  std::string buf_;
  bool eof_ = false;
};

class PipeRig {
 public:
  explicit PipeRig(int threads = 2) : hub(status::new_status_hub("")) {
    auto [tx, rx] = async::mpsc_channel<ServiceMessage>();
    commands.emplace(std::move(rx));
    auto pipe = create_status_pipe(platform::default_pipe_name(), data_dir());
    EXPECT_TRUE(pipe.has_value() && pipe->listener.has_value());
    if (!pipe || !pipe->listener) return;
    lock.emplace(std::move(pipe->lock));
    socket = pipe->listener->name;
    PipeContext pctx{hub, config_path(), std::move(tx), &clock};
    asio::co_spawn(ctx, serve_status_socket(std::move(*pipe->listener), std::move(pctx), stop.receiver),
                   asio::detached);
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { ctx.run(); });
  }
  ~PipeRig() { shut(); }

  // Raises the pipe-stop signal and waits until every task has ended.
  void shut() {
    if (pool.empty()) return;
    async::raise_stop(*stop.sender);
    for (auto& t : pool) t.join();
    pool.clear();
  }

  // The next forwarded command (waits up to 20 s).
  std::optional<ServiceMessage> next_command() {
    for (int i = 0; i < 20000; ++i) {
      std::optional<ServiceMessage> m;
      if (commands->try_recv(m) == ServiceReceiver::State::Value) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no forwarded command";
    return std::nullopt;
  }

  // Waits until a timer is armed on the clock (a forwarded command waits for its answer).
  void await_timer() {
    for (int i = 0; i < 20000 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(clock.pending_timers(), 0u);
  }

  asio::io_context ctx;
  std::shared_ptr<status::StatusHub> hub;
  async::ManualClock clock;
  std::optional<ServiceReceiver> commands;
  async::StopSignal stop = async::make_stop_signal();
  std::optional<platform::InstanceLock> lock;
  fs::path socket;
  std::vector<std::thread> pool;
};

}  // namespace lk::ipc::testing
