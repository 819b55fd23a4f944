// The waiting core shared by every async primitive of this folder.
//
// A primitive (watch, broadcast, one-shot, queue, semaphore, timer) never completes a wait by
// itself. Instead a waiter registers a `Waker` with it, looks at it without blocking (a
// `Branch::poll`), and sleeps until some registered primitive calls `wake()`; then it looks
// again. Wakes may be spurious, so a waiter always looks again before it sleeps. Registering
// before looking means no change between the look and the sleep is ever missed.
//
// `select` (select.hpp) races several branches this way: it never takes an item out of a
// branch it does not report, so two ready branches never lose an item.
//
// Thread-safety: `Waker::wake` may be called from any thread, any number of times. A
// `WakeList` is not locked by itself; its owner guards it with its own mutex and calls
// `wake_all` on the taken list after unlocking, so no waker runs under a primitive's lock.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lk::async {

class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};
using WakerPtr = std::shared_ptr<Waker>;

class WakeList {
 public:
  void add(WakerPtr w) { wakers_.push_back(std::move(w)); }
  void remove(const Waker* w) {
    std::erase_if(wakers_, [w](const WakerPtr& p) { return p.get() == w; });
  }
  // Every registered waker, the list left empty: a waker is woken at most once per add.
  std::vector<WakerPtr> take() { return std::exchange(wakers_, {}); }
  bool empty() const { return wakers_.empty(); }

 private:
  std::vector<WakerPtr> wakers_;
};

inline void wake_all(const std::vector<WakerPtr>& wakers) {
  for (const auto& w : wakers) w->wake();
}

// The lock and waiter list that the shared state of every channel holds. Channel ends
// register wakers through `subscribe`/`unsubscribe`; a change made under `mutex` ends with
// `notify`, which wakes every registered waiter after releasing the lock.
struct WakeSource {
  std::mutex mutex;
  WakeList wakers;

  void subscribe(const WakerPtr& w) {
    std::lock_guard lock(mutex);
    wakers.add(w);
  }
  void unsubscribe(const Waker* w) {
    std::lock_guard lock(mutex);
    wakers.remove(w);
  }
  // `lock` must hold `mutex`; it is released before any waker runs.
  void notify(std::unique_lock<std::mutex>& lock) {
    auto ws = wakers.take();
    lock.unlock();
    wake_all(ws);
  }
};

// What one look at a branch found.
enum class Poll {
  Pending,   // nothing yet; a registered waker will be woken when that may have changed
  Ready,     // the branch finished and holds its output
  Disabled,  // the branch can never finish in this select (e.g. its channel closed)
};

// One arm of a select. `poll` is called only between `subscribe` and `unsubscribe` (or on a
// branch that needs no waker); after it returned Ready the select does not poll it again.
// A branch is used by one waiter at a time.
class Branch {
 public:
  virtual ~Branch() = default;
  virtual Poll poll() = 0;
  virtual void subscribe(const WakerPtr& w) = 0;
  virtual void unsubscribe(const Waker* w) = 0;
};

}  // namespace lk::async
