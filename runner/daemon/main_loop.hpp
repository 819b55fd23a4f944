// The service's main loop, `watch_and_upload`: one run from reading runner.toml to a stop or a
// reload of the watched folders.
//
// A run: reads and checks runner.toml (setting up the Practice folder once when nothing is
// watched, else waiting for a folder), publishes the device, loads the key and builds the
// client, opens state.db and takes up the upload history of the device's band (a failure
// there is logged and shown as the records problem, and the run goes on), starts the folder
// watcher, fetches the server's version document (10 s limit), starts its tasks (version
// timer; the pending-joins poller, the share-link check, the music-program and setup-check
// reports, each with fresh state; upload worker; the update task with the restart mode
// resolved, update_wiring.hpp), builds the native-session detector when native sessions are on
// and home is known (native_step.hpp; the settle pass runs it after files and songs), calls
// the Ardour set-up, builds the run's `Settler`, and then selects, starting at a random branch
// each time, over stop, watched folders changed, a forwarded command, rescan, retry now, a
// watcher path, the rescan tick and the settle tick. At each settle tick it looks whether
// device.toml still says what the run works with (as the upload client looks at device.key
// again before a refusal counts) and ends with `DeviceChanged` when it does not, dropping the
// jobs still queued. It ends by cancelling its tasks, closing the upload queue and the
// watcher, and waiting for the upload worker to finish what it holds.
//
// Seams for later parts of the service, each at the place it joins the run (main_loop.cpp):
// - after the share-link check: the program-link controller (every run, with the Bitwig
//   restart the service keeps across runs, `LoopInputs::bitwig_restart`) and its task (with
//   `program_link`, with the Bitwig session care over `bitwig.json`, `state.db`'s sent files
//   and `care_base`; the run waits for it at its end, so the port file goes with the run), then
//   the soundcheck task on the same controller (soundcheck_start.hpp; its clock is
//   `ServiceEnv::soundcheck_clock` when set; the run waits for it too);
// - the settling of recordings: `ServiceEnv::settler` (settle.hpp).
//
// Log lines under "larkspire::daemon": "watching {} (made by itself)", "could not set up the
// Practice folder: {:#}", "no watch directories configured yet; run `larkspire watch add
// <dir>` (or choose a folder in the window)", "watching {}", "cannot watch {} ({}); relying on
// periodic rescan", "runner started for band {}", "runner stopped".
//
// Errors end the run before any task is started: runner.toml unreadable or refused ("invalid
// runner.toml"), device.key, the client, state.db, the watcher.
//
// Thread-safety: one run is one task; it shares with other tasks only the hub, database,
// client, in-flight set, exit-code cell and stop signal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "common/async/stop.hpp"
#include "common/error/error.hpp"
#include "runner/daemon/commands.hpp"
#include "runner/daemon/options.hpp"
#include "runner/daemon/service_env.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/state/dirs.hpp"

namespace lk::status {
class StatusHub;
}
namespace lk::proglink {
struct BitwigRestart;
}

namespace lk::daemon {

// `DeviceChanged`: device.toml no longer says what the run works with (another process
// confirmed, declined, paired or unpaired); the caller reads it again and follows it.
struct LoopEnd {
  enum class Kind { Reload, Stop, DeviceChanged };
  Kind kind = Kind::Stop;
  std::uint32_t exit_code = 0;  // with Stop
  friend bool operator==(const LoopEnd&, const LoopEnd&) = default;
};

// Everything a run borrows from `run_service`; all of it outlives the run.
struct LoopInputs {
  state::DeviceState device;
  const state::RunnerDirs& dirs;
  async::StopSignal stop;  // a receiver of the run's own and the shared sender
  const ServiceTimings& timings;
  const ServiceEnv& env;
  std::shared_ptr<status::StatusHub> hub;
  CommandReceiver& commands;
  // The Bitwig restart the extension's installation asked for, kept across runs (a reload makes
  // a new controller); null: one of this run's own.
  std::shared_ptr<proglink::BitwigRestart> bitwig_restart;
};

asio::awaitable<Result<LoopEnd>> watch_and_upload(LoopInputs in);

// True when a stems entry of the watch list, "~" expanded, is this folder (by components):
// only stems folders are watched with their sub-folders.
bool watch_recursively(const state::RunnerConfig& config, const std::filesystem::path& folder);

// The server address of the service: runner.toml's `server` when the key is present (also
// when empty), else a non-empty server of device.toml, else "".
std::string configured_server(const state::RunnerConfig& config, const std::optional<state::DeviceState>& device);

// The fingerprint of the key in device.key; none when it cannot be loaded.
std::optional<std::string> device_key_fingerprint(const state::RunnerDirs& dirs);

}  // namespace lk::daemon
