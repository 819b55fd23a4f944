// Running coroutines in tests.
//
// `run_async(body, threads)` runs one coroutine on a fresh io_context with `threads` threads
// until no work is left (so every task it started must end) and returns its value
// (rethrowing what it threw). The context is never stopped early: another thread may still be
// waking one of its waiters. `Driver` keeps an io_context that the test
// steps by hand: `spawn` starts tasks, `settle()` runs every ready handler on the calling
// thread, so a test can move a ManualClock between steps and look at what happened. A test
// whose tasks are woken from other threads (blocking pool, real clock) ends with
// `ctx.restart(); ctx.run();` so no such wake is still in progress when the context goes.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "testing/eventually.hpp"

namespace lk::testing {

template <class T>
T run_async(asio::awaitable<T> body, int threads = 1) {
  asio::io_context ctx;
  std::exception_ptr failed;
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e, T v) {
    failed = e;
    if (!e) out.emplace(std::move(v));
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

inline void run_async(asio::awaitable<void> body, int threads = 1) {
  asio::io_context ctx;
  std::exception_ptr failed;
  asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) { failed = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
}

// Runs `body` like run_async while another thread moves `clock` (a ManualClock) forward by
// `step` whenever one of its timers is armed, so time passes only while the body sleeps and a
// wait of N steps costs N rounds, not real time.
template <class ManualClock, class T>
T run_async_ticking(asio::awaitable<T> body, ManualClock& clock, typename ManualClock::duration step) {
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      if (clock.pending_timers() > 0)
        clock.advance(step);
      else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      t.join();
    }
  } join{done, ticker};
  return run_async(std::move(body));
}

class Driver {
 public:
  asio::io_context ctx;

  // Starts a task; `*done` turns true when it ends (its exception, if any, is kept).
  template <class T>
  void spawn(asio::awaitable<T> body, bool* done = nullptr) {
    asio::co_spawn(ctx, std::move(body), [this, done](std::exception_ptr e, auto&&...) {
      if (e) failed = e;
      if (done) *done = true;
    });
  }
  // Runs every handler that is ready, until none is.
  void settle() {
    ctx.restart();
    while (ctx.poll() > 0) {
    }
    if (failed) std::rethrow_exception(std::exchange(failed, nullptr));
  }

  std::exception_ptr failed;
};

}  // namespace lk::testing
