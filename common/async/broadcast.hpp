// Broadcast<T>: every receiver gets every value sent after it subscribed, from a ring of N.
//
// `broadcast_channel<T>(capacity)` gives one sender and one receiver. `send` never waits: it
// appends to the ring and, when the ring is full, drops the oldest value. A receiver that has
// fallen more than `capacity` values behind is told once how many it missed (`Lagged` with
// the count) and then continues with the oldest value the ring still holds. When every
// sender is gone and a receiver has read everything, it gets `Closed`. A value sent while no
// receiver exists is dropped. Copying a receiver gives one at the same position;
// `subscribe` gives one that sees only values sent afterwards.
//
// Thread-safety: any thread; one handle object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/wake.hpp"

namespace lk::async {

namespace detail {
template <class T>
struct BroadcastState : WakeSource {
  std::size_t capacity;
  std::deque<T> ring;            // values with sequence numbers [next - ring.size(), next)
  std::uint64_t next = 0;        // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::uint64_t oldest() const { return next - ring.size(); }
};
}  // namespace detail

template <class T>
struct BroadcastRecv {
  enum class Kind { Value, Lagged, Closed };
  Kind kind = Kind::Closed;
  std::optional<T> value;     // with Value
  std::uint64_t missed = 0;   // with Lagged
};

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) { attach(); }
  BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->notify(lock);
    }
  }

  // Never waits. Returns the number of receivers that will see the value (0: dropped).
  std::size_t send(T v) {
    std::unique_lock lock(state_->mutex);
    const std::size_t receivers = state_->receivers;
    if (receivers == 0) return 0;
    if (state_->ring.size() == state_->capacity) state_->ring.pop_front();
    state_->ring.push_back(std::move(v));
    ++state_->next;
    state_->notify(lock);
    return receivers;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& o) : state_(o.state_) {
    std::lock_guard lock(state_->mutex);
    pos_ = o.pos_;
    ++state_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(pos_, o.pos_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next value, a lag notice or the close; nothing while it must wait.
  std::optional<BroadcastRecv<T>> try_recv() {
    std::lock_guard lock(state_->mutex);
    BroadcastRecv<T> r;
    if (pos_ < state_->oldest()) {
      r.kind = BroadcastRecv<T>::Kind::Lagged;
      r.missed = state_->oldest() - pos_;
      pos_ = state_->oldest();
      return r;
    }
    if (pos_ < state_->next) {
      r.kind = BroadcastRecv<T>::Kind::Value;
      r.value = state_->ring[pos_ - state_->oldest()];
      ++pos_;
      return r;
    }
    if (state_->senders == 0) return r;  // Closed
    return std::nullopt;
  }

  void subscribe(const WakerPtr& w) { state_->subscribe(w); }
  void unsubscribe(const Waker* w) { state_->unsubscribe(w); }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    pos_ = state_->next;
    ++state_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t pos_ = 0;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(s);
  BroadcastReceiver<T> rx(s);
  return {std::move(tx), std::move(rx)};
}

// A select branch that finishes with the receiver's next value, lag notice or close.
template <class T>
class BroadcastBranch final : public Branch {
 public:
  explicit BroadcastBranch(BroadcastReceiver<T>& rx) : rx_(rx) {}
  Poll poll() override {
    out_ = rx_.try_recv();
    return out_ ? Poll::Ready : Poll::Pending;
  }
  void subscribe(const WakerPtr& w) override { rx_.subscribe(w); }
  void unsubscribe(const Waker* w) override { rx_.unsubscribe(w); }
  BroadcastRecv<T> take() { return std::move(*out_); }

 private:
  BroadcastReceiver<T>& rx_;
  std::optional<BroadcastRecv<T>> out_;
};

}  // namespace lk::async
