// Chunk-sized byte buffers used again instead of allocated afresh.
//
// An upload reads every chunk of a file into a buffer of several MiB, twice (the content pass
// and the read for sending). A buffer freed to the C allocator is often handed back to the
// system, and the next one then costs a page fault per 4 KiB; reusing the few buffers in use
// at a time avoids that.
//
// `take(n)` gives a buffer of exactly n bytes whose contents are unspecified (a read
// overwrites them); `share(bytes)` hands one out as shared read-only bytes that come back to
// the pool when their last holder lets go, on whatever thread that is. The pool keeps at most
// `keep` buffers; the rest are freed. It lives as long as any buffer it shared.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lk::upload {

// Makes `s` exactly `n` bytes long without clearing them: within its capacity nothing moves.
// For a buffer a read overwrites at once.
void resize_for_overwrite(std::string& s, std::size_t n);

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static std::shared_ptr<BufferPool> create(std::size_t keep);

  std::string take(std::size_t n);
  std::shared_ptr<const std::string> share(std::string bytes);
  void give_back(std::string bytes);

  explicit BufferPool(std::size_t keep) : keep_(keep) {}

 private:
  std::size_t keep_;
  std::mutex mutex_;
  std::vector<std::string> spare_;
};

}  // namespace lk::upload
