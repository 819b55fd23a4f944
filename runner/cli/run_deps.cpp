// The real dependencies of `run`: the background service and the detached start.
#include "runner/cli/commands.hpp"

#include "common/proc/proc.hpp"

namespace lk::cli {

RunDeps default_run_deps() {
  RunDeps deps;
  // The background service is wired in here once it is part of the build.
  deps.service = [](const daemon::ServiceTimings&, const state::RunnerDirs&, std::shared_ptr<async::StopSender>,
                    async::StopReceiver) -> asio::awaitable<Result<std::uint32_t>> {
    co_return fail("the background service is not available in this build yet");
  };
  deps.own_program = own_program_path;
  deps.run_program_file = run_program_file;
  deps.process_args = [] { return process_args(); };
  return deps;
}

}  // namespace lk::cli
