// A counting semaphore for async tasks.
//
// `Semaphore` is a cheap copyable handle onto shared permits. `try_acquire` takes a permit
// without waiting (nothing when none is free); `acquire_branch` (or `acquire` in select.hpp)
// waits for one. A `Permit` gives its permit back when it is destroyed. `close` makes every
// present and future wait finish without a permit.
//
// Thread-safety: any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/wake.hpp"

namespace lk::async {

namespace detail {
struct SemaphoreState : WakeSource {
  std::size_t permits = 0;
  bool closed = false;
};
}  // namespace detail

class Permit {
 public:
  Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Permit() { release(); }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    ++state_->permits;
    state_->notify(lock);
    state_.reset();
  }
  std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
    state_->permits = permits;
  }

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->permits == 0) return std::nullopt;
    --state_->permits;
    return Permit(state_);
  }
  std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
  }
  void close() {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    state_->notify(lock);
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  void subscribe(const WakerPtr& w) { state_->subscribe(w); }
  void unsubscribe(const Waker* w) { state_->unsubscribe(w); }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// A select branch that finishes with a permit, or with nothing once the semaphore is closed.
class AcquireBranch final : public Branch {
 public:
  explicit AcquireBranch(Semaphore& sem) : sem_(sem) {}
  Poll poll() override {
    out_ = sem_.try_acquire();
    return out_ || sem_.is_closed() ? Poll::Ready : Poll::Pending;
  }
  void subscribe(const WakerPtr& w) override { sem_.subscribe(w); }
  void unsubscribe(const Waker* w) override { sem_.unsubscribe(w); }
  std::optional<Permit> take() { return std::move(out_); }

 private:
  Semaphore& sem_;
  std::optional<Permit> out_;
};

}  // namespace lk::async
