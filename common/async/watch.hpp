// Watch<T>: the latest value of something, with a version counter.
//
// `watch_channel(initial)` gives one sender and one receiver; both are cheap handles onto one
// shared state and may be copied. Senders store a new value (every receiver is woken);
// receivers read the value and wait for the next change. Each receiver remembers the version
// it has seen: several sends between two looks count as one change, and a receiver made by
// `subscribe` or by copying starts from its source's seen version. The channel is closed when
// the last sender handle is gone; a receiver can tell "changed" from "closed", and a change it
// has not seen yet is reported before the close.
//
// Thread-safety: every operation may be called from any thread; one handle object must not be
// used by two threads at once (copy it instead).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "common/async/wake.hpp"

namespace lk::async {

namespace detail {
template <class T>
struct WatchState : WakeSource {
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;

  explicit WatchState(T v) : value(std::move(v)) {}

};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& o) : state_(o.state_) { attach(); }
  WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~WatchSender() { detach(); }

  // Stores `v` as the new value and wakes every receiver, whether or not the value differs.
  void send(T v) {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(v);
    ++state_->version;
    state_->notify(lock);
  }

  // Stores `v` only when it differs from the current value; true when it changed.
  bool send_if_changed(T v) {
    std::unique_lock lock(state_->mutex);
    if (state_->value == v) return false;
    state_->value = std::move(v);
    ++state_->version;
    state_->notify(lock);
    return true;
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) { attach(); }

  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) state_->notify(lock);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  // The current value; does not mark it seen.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The current value, marked seen.
  T get_and_mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return seen_ != state_->version;
  }
  // True when every sender is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  enum class Change { None, Changed, Closed };
  // Changed (now marked seen) when a version is unseen; else Closed when every sender is gone;
  // else None.
  Change poll_change() {
    std::lock_guard lock(state_->mutex);
    if (seen_ != state_->version) {
      seen_ = state_->version;
      return Change::Changed;
    }
    return state_->senders == 0 ? Change::Closed : Change::None;
  }

  void subscribe(const WakerPtr& w) { state_->subscribe(w); }
  void unsubscribe(const Waker* w) { state_->unsubscribe(w); }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(s);
  WatchReceiver<T> rx(s);
  return {std::move(tx), std::move(rx)};
}

// A select branch that finishes on the next unseen change, or when every sender is gone.
// After Ready, `closed()` tells which of the two happened.
template <class T>
class ChangedBranch final : public Branch {
 public:
  explicit ChangedBranch(WatchReceiver<T>& rx) : rx_(rx) {}
  Poll poll() override {
    switch (rx_.poll_change()) {
      case WatchReceiver<T>::Change::Changed: closed_ = false; return Poll::Ready;
      case WatchReceiver<T>::Change::Closed: closed_ = true; return Poll::Ready;
      case WatchReceiver<T>::Change::None: break;
    }
    return Poll::Pending;
  }
  void subscribe(const WakerPtr& w) override { rx_.subscribe(w); }
  void unsubscribe(const Waker* w) override { rx_.unsubscribe(w); }
  bool closed() const { return closed_; }

 private:
  WatchReceiver<T>& rx_;
  bool closed_ = false;
};

}  // namespace lk::async
