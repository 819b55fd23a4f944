/*
 * Claims the instance lock and starts serving the status pipe. Failing to create the pipe fails
 * the call, but a missing listener still returns the lock, with socket_error set and no server.
 */
#include "runner/daemon/status_pipe.hpp"

#include "common/platform/pipe_name.hpp"
#include "runner/ipc/listener.hpp"
#include "runner/ipc/server.hpp"

namespace lk::daemon {

Result<StatusPipe> start_status_pipe(PipeInputs in) {
  const auto path = in.socket ? *in.socket : platform::default_pipe_name();
  auto created = ipc::create_status_pipe(path, in.dirs.data);
  if (!created) return fail(std::move(created.error()));
  StatusPipe pipe;
  pipe.lock = std::make_shared<platform::InstanceLock>(std::move(created->lock));
  if (!created->listener) {
    pipe.socket_error = std::move(created->listener.error());
    return pipe;
  }
  // Read the name before the listener is moved into the server task.
  pipe.name = created->listener->name;
  ipc::PipeContext ctx{in.hub, in.runner_toml, std::move(in.commands), in.clock};
  pipe.server.emplace(
      async::spawn(in.executor, ipc::serve_status_socket(std::move(*created->listener), std::move(ctx), in.stop)));
  return pipe;
}

}  // namespace lk::daemon
