// Oneshot<T>: one value from one sender to one receiver.
//
// `oneshot_channel<T>()` gives a move-only sender and a move-only receiver. `send` hands over
// the value (false when the receiver is already gone); a sender dropped without sending is
// seen by the receiver as "closed" (an empty result), and the sender can ask whether the
// receiver is gone (`is_closed`), e.g. to stop working on an answer nobody waits for.
//
// Thread-safety: any thread; each end is used by one thread at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/wake.hpp"

namespace lk::async {

namespace detail {
template <class T>
struct OneshotState : WakeSource {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Hands the value over; false when the receiver is gone (the value is dropped). A sender
  // sends at most once: the handle is spent afterwards.
  bool send(T v) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    const bool ok = !state_->receiver_gone;
    if (ok) state_->value = std::move(v);
    state_->sender_gone = true;
    state_->notify(lock);
    state_.reset();
    return ok;
  }
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->sender_gone = true;
    state_->notify(lock);
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  enum class State { Pending, Value, Closed };
  // Value: `out` holds the value (taken; later polls say Closed). Closed: the sender is gone
  // without a value.
  State try_recv(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      out = std::move(state_->value);
      state_->value.reset();
      return State::Value;
    }
    return state_->sender_gone ? State::Closed : State::Pending;
  }

  void subscribe(const WakerPtr& w) { state_->subscribe(w); }
  void unsubscribe(const Waker* w) { state_->unsubscribe(w); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// A select branch that finishes when the value arrives or the sender is gone; `take()` gives
// the value, or nothing for a sender dropped without sending.
template <class T>
class OneshotBranch final : public Branch {
 public:
  explicit OneshotBranch(OneshotReceiver<T>& rx) : rx_(rx) {}
  Poll poll() override { return rx_.try_recv(out_) == OneshotReceiver<T>::State::Pending ? Poll::Pending : Poll::Ready; }
  void subscribe(const WakerPtr& w) override { rx_.subscribe(w); }
  void unsubscribe(const Waker* w) override { rx_.unsubscribe(w); }
  std::optional<T> take() { return std::move(out_); }

 private:
  OneshotReceiver<T>& rx_;
  std::optional<T> out_;
};

}  // namespace lk::async
