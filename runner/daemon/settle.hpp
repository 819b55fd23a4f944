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
// - `retry_now`: the next pass ignores the waiting age of rows (the retry-now branch);
// - `settle_pass`: the settle tick; nothing else of the loop runs while it does.
// A job is queued only after its key was inserted into the `InFlightSet`.
//
// Until the settling of recordings exists, the service's default factory builds a settler
// that does nothing (`no_settling`): the watcher's paths reach the loop and stop there.
//
// Thread-safety: the settler belongs to the loop's task; what it shares (hub, database,
// in-flight set, queue, client) is thread-safe on its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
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
class ServiceClient;

struct SettleInputs {
  std::vector<std::filesystem::path> watched;  // paths of runner.toml's list, "~" expanded, file order
  state::RunnerConfig config;                  // as read at the start of the run
  std::optional<std::filesystem::path> move_folder;  // the "move:" after-upload folder
  state::StateDb db;
  std::shared_ptr<status::StatusHub> hub;
  std::shared_ptr<upload::InFlightSet> in_flight;
  async::MpscSender<upload::UploadJob> queue;
  std::shared_ptr<ServiceClient> client;  // for the one-shot version refresh
  const ServiceTimings* timings = nullptr;  // outlives the run
  async::Clock* clock = nullptr;            // the service's monotonic clock
  asio::any_io_executor executor;           // where one-shot tasks are spawned
};

class Settler {
 public:
  virtual ~Settler() = default;
  virtual void path_reported(const std::filesystem::path& path) = 0;
  virtual void rescan() = 0;
  virtual void retry_now() = 0;
  virtual asio::awaitable<void> settle_pass() = 0;
};

using SettlerFactory = std::function<std::unique_ptr<Settler>(SettleInputs)>;

// A settler that ignores everything.
std::unique_ptr<Settler> no_settling(SettleInputs inputs);

}  // namespace lk::daemon
