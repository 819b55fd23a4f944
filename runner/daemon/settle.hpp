// The settle seam: how the main loop hands candidate recordings to the settling of files and
// songs, which turns settled ones into upload jobs.
//
// One `Settler` lives for one run of the main loop, built by a `SettlerFactory` from the
// run's `SettleInputs` right before the loop starts selecting (building it is the place for
// the run's exclusions and the marks of its stems folders). The loop calls it from its own
// task only, one call at a time, never concurrently:
// - `path_reported`: the watcher reported a path (the loop's watcher branch);
// - `rescan`: list every watched folder again (once at the start of the run, on a rescan
//   request and on every rescan tick);
// - `rediscover_sessions`: a rescan request: the native-session detector looks for session
//   folders again at its next pass;
// - `retry_now`: the next pass ignores the waiting age of rows (the retry-now branch);
// - `settle_pass`: the settle tick; nothing else of the loop runs while it does.
// A job is queued only after its key was inserted into the `InFlightSet`.
//
// The service's default factory, `settle_recordings`, puts the run's `SettleState`
// (settling.hpp) behind the seam; tests put stand-ins there.
//
// Thread-safety: the settler belongs to the loop's task; what it shares (hub, database,
// in-flight set, queue) is thread-safe on its own, and `refresh_meta` only starts a task.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "common/async/mpsc.hpp"
#include "runner/state/config.hpp"
#include "runner/state/state.hpp"
#include "runner/upload/upload_job.hpp"

namespace lk::status {
class StatusHub;
}

namespace lk::daemon {

struct ServiceTimings;
struct NativeSessionStep;  // native_step.hpp

// Everything one run's settling works with, handed over whole: the main loop fills it, the
// factory passes it on unchanged, and the settle state keeps it for the run.
struct SettleInputs {
  std::vector<std::filesystem::path> watched;  // paths of runner.toml's list, "~" expanded, file order
  state::RunnerConfig config;                  // as read at the start of the run (its list names the stems folders)
  std::optional<std::filesystem::path> move_folder;  // the "move:" after-upload folder
  state::StateDb db;
  std::shared_ptr<status::StatusHub> hub;
  std::shared_ptr<upload::InFlightSet> in_flight;
  async::MpscSender<upload::UploadJob> queue;
  const ServiceTimings* timings = nullptr;  // outlives the run; none: the defaults
  async::Clock* clock = &async::system_clock();  // the service's monotonic clock; none: the system's
  std::function<std::int64_t()> unix_seconds;  // the wall clock in Unix seconds (due tests); empty: the system time
  std::function<std::int64_t()> unix_nanos;    // the same in nanoseconds (first-watch marks); empty: the system time
  // Starts the one-shot refresh of the server's version document as a task of its own; its
  // handle is dropped. Empty: nothing.
  std::function<void()> refresh_meta;
  // The run's native-session detector; none when native sessions are off or home is unknown.
  std::shared_ptr<NativeSessionStep> native;
  // The run's stop as the export check asks it, on the blocking pool, before each block it
  // reads: true ends the check there, and the export is checked again at the next pass.
  // Empty: the check always runs to its end.
  std::function<bool()> stopping;
};

class Settler {
 public:
  virtual ~Settler() = default;
  virtual void path_reported(const std::filesystem::path& path) = 0;
  virtual void rescan() = 0;
  virtual void rediscover_sessions() {}
  virtual void retry_now() = 0;
  virtual asio::awaitable<void> settle_pass() = 0;
};

using SettlerFactory = std::function<std::unique_ptr<Settler>(SettleInputs)>;

// The settling of recordings: the run's `SettleState` behind the seam.
std::unique_ptr<Settler> settle_recordings(SettleInputs inputs);

}  // namespace lk::daemon
