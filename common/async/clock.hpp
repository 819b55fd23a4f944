// The injected clock: "now" and timers that wake a waiter at a deadline.
//
// Code that waits for time takes a `Clock&` instead of reading the system's clock, so tests
// drive time with a `ManualClock` and never wait real seconds. `system_clock()` is the real
// one: the monotonic clock, with one timer thread for the whole process that wakes waiters at
// their deadlines. `ManualClock` moves only when the test calls `advance`, which wakes every
// waiter whose deadline has come.
//
// `SleepBranch` (a deadline) and `Interval` with `TickBranch` (a period) are the select
// branches built on it; `sleep_for` in select.hpp awaits one deadline.
//
// Thread-safety: every clock may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/async/wake.hpp"

namespace lk::async {

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Wakes `w` once, as soon as now() >= deadline (at once when it already is).
  virtual TimerId wake_at(time_point deadline, WakerPtr w) = 0;
  // Forgets a timer; harmless when it has fired already.
  virtual void cancel(TimerId id) = 0;
};

// The process's real clock (monotonic).
Clock& system_clock();

// A clock that stands still until `advance`. Starts at an arbitrary fixed point.
class ManualClock final : public Clock {
 public:
  time_point now() const override;
  TimerId wake_at(time_point deadline, WakerPtr w) override;
  void cancel(TimerId id) override;

  // Moves time forward and wakes every waiter whose deadline is now due.
  void advance(duration d);
  // Timers armed and not yet fired or cancelled: lets a test see that a task is asleep.
  std::size_t pending_timers() const;
  // Whether a timer is armed for exactly `deadline`: lets a test wait for the one sleep it
  // means while other timers come and go.
  bool has_timer_at(time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  time_point now_{std::chrono::hours(1000)};
  TimerId next_id_ = 1;
  std::multimap<time_point, std::pair<TimerId, WakerPtr>> timers_;
};

// Finishes once the clock reaches the deadline.
class SleepBranch final : public Branch {
 public:
  SleepBranch(Clock& clock, Clock::time_point deadline) : clock_(clock), deadline_(deadline) {}
  SleepBranch(Clock& clock, Clock::duration d) : clock_(clock), deadline_(clock.now() + d) {}
  ~SleepBranch() override;
  Poll poll() override;
  void subscribe(const WakerPtr& w) override;
  void unsubscribe(const Waker* w) override;

 private:
  Clock& clock_;
  Clock::time_point deadline_;
  Clock::TimerId timer_ = 0;
};

// A periodic tick. The first tick is due at once; after a tick the next is due one period
// later, and ticks missed while nobody looked are not made up (the next one is then due one
// period after the late tick).
class Interval {
 public:
  Interval(Clock& clock, Clock::duration period) : clock_(clock), period_(period), next_(clock.now()) {}
  Clock& clock() const { return clock_; }
  Clock::time_point next_due() const { return next_; }
  // True (and the next tick scheduled) when a tick is due now.
  bool poll_tick();

 private:
  Clock& clock_;
  Clock::duration period_;
  Clock::time_point next_;
};

class TickBranch final : public Branch {
 public:
  explicit TickBranch(Interval& interval) : interval_(interval) {}
  ~TickBranch() override;
  Poll poll() override { return interval_.poll_tick() ? Poll::Ready : Poll::Pending; }
  void subscribe(const WakerPtr& w) override;
  void unsubscribe(const Waker* w) override;

 private:
  Interval& interval_;
  Clock::TimerId timer_ = 0;
};

}  // namespace lk::async
