/*
 * Opens the lock file and tries to lock it without waiting, repeating only after a signal, then
 * moves the descriptor into the returned lock.
 */
#include "common/platform/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace lk::platform {

Result<std::optional<InstanceLock>> try_lock_instance(const std::filesystem::path& lock_file) {
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(Error::os(errno).context(path_context("locking {}", lock_file)));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
    if (errno == EINTR) continue;
    // Being held elsewhere is a success with an empty optional, so callers must test both layers.
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return fail(Error::os(errno).context(path_context("locking {}", lock_file)));
  }
}

}  // namespace lk::platform
