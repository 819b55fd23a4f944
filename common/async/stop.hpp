// The shared stop signal, the waits that race it, and the exit-code cell.
//
// The stop signal is a watch channel of one bool, created false; true means "shut down", and
// the value only ever goes from false to true. Every long-running task holds a receiver; the
// parties that may raise it share one sender (`std::shared_ptr<StopSender>`). A closed stop
// channel (every sender gone) never counts as a stop: the last value stays what it was.
//
// Every wait here polls its branches starting at a random one on every round (select.hpp), so
// when two things are ready at once either may be reported.
//
// The exit-code cell is a shared atomic 32-bit code that a task leaves for the process to end
// with: `end_with_code` stores it, pauses 300 ms (not raced against the stop, so that status
// changes and replies still get out), then raises the stop; whoever handles the stop reads the
// cell afterwards and sees the code.
//
// Thread-safety: every function may be used from any thread; a receiver is used by one wait at
// a time. Functions take their arguments by reference: co_await them at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "common/async/blocking.hpp"
#include "common/async/clock.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/async/watch.hpp"

namespace lk::async {

using StopSender = WatchSender<bool>;
using StopReceiver = WatchReceiver<bool>;

struct StopSignal {
  std::shared_ptr<StopSender> sender;
  StopReceiver receiver;
};

// A new stop signal, false.
StopSignal make_stop_signal();

// Sends true.
void raise_stop(StopSender& sender);

// Finishes once the value is true: looks at the current value first (marking it seen), then
// after every change. A closed channel never finishes it.
class StopBranch final : public Branch {
 public:
  explicit StopBranch(StopReceiver& rx) : rx_(rx) {}
  Poll poll() override { return rx_.get_and_mark_seen() ? Poll::Ready : Poll::Pending; }
  void subscribe(const WakerPtr& w) override { rx_.subscribe(w); }
  void unsubscribe(const Waker* w) override { rx_.unsubscribe(w); }

 private:
  StopReceiver& rx_;
};

// Completes when the stop signal is true; at once when it already is. Never completes when
// every sender is gone without sending true.
asio::awaitable<void> wait_for_stop(StopReceiver& stop);

enum class SleepEnd { Elapsed, Stopped };

// Sleeps for `d` unless the stop signal comes first.
asio::awaitable<SleepEnd> until_stopped(Clock& clock, Clock::duration d, StopReceiver& stop);

struct Stopped {
  friend bool operator==(Stopped, Stopped) = default;
};

// Races any awaitable against the stop: its output, or Stopped. The awaitable runs as a task
// of its own; when the stop wins, that task is cancelled (asio cancellation) and this waits
// until it has ended, so it never outlives what the caller lent it. An exception that the
// awaitable ends with is thrown here as if it had been awaited directly.
template <class T>
asio::awaitable<std::expected<T, Stopped>> until_stopped(asio::awaitable<T> op, StopReceiver& stop);

enum class WakeEnd {
  Elapsed,     // the duration passed
  Woken,       // the wake signal changed
  WakeClosed,  // every sender of the wake signal is gone
  Stopped,     // the stop signal came
};

// Reports the first of: the duration passed, the wake signal changed (or closed), the stop.
template <class W>
asio::awaitable<WakeEnd> wait_stop_wake_or_timer(StopReceiver& stop, WatchReceiver<W>& wake, Clock& clock,
                                                 Clock::duration d) {
  SleepBranch sleep(clock, d);
  ChangedBranch<W> woken(wake);
  StopBranch stopped(stop);
  const std::size_t won = co_await select(sleep, woken, stopped);
  if (won == 0) co_return WakeEnd::Elapsed;
  if (won == 1) co_return woken.closed() ? WakeEnd::WakeClosed : WakeEnd::Woken;
  co_return WakeEnd::Stopped;
}

using ExitCodeCell = std::shared_ptr<std::atomic<std::uint32_t>>;

// A new cell holding 0.
ExitCodeCell make_exit_code_cell();

inline constexpr Clock::duration kStopPause = std::chrono::milliseconds(300);

// Stores `code` (atomic swap), sleeps 300 ms on `clock`, then raises the stop.
asio::awaitable<void> end_with_code(ExitCodeCell cell, std::uint32_t code, std::shared_ptr<StopSender> stop,
                                    Clock& clock);

template <class T>
asio::awaitable<std::expected<T, Stopped>> until_stopped(asio::awaitable<T> op, StopReceiver& stop) {
  auto ex = co_await asio::this_coro::executor;
  JoinHandle<T> task = spawn(ex, std::move(op));
  JoinBranch<T> joined(task);
  StopBranch stopped(stop);
  std::exception_ptr failed;
  std::size_t won = 0;
  try {
    won = co_await select(joined, stopped);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed || won == 1) {
    task.abort();
    const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await await_uncancellable(joined);
    co_await asio::this_coro::throw_if_cancelled(throw_before);
    if (failed) std::rethrow_exception(failed);
    co_return std::unexpected(Stopped{});
  }
  TaskOutcome<T> out = joined.take_raw();
  if (!out.value) std::rethrow_exception(out.error);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<T, Stopped>();
  } else {
    co_return std::move(*out.value);
  }
}

}  // namespace lk::async
