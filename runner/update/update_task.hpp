// The service's background update task, `run_update_task`: waits for an update request that
// the status hub accepted, installs the newer runner and window program, reports the outcome
// as the hub's update error text, and restarts the service into the new runner.
//
// - At start it subscribes to the hub's `UpdateNow` signal and reads the hub's updating mark:
//   a request accepted while no task listened (or whose run a reload cut off) runs at once.
// - Otherwise it waits for the stop signal or an `UpdateNow` raise (random-start select); the
//   stop ends it.
// - A run: the hub's cached `Meta` (none: "The runner does not know the server's newest
//   version yet. Try again in a moment."), the runner step (`Failed`: WARN "update failed: {}",
//   its display text to the hub), then the window-program step, `apply_server_meta`, the
//   window outcome's log line, and the report: runner current gives the window failure's
//   sentence, "Already up to date." or no error; a new runner logs INFO "updated {} -> {}; the
//   previous version is kept as {}", removes the error (the mark stays: "updating") and
//   restarts: mode 0 asks systemd (`restart_service`; a start failure becomes "Updated to {},
//   but the runner could not restart itself ({}). Restart it to use the new version."), mode
//   1 stores 42 in the exit-code cell, pauses 300 ms on the clock and raises the stop.
// - No retry, no timer: every run ends by waiting again; the next run needs a new request.
//
// Log lines under "larkspire::daemon". The steps' checks, test runs and file work go to the
// blocking pool; the hub's lock is only taken inside hub calls. Aborting the task (a reload)
// ends a run at its current wait without a report; the mark stays set, so the next task runs
// it again. One task of the service's runtime; it owns its inputs.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/async/clock.hpp"
#include "common/async/stop.hpp"
#include "common/crypto/ed25519.hpp"
#include "runner/api/api.hpp"
#include "runner/status/meta.hpp"
#include "runner/update/bundle.hpp"
#include "runner/update/probe.hpp"
#include "runner/update/release.hpp"
#include "runner/update/restart.hpp"

namespace lk::status {
class StatusHub;
}

namespace lk::update {

inline constexpr std::string_view kNoMetaText =
    "The runner does not know the server's newest version yet. Try again in a moment.";
inline constexpr std::string_view kAlreadyUpToDateText = "Already up to date.";
inline constexpr std::uint32_t kUpdatedExitCode = 42;

// How the service restarts once a new runner is in place.
inline constexpr std::uint8_t kRestartBySystemd = 0;
inline constexpr std::uint8_t kRestartByExitCode = 1;
inline constexpr std::uint8_t kRestartAutomaticMode = 255;

// 255 becomes 0 when `is_systemd_service` says this process is the systemd user service, else
// 1; any other value is kept. Blocks while `systemctl` answers.
std::uint8_t resolve_restart_mode(std::uint8_t configured, const SystemctlLimits& limits = {});

struct UpdateTaskInputs {
  UpdateTaskInputs(api::ApiClient c, std::shared_ptr<status::StatusHub> h, async::StopSignal s)
      : client(std::move(c)), hub(std::move(h)), stop(std::move(s)) {}

  api::ApiClient client;
  std::filesystem::path program;  // the runner's program file; may be empty
  std::shared_ptr<status::StatusHub> hub;
  async::StopSignal stop;  // the shared sender and a receiver
  crypto::Ed25519PublicKey release_key{};
  std::uint8_t restart_mode = kRestartByExitCode;  // resolved: 0 or 1
  async::ExitCodeCell exit_code;
  async::Clock* clock = &async::system_clock();
  // The service's follow-up of a version document (the window program's inspection into the
  // hub); empty: none.
  std::function<asio::awaitable<void>(api::Meta)> apply_server_meta;

  // Seams; the product leaves them empty.
  std::string own_version;              // empty: the build's version
  const ProgramProbe* probe = nullptr;  // null: the 15 s process probe
  const SystemTools* tools = nullptr;   // null: the system's ditto and codesign
  DownloadOptions download;
};

asio::awaitable<void> run_update_task(UpdateTaskInputs in);

}  // namespace lk::update
