// Where the service calls the self-update: the runner's install location at start-up, the
// window program's inspection after a version document, and the update task of each run of
// the main loop.
//
// - `publish_update_management`: `check_install_location` (the package databases asked
//   through `dpkg`/`rpm`) and `check_writable` on the runner's program file, both handed to the
//   hub's `set_update_management`. Blocking; once per start of the service.
// - `inspect_window_program_now`: the product's window-program check, `inspect_window_program`
//   with the 15 s process probe. Blocking.
// - `update_task`: resolves the restart mode (255: `is_systemd_service` on the blocking pool)
//   and runs `run_update_task` with the run's client, hub, stop signal and exit-code cell,
//   the release key, and `apply_server_meta` with the service's window check. The main loop
//   spawns it after the upload worker and aborts it when the run ends.
//
// Thread-safety: the blocking functions run on any thread; the task is one task of the
// service's runtime and owns its inputs.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/async/clock.hpp"
#include "common/async/stop.hpp"
#include "runner/api/api.hpp"
#include "runner/daemon/options.hpp"
#include "runner/daemon/service_env.hpp"
#include "runner/status/meta.hpp"
#include "runner/status/version.hpp"

namespace lk::status {
class StatusHub;
}

namespace lk::daemon {

void publish_update_management(status::StatusHub& hub, const std::filesystem::path& program);

status::WindowProgramAction inspect_window_program_now(const std::string& runner, const api::Meta& meta);

struct UpdateTaskStart {
  api::ApiClient client;
  std::shared_ptr<status::StatusHub> hub;
  async::StopSignal stop;
  async::ExitCodeCell exit_code;
  std::array<std::uint8_t, 32> release_key{};
  std::uint8_t restart_mode = kRestartAutomatic;  // as configured; resolved by the task
  async::Clock* clock = &async::system_clock();
  WindowProgramCheck window_check;  // empty: inspect_window_program_now
};

asio::awaitable<void> update_task(UpdateTaskStart start);

}  // namespace lk::daemon
