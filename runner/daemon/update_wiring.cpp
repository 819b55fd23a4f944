/*
 * Joins the self-update code to the running service, giving it the real package tool and process
 * probe. The start-up check and the window inspection block their caller, while the update task is
 * a coroutine that settles the restart mode on the blocking pool before it builds its inputs. Each
 * version document the task obtains comes back through a callback to `apply_server_meta`, so the
 * same window check serves both.
 */
#include "runner/daemon/update_wiring.hpp"

#include "common/async/blocking.hpp"
#include "runner/daemon/version_info.hpp"
#include "runner/status/status.hpp"
#include "runner/update/location.hpp"
#include "runner/update/update_task.hpp"
#include "runner/update/window.hpp"

namespace lk::daemon {

void publish_update_management(status::StatusHub& hub, const std::filesystem::path& program) {
  const update::ProcessPackageTool tool;
  const update::SystemPackageQuery query(tool);
  const status::InstallLocation location = update::check_install_location(program, query);
  hub.set_update_management(location, update::check_writable(program));
}

status::WindowProgramAction inspect_window_program_now(const std::string& runner, const api::Meta& meta) {
  const update::ProcessProbe probe;
  return update::inspect_window_program(runner, meta, probe);
}

asio::awaitable<void> update_task(UpdateTaskStart start) {
  const std::uint8_t configured = start.restart_mode;
  auto resolve = [configured] { return update::resolve_restart_mode(configured); };
  auto mode = co_await async::run_blocking(std::move(resolve));
  // The hub holds the runner's program file as the service read it at start (empty: unknown).
  const auto runner = start.hub->runner_path();
  // The hub is copied, not moved, because the callback below captures it again.
  update::UpdateTaskInputs in(std::move(start.client), start.hub, std::move(start.stop));
  in.program = runner ? std::filesystem::path(runner->path) : std::filesystem::path();
  in.release_key = start.release_key;
  // If the resolving job ended abnormally, the update still runs and restarts by exit code.
  in.restart_mode = mode ? *mode : update::kRestartByExitCode;
  in.exit_code = std::move(start.exit_code);
  in.clock = start.clock;
  WindowProgramCheck check = start.window_check ? start.window_check : WindowProgramCheck(inspect_window_program_now);
  in.apply_server_meta = [hub = start.hub, check = std::move(check)](api::Meta meta) {
    return apply_server_meta(hub, std::move(meta), check);
  };
  co_await update::run_update_task(std::move(in));
}

}  // namespace lk::daemon
