#include "runner/daemon/status_pipe.hpp"

#include "common/platform/files.hpp"
#include "common/platform/instance_lock.hpp"
#include "common/platform/pipe_name.hpp"

namespace lk::daemon {

Result<StatusPipe> start_status_pipe(PipeInputs in) {
  const auto name = in.socket ? platform::pipe_name_for_path(*in.socket) : platform::default_pipe_name();
  if (auto folder = platform::create_private_dir_all(in.dirs.data); !folder) return fail(std::move(folder.error()));
  auto lock = platform::try_lock_instance(in.dirs.data / "larkspire.lock");
  if (!lock) return fail(std::move(lock.error()));
  if (!*lock) return fail("another runner is already running (" + name.string() + " answers)");
  StatusPipe pipe;
  pipe.lock = std::make_shared<platform::InstanceLock>(std::move(**lock));
  return pipe;
}

}  // namespace lk::daemon
