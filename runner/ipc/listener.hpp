// Creating the local pipe: the single-instance lock, then the listening Unix socket.
//
// `create_status_pipe` (path, data folder) first takes `flock` on "larkspire.lock" in the data
// folder (whatever the socket path), so two services of one user never run side by side (they
// would upload the same files twice):
// - held elsewhere: the error is exactly "another runner is already running ({} answers)" with
//   the socket path, its outermost and only line;
// - any other lock failure: an error too ("locking {}" over the system's text).
// Either way the service must not run: the result is an error only for lock failures. With the
// lock taken it holds `StatusPipe::lock`, which the service keeps until it returns, and the
// socket's own outcome in `listener`: the socket path is `pipe_name_for_path(path)`; its folder
// is created 0700 (a fallback folder is checked); a stale socket file there is removed (only
// by the lock's holder, and only when nothing answers on it: an answer gives the "already
// running" error); the socket is bound 0600, listening, non-blocking and close-on-exec. A
// socket failure is "creating {}" (the socket path) over the cause; the service may then go on
// without a pipe, still holding the lock.
//
// Thread-safety: plain functions, called once by the service at its start.
#pragma once

#include <filesystem>
#include <string>

#include "common/error/error.hpp"
#include "common/platform/fd.hpp"
#include "common/platform/instance_lock.hpp"

namespace lk::ipc {

inline constexpr std::string_view kLockFileName = "larkspire.lock";
inline constexpr int kListenBacklog = 64;

struct StatusPipeListener {
  platform::UniqueFd socket;   // listening; non-blocking, close-on-exec
  std::filesystem::path name;  // the socket's path
};

struct StatusPipe {
  platform::InstanceLock lock;
  Result<StatusPipeListener> listener;
};

// "another runner is already running (<path> answers)".
std::string already_running_message(const std::filesystem::path& socket_path);

Result<StatusPipe> create_status_pipe(const std::filesystem::path& path, const std::filesystem::path& data_dir);

}  // namespace lk::ipc
