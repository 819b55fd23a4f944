// Waiting in coroutines: `select` over branches, and single waits built on it.
//
// `select(a, b, ...)` races branches (wake.hpp). On every round it registers one waker with
// every branch, then polls the branches once each, starting at a uniformly random one and
// going on cyclically; the first that is Ready wins and holds its output. Only when none is
// ready does it sleep until a waker fires, then it tries again. Nothing is taken out of a
// branch that does not win, so two ready branches never lose an item, and over many rounds
// every ready branch gets its turn. A branch that reports Disabled is skipped for the rest of
// this select; when every branch is disabled, select returns `kAllDisabled`.
//
// Cancellation: a coroutine cancelled through asio while it waits here gets asio's
// operation_aborted at this wait, like every other asio wait; no branch loses anything.
// Destroying the execution context destroys the coroutines still waiting here, as asio does
// for its own pending operations. A wake in progress counts as outstanding work of the
// context, so run() does not return under it; stopping the context early with stop() while
// other threads (the blocking pool, the clock, senders) may still wake waiters races its
// destruction: let run() return by itself.
//
// The helpers below wait on one primitive. Every function takes its arguments by reference:
// co_await it at once, while they are alive.
//
// Thread-safety: a branch, and a receiver behind it, are used by one select at a time.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "common/async/broadcast.hpp"
#include "common/async/clock.hpp"
#include "common/async/mpsc.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/wake.hpp"
#include "common/async/watch.hpp"

namespace lk::async {

inline constexpr std::size_t kAllDisabled = static_cast<std::size_t>(-1);

// The index of the winning branch, or kAllDisabled.
asio::awaitable<std::size_t> select_span(std::span<Branch* const> branches);

template <class... B>
asio::awaitable<std::size_t> select(B&... branches) {
  std::array<Branch*, sizeof...(B)> all{static_cast<Branch*>(&branches)...};
  const std::size_t won = co_await select_span(std::span<Branch* const>(all));
  co_return won;
}

// A uniformly random number below n (n > 0); the select's own random source.
std::size_t random_below(std::size_t n);

// A branch that never finishes (stands for something that is not there).
class NeverBranch final : public Branch {
 public:
  Poll poll() override { return Poll::Pending; }
  void subscribe(const WakerPtr&) override {}
  void unsubscribe(const Waker*) override {}
};

// Another branch, or Disabled when `enabled` is false.
class MaybeBranch final : public Branch {
 public:
  MaybeBranch(Branch& inner, bool enabled) : inner_(inner), enabled_(enabled) {}
  Poll poll() override { return enabled_ ? inner_.poll() : Poll::Disabled; }
  void subscribe(const WakerPtr& w) override {
    if (enabled_) inner_.subscribe(w);
  }
  void unsubscribe(const Waker* w) override {
    if (enabled_) inner_.unsubscribe(w);
  }

 private:
  Branch& inner_;
  bool enabled_;
};

// True on the next unseen change, false when every sender is gone.
template <class T>
asio::awaitable<bool> changed(WatchReceiver<T>& rx) {
  ChangedBranch<T> b(rx);
  co_await select(b);
  co_return !b.closed();
}

// The next value; nothing once every sender is gone and the queue is empty.
template <class T>
asio::awaitable<std::optional<T>> recv(MpscReceiver<T>& rx) {
  RecvBranch<T> b(rx);
  co_await select(b);
  co_return b.take();
}

// The value; nothing when the sender went away without sending.
template <class T>
asio::awaitable<std::optional<T>> recv(OneshotReceiver<T>& rx) {
  OneshotBranch<T> b(rx);
  co_await select(b);
  co_return b.take();
}

template <class T>
asio::awaitable<BroadcastRecv<T>> recv(BroadcastReceiver<T>& rx) {
  BroadcastBranch<T> b(rx);
  co_await select(b);
  co_return b.take();
}

// A permit; nothing once the semaphore is closed.
asio::awaitable<std::optional<Permit>> acquire(Semaphore& sem);

asio::awaitable<void> sleep_for(Clock& clock, Clock::duration d);
asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point deadline);

}  // namespace lk::async
