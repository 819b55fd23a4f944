// A manual clock that remembers the deadline of the latest timer armed on it, so a test can
// read how long a task has gone to sleep for (`armed_wait`).
//
// Thread-safety: as `ManualClock`; any thread.
#pragma once

#include <mutex>
#include <utility>

#include "common/async/clock.hpp"

namespace lk::testing {

class DeadlineClock final : public async::Clock {
 public:
  time_point now() const override { return inner_.now(); }
  TimerId wake_at(time_point deadline, async::WakerPtr w) override {
    {
      std::lock_guard lock(mu_);
      deadline_ = deadline;
    }
    return inner_.wake_at(deadline, std::move(w));
  }
  void cancel(TimerId id) override { inner_.cancel(id); }
  void advance(duration d) { inner_.advance(d); }
  std::size_t pending_timers() const { return inner_.pending_timers(); }
  duration armed_wait() const {
    std::lock_guard lock(mu_);
    return deadline_ - now();
  }

 private:
  async::ManualClock inner_;
  mutable std::mutex mu_;
  time_point deadline_{};
};

}  // namespace lk::testing
