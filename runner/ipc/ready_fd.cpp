#include "runner/ipc/ready_fd.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace lk::ipc {

namespace {
struct ReadWake : async::WakeSource {
  bool armed = false;
};
}  // namespace

struct ReadyFd::Impl {
  asio::posix::stream_descriptor desc;
  std::shared_ptr<ReadWake> wake = std::make_shared<ReadWake>();
  Impl(const asio::any_io_executor& ex, int fd) : desc(ex, fd) {}
};

ReadyFd::ReadyFd(const asio::any_io_executor& ex, platform::UniqueFd fd)
    : impl_(std::make_unique<Impl>(ex, fd.release())) {}
ReadyFd::ReadyFd(ReadyFd&&) noexcept = default;
ReadyFd& ReadyFd::operator=(ReadyFd&&) noexcept = default;
ReadyFd::~ReadyFd() = default;

int ReadyFd::fd() const { return impl_->desc.native_handle(); }

void ReadyFd::arm_read() {
  {
    std::lock_guard lock(impl_->wake->mutex);
    if (impl_->wake->armed) return;
    impl_->wake->armed = true;
  }
  impl_->desc.async_wait(asio::posix::descriptor_base::wait_read, [wake = impl_->wake](const std::error_code&) {
    std::unique_lock lock(wake->mutex);
    wake->armed = false;
    wake->notify(lock);
  });
}

void ReadyFd::subscribe(const async::WakerPtr& w) { impl_->wake->subscribe(w); }
void ReadyFd::unsubscribe(const async::Waker* w) { impl_->wake->unsubscribe(w); }

asio::awaitable<void> ReadyFd::wait_writable() {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await impl_->desc.async_wait(asio::posix::descriptor_base::wait_write, token);
}

}  // namespace lk::ipc
