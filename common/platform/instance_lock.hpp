// A single-instance guard: an exclusive `flock` on a lock file, held while the value lives.
//
// `try_lock_instance` opens (creating it 0600, never following a link) and locks the file
// without waiting. The descriptor is close-on-exec, so a program the holder starts never
// inherits the lock: once the holder ends (even by SIGKILL) the lock is free again, whatever
// its children do. Held by another open of the file (another process, or another lock value in
// this one): nothing. Any other failure is an error ("locking {}" over the system's text).
//
// Thread-safety: a value; one owner at a time.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error/error.hpp"
#include "common/platform/fd.hpp"

namespace lk::platform {

class InstanceLock {
 public:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

 private:
  UniqueFd fd_;
};

// The lock, nothing when another holder has it, or an error.
Result<std::optional<InstanceLock>> try_lock_instance(const std::filesystem::path& lock_file);

}  // namespace lk::platform
