// Mpsc<T>: an unbounded queue from any number of senders to one receiver.
//
// `mpsc_channel<T>()` gives a copyable sender and a move-only receiver. `send` never waits
// (the queue has no bound) and fails, returning false, only when the receiver is gone. The
// receiver takes values in the order they were sent; once every sender is gone and the queue
// is empty it reports "closed".
//
// Thread-safety: senders from any thread; the receiver by one thread at a time.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/wake.hpp"

namespace lk::async {

namespace detail {
template <class T>
struct MpscState : WakeSource {
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class MpscReceiver;

template <class T>
class MpscSender {
 public:
  MpscSender(const MpscSender& o) : state_(o.state_) { attach(); }
  MpscSender(MpscSender&& o) noexcept : state_(std::move(o.state_)) {}
  MpscSender& operator=(MpscSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~MpscSender() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->notify(lock);
    }
  }

  // Never waits; false (value dropped) when the receiver is gone.
  bool send(T v) {
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(v));
    state_->notify(lock);
    return true;
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc_channel();
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) { attach(); }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
class MpscReceiver {
 public:
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~MpscReceiver() { release(); }

  enum class State { Pending, Value, Closed };
  State try_recv(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
      return State::Value;
    }
    return state_->senders == 0 ? State::Closed : State::Pending;
  }

  void subscribe(const WakerPtr& w) { state_->subscribe(w); }
  void unsubscribe(const Waker* w) { state_->unsubscribe(w); }

 private:
  template <class U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc_channel();
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed after unlocking: a value may own other channel ends
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped.swap(state_->queue);
  }
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel() {
  auto s = std::make_shared<detail::MpscState<T>>();
  MpscSender<T> tx(s);
  MpscReceiver<T> rx(s);
  return {std::move(tx), std::move(rx)};
}

// A select branch that finishes with the next value. A closed, empty queue either finishes
// the branch with nothing (`take()` empty; the default) or, with `disable_when_closed`,
// disables it for that select so the other branches are still awaited.
template <class T>
class RecvBranch final : public Branch {
 public:
  explicit RecvBranch(MpscReceiver<T>& rx, bool disable_when_closed = false)
      : rx_(rx), disable_when_closed_(disable_when_closed) {}
  Poll poll() override {
    switch (rx_.try_recv(out_)) {
      case MpscReceiver<T>::State::Value: return Poll::Ready;
      case MpscReceiver<T>::State::Closed: return disable_when_closed_ ? Poll::Disabled : Poll::Ready;
      case MpscReceiver<T>::State::Pending: break;
    }
    return Poll::Pending;
  }
  void subscribe(const WakerPtr& w) override { rx_.subscribe(w); }
  void unsubscribe(const Waker* w) override { rx_.unsubscribe(w); }
  std::optional<T> take() { return std::move(out_); }

 private:
  MpscReceiver<T>& rx_;
  bool disable_when_closed_;
  std::optional<T> out_;
};

}  // namespace lk::async
