// The real dependencies of `run`: the background service and the detached start.
#include "runner/cli/commands.hpp"

#include "runner/daemon/service.hpp"

namespace lk::cli {

RunDeps default_run_deps() {
  RunDeps deps;
  deps.service = [](const daemon::ServiceTimings& timings, const state::RunnerDirs& dirs,
                    std::shared_ptr<async::StopSender> stop, async::StopReceiver stop_rx) {
    // The service takes its options and folders by value: nothing here outlives the call.
    return daemon::run_service(timings, dirs, std::move(stop), std::move(stop_rx));
  };
  deps.own_program = own_program_path;
  deps.run_program_file = run_program_file;
  deps.process_args = [] { return process_args(); };
  return deps;
}

}  // namespace lk::cli
