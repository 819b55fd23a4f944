/*
 * Joins asio's readiness waits to the wakers used by select. Arming starts one async_wait for a
 * direction, and its handler clears the flag and notifies that direction's subscribers, so each
 * later wait has to be armed anew.
 */
#include "runner/ipc/ready_fd.hpp"

#include <asio/posix/stream_descriptor.hpp>

namespace lk::ipc {

namespace {
struct ReadyWake : async::WakeSource {
  bool armed = false;
};

// Asks the runtime to wake `wake`'s waiters once `desc` is ready for `what`; one wait at a time.
void arm(asio::posix::stream_descriptor& desc, asio::posix::descriptor_base::wait_type what,
         const std::shared_ptr<ReadyWake>& wake) {
  {
    std::lock_guard lock(wake->mutex);
    if (wake->armed) return;
    // Set under the mutex and before async_wait starts, because the handler may run at once on
    // another thread.
    wake->armed = true;
  }
  // The handler shares ownership of the wake state, so it can still run after the ReadyFd has
  // gone. It ignores the error code: a failed or cancelled wait wakes the waiters too.
  desc.async_wait(what, [wake](const std::error_code&) {
    std::unique_lock lock(wake->mutex);
    wake->armed = false;
    wake->notify(lock);
  });
}
}  // namespace

struct ReadyFd::Impl {
  asio::posix::stream_descriptor desc;
  std::shared_ptr<ReadyWake> read = std::make_shared<ReadyWake>();
  std::shared_ptr<ReadyWake> write = std::make_shared<ReadyWake>();
  Impl(const asio::any_io_executor& ex, int fd) : desc(ex, fd) {}
};

ReadyFd::ReadyFd(const asio::any_io_executor& ex, platform::UniqueFd fd)
    : impl_(std::make_unique<Impl>(ex, fd.release())) {}
ReadyFd::ReadyFd(ReadyFd&&) noexcept = default;
ReadyFd& ReadyFd::operator=(ReadyFd&&) noexcept = default;
ReadyFd::~ReadyFd() = default;

int ReadyFd::fd() const { return impl_->desc.native_handle(); }

void ReadyFd::arm_read() { arm(impl_->desc, asio::posix::descriptor_base::wait_read, impl_->read); }
void ReadyFd::subscribe(const async::WakerPtr& w) { impl_->read->subscribe(w); }
void ReadyFd::unsubscribe(const async::Waker* w) { impl_->read->unsubscribe(w); }

void ReadyFd::arm_write() { arm(impl_->desc, asio::posix::descriptor_base::wait_write, impl_->write); }
void ReadyFd::subscribe_write(const async::WakerPtr& w) { impl_->write->subscribe(w); }
void ReadyFd::unsubscribe_write(const async::Waker* w) { impl_->write->unsubscribe(w); }

}  // namespace lk::ipc
