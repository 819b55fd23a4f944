// What the service reads from the world besides its settings: clocks, the HTTP client's
// options, and the seams that later parts of the service fill in.
//
// `run_service` takes one `ServiceEnv`; a default-built one is the system's (monotonic clock,
// system time, the system's trust store) with every seam at its default. Tests pass a
// `ManualClock`, a wall clock of their own and a test certificate authority, and put
// stand-ins into the seams.
//
// Seams (tests put their own in; an empty one takes the default):
// - `settler`: builds each run's settling of recordings (settle.hpp); default
//   `settle_recordings`.
// - `ardour_folder`: edits Ardour's session-folder option (ardour_folder.hpp); default the
//   real edit of the newest Ardour's config in the home folder.
// - `window_check`: compares the window program with the server's newest release; default
//   `inspect_window_program` with the 15 s process probe (update_wiring.hpp).
// - `setup_checklist`: builds the setup checklist the setup-check report sends; default
//   `setup::build_setup_check` (runner/setup/checklist.hpp).
// - `attach`: handed the status hub and a sender of the service-command channel once both
//   exist (before the gate), beside the pipe server's; tests and programs without a pipe
//   watch the service and forward commands through it.
//
// A plain value, read-only once `run_service` has it; the functions are called from the
// service's tasks and the blocking pool, so they must be thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async/clock.hpp"
#include "runner/api/api.hpp"
#include "runner/status/meta.hpp"
#include "runner/daemon/ardour_folder.hpp"
#include "runner/daemon/commands.hpp"
#include "runner/daemon/settle.hpp"
#include "runner/daemon/setupcheck.hpp"
#include "runner/status/version.hpp"

namespace lk::status {
class StatusHub;
}

namespace lk::daemon {

using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Blocking: the window-program check for the runner's program file and a version document.
using WindowProgramCheck = std::function<status::WindowProgramAction(const std::string& runner_path, const api::Meta&)>;

struct ServiceHandles {
  std::shared_ptr<status::StatusHub> hub;
  CommandSender commands;
};

struct ServiceEnv {
  async::Clock* clock = &async::system_clock();  // monotonic: ticks, limits, sleeps
  async::Clock* soundcheck_clock = nullptr;      // the soundcheck task's; null: `clock`
  WallClock wall_clock;                          // empty: the system time
  api::ClientOptions http;                       // every web-service client of the service
  std::optional<std::string> host_name_override;  // tests: the computer's name for pairing

  SettlerFactory settler;           // empty: settle_recordings
  ArdourFolderSetter ardour_folder;  // empty: set_ardour_session_folder
  WindowProgramCheck window_check;  // empty: inspect_window_program_now
  std::function<void(const ServiceHandles&)> attach;  // empty: only the pipe reaches the service
  SetupCheckBuilder setup_checklist;  // empty: setup::build_setup_check

  std::chrono::system_clock::time_point wall_now() const {
    return wall_clock ? wall_clock() : std::chrono::system_clock::now();
  }
  // Unix seconds of the wall clock; 0 before 1970.
  std::int64_t unix_seconds() const;
};

// The same reading as a function that owns its clock (for tasks that outlive the env).
std::function<std::int64_t()> unix_seconds_of(WallClock wall);
// The wall clock in Unix nanoseconds (0 before 1970), as a function that owns its clock.
std::function<std::int64_t()> unix_nanos_of(WallClock wall);

}  // namespace lk::daemon
