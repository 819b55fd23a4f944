/*
 * Keeps wakers in a map ordered by deadline and wakes them once a clock reaches that time. The
 * real clock does this from a thread started by the first timer, the manual one inside `advance`,
 * or inside `wake_at` when the deadline has already come. The branches at the end arm a timer on
 * subscribe and cancel it on unsubscribe or destruction; their polls judge readiness by the
 * clock's time, not by having been woken.
 */
#include "common/async/clock.hpp"

#include <condition_variable>
#include <thread>
#include <vector>

namespace lk::async {

namespace {

// The real clock: one thread sleeps until the earliest deadline and wakes its waiters.
class SystemClock final : public Clock {
 public:
  ~SystemClock() override {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    // The join comes after the lock is released, since `run` must retake the mutex to see `quit_`
    // and return.
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  time_point now() const override {
    return std::chrono::time_point_cast<duration>(std::chrono::steady_clock::now());
  }

  TimerId wake_at(time_point deadline, WakerPtr w) override {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    const TimerId id = next_id_++;
    // Only a new front shortens the thread's sleep: with timers at 50 and 80, one at 30 must
    // notify, while one at 60 is found when the thread wakes at 50.
    const bool earliest = timers_.empty() || deadline < timers_.begin()->first;
    timers_.emplace(deadline, std::pair{id, std::move(w)});
    lock.unlock();
    if (earliest) cv_.notify_all();
    return id;
  }

  void cancel(TimerId id) override {
    std::lock_guard lock(mutex_);
    // The map is keyed by deadline, so finding an id scans every timer; an id that has fired
    // matches nothing.
    std::erase_if(timers_, [id](const auto& e) { return e.second.first == id; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto t = now();
      if (timers_.begin()->first > t) {
        // A copy: the wait reads its deadline again after waking, and `cancel` may have erased
        // the timer (and its key) meanwhile.
        const time_point next = timers_.begin()->first;
        cv_.wait_until(lock, next);
        continue;
      }
      std::vector<WakerPtr> due;
      while (!timers_.empty() && timers_.begin()->first <= t) {
        due.push_back(std::move(timers_.begin()->second.second));
        timers_.erase(timers_.begin());
      }
      // Wakers run unlocked, so they may call `wake_at` or `cancel` here; a `cancel` arriving now
      // is too late to stop the wake.
      lock.unlock();
      wake_all(due);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool quit_ = false;
  TimerId next_id_ = 1;
  std::multimap<time_point, std::pair<TimerId, WakerPtr>> timers_;
  std::thread thread_;
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::TimerId ManualClock::wake_at(time_point deadline, WakerPtr w) {
  std::unique_lock lock(mutex_);
  const TimerId id = next_id_++;
  // An already due waiter is never stored, so `pending_timers` does not count it.
  if (deadline <= now_) {
    lock.unlock();
    w->wake();
    return id;
  }
  timers_.emplace(deadline, std::pair{id, std::move(w)});
  return id;
}

void ManualClock::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(timers_, [id](const auto& e) { return e.second.first == id; });
}

void ManualClock::advance(duration d) {
  std::vector<WakerPtr> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    while (!timers_.empty() && timers_.begin()->first <= now_) {
      due.push_back(std::move(timers_.begin()->second.second));
      timers_.erase(timers_.begin());
    }
  }
  wake_all(due);
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

bool ManualClock::has_timer_at(time_point deadline) const {
  std::lock_guard lock(mutex_);
  return timers_.contains(deadline);
}

SleepBranch::~SleepBranch() {
  if (timer_) clock_.cancel(timer_);
}

Poll SleepBranch::poll() { return clock_.now() >= deadline_ ? Poll::Ready : Poll::Pending; }

void SleepBranch::subscribe(const WakerPtr& w) { timer_ = clock_.wake_at(deadline_, w); }

void SleepBranch::unsubscribe(const Waker*) {
  if (timer_) clock_.cancel(timer_);
  // Ids start at 1, so 0 means no timer and the destructor does not cancel again.
  timer_ = 0;
}

bool Interval::poll_tick() {
  const auto now = clock_.now();
  if (now < next_) return false;
  next_ += period_;
  // With period 10 and a tick due at 100, polling at 103 schedules 110, but polling at 125
  // schedules 135.
  if (next_ <= now) next_ = now + period_;
  return true;
}

TickBranch::~TickBranch() {
  if (timer_) interval_.clock().cancel(timer_);
}

void TickBranch::subscribe(const WakerPtr& w) { timer_ = interval_.clock().wake_at(interval_.next_due(), w); }

void TickBranch::unsubscribe(const Waker*) {
  if (timer_) interval_.clock().cancel(timer_);
  timer_ = 0;
}

}  // namespace lk::async
