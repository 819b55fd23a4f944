// The service's end of the local pipe: create the status pipe (taking the single-instance
// lock) and start the pipe server on it.
//
// `start_status_pipe` fails only when the lock was not taken, whatever the reason: the service
// must then end. With the lock held, a socket that cannot be created comes back as
// `socket_error` beside the held lock, and the service decides whether to go on without a
// pipe. The server stops when `stop` turns true; `run_service` then waits for `server` and
// drops `lock` last, so a restarted runner finds both free.
//
// Thread-safety: called once, from the service's task.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "common/async/task.hpp"
#include "common/async/watch.hpp"
#include "common/error/error.hpp"
#include "runner/daemon/commands.hpp"
#include "runner/state/dirs.hpp"

namespace lk::status {
class StatusHub;
}

namespace lk::daemon {

struct PipeInputs {
  std::optional<std::filesystem::path> socket;  // none: the per-user pipe
  state::RunnerDirs dirs;
  std::filesystem::path runner_toml;
  std::shared_ptr<status::StatusHub> hub;
  CommandSender commands;
  async::WatchReceiver<bool> stop;  // the pipe-stop signal
  asio::any_io_executor executor;
  async::Clock* clock = nullptr;    // the forwarding's 10 s limit
};

struct StatusPipe {
  std::shared_ptr<void> lock;                     // held until dropped
  std::optional<async::JoinHandle<void>> server;  // the pipe server, when the socket exists
  std::filesystem::path name;                     // the socket's path, when it exists
  std::optional<Error> socket_error;              // the socket failed with the lock held
};

Result<StatusPipe> start_status_pipe(PipeInputs in);

}  // namespace lk::daemon
