// ReadyFd: a non-blocking socket descriptor on the async runtime, for select-based waits.
//
// The pipe's reads, writes and accepts are select branches (so a wait can race the pipe-stop
// signal and the event feed without losing bytes): a branch tries the non-blocking system call
// itself and, when it would block, calls `arm_read` (or `arm_write`), which asks the runtime to
// wake that direction's waiters once the descriptor is readable (writable). One readiness wait
// per direction is outstanding at a time.
//
// The descriptor must be non-blocking and is closed when the ReadyFd goes (pending waits end
// then). Thread-safety: one task uses a ReadyFd at a time; the wake-ups it arms may come from
// any runtime thread.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "common/async/wake.hpp"
#include "common/platform/fd.hpp"

namespace lk::ipc {

class ReadyFd {
 public:
  ReadyFd(const asio::any_io_executor& ex, platform::UniqueFd fd);
  ReadyFd(ReadyFd&&) noexcept;
  ReadyFd& operator=(ReadyFd&&) noexcept;
  ~ReadyFd();

  int fd() const;

  // Wakes the subscribed waiters once the descriptor is readable (or closed, or in error).
  void arm_read();
  void subscribe(const async::WakerPtr& w);
  void unsubscribe(const async::Waker* w);

  // The same for writing: wakes the write waiters once the descriptor is writable (or in error).
  void arm_write();
  void subscribe_write(const async::WakerPtr& w);
  void unsubscribe_write(const async::Waker* w);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lk::ipc
