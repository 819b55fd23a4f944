/*
 * Recycles large string buffers: a taken string is filled by the caller, shared read-only, and its
 * storage returns to the spare list through the shared pointer's deleter.
 */
#include "runner/upload/buffers.hpp"

#include <utility>

namespace lk::upload {

void resize_for_overwrite(std::string& s, std::size_t n) {
  // The size is `n` itself: the standard library of g++ 12 may hand the operation the grown
  // capacity instead.
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
}

std::shared_ptr<BufferPool> BufferPool::create(std::size_t keep) { return std::make_shared<BufferPool>(keep); }

std::string BufferPool::take(std::size_t n) {
  std::string out;
  {
    std::lock_guard lock(mutex_);
    // The first fit wins, not the tightest, so a request for 600 bytes may use up a 4 MiB spare.
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
      if (it->capacity() >= n) {
        out = std::move(*it);
        spare_.erase(it);
        break;
      }
    }
  }
  resize_for_overwrite(out, n);
  return out;
}

std::shared_ptr<const std::string> BufferPool::share(std::string bytes) {
  // Held by the deleter, this keeps the pool alive until the buffer returns.
  auto self = shared_from_this();
  return std::shared_ptr<const std::string>(new std::string(std::move(bytes)), [self](const std::string* s) {
    std::string back = std::move(*const_cast<std::string*>(s));
    delete s;
    self->give_back(std::move(back));
  });
}

void BufferPool::give_back(std::string bytes) {
  std::lock_guard lock(mutex_);
  if (spare_.size() < keep_) spare_.push_back(std::move(bytes));
}

}  // namespace lk::upload
