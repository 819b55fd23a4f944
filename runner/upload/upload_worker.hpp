// The upload worker: the one task that sends recordings, fed by the main loop's queue.
//
// Jobs are handled strictly one after another, in queue order. A stems song or a native
// session is first packed on the blocking pool into the data folder ("stems-tmp",
// "session-tmp"; the pack is not raced against the stop), then every job becomes an
// `UploadItem` that `upload_queued_item` sends (after any pause) and maps to its row and the
// hub. The worker then logs the result under "larkspire::daemon" (each line starting with
// the item's display name), turns a temporary failure into a problem with a retry time, and
// on a refused device (HTTP 403) marks `device.toml` revoked, stores exit code 3, shows the
// revocation, waits 300 ms and raises the stop. The pack file is removed after each job and
// the job's key leaves the `InFlightSet`.
//
// The worker ends when the queue is closed and empty, when it finds the stop raised after
// receiving a job, when a pause wait or an upload reports the stop, or after a revocation;
// in all but the first the current job's key stays in flight and its row as it was.
//
// Thread-safety: one worker task per run of the main loop; the shared objects are the
// service's (hub, database, in-flight set, stop signal, exit-code cell).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "common/async/mpsc.hpp"
#include "common/async/stop.hpp"
#include "runner/upload/retries.hpp"
#include "runner/upload/upload_item.hpp"
#include "runner/upload/upload_job.hpp"
#include "runner/upload/upload_outcome.hpp"

namespace lk::upload {

// The exit code the worker leaves in the exit-code cell when the server refuses the device.
inline constexpr std::uint32_t kExitDeviceRefused = 3;

// Fingerprints of native sessions already sent, shared with the session detector.
struct KnownSessions {
  std::mutex mu;
  std::set<std::string> fingerprints;
};

// Records the pseudo row "sessionfp:<fingerprint>" as done (database errors dropped) and adds
// the fingerprint to the set.
void mark_session_fingerprint(const state::StateDb& db, KnownSessions& known, const std::string& fingerprint);

struct UploadWorkerInputs {
  UploadWorkerInputs(async::MpscReceiver<UploadJob> q, const async::StopSignal& stop_signal)
      : queue(std::move(q)), stop(stop_signal.receiver), stop_sender(stop_signal.sender) {}

  async::MpscReceiver<UploadJob> queue;
  async::StopReceiver stop;
  std::shared_ptr<async::StopSender> stop_sender;
  RequestSender send;
  state::StateDb db;
  std::shared_ptr<status::StatusHub> hub;
  async::ExitCodeCell exit_code;
  std::shared_ptr<InFlightSet> in_flight;
  std::shared_ptr<KnownSessions> known_sessions;  // may be null
  UploadPolicy policy;
  std::uint64_t waiting_retry_secs = 300;
  std::optional<std::uint64_t> bandwidth_kbps;
  std::optional<std::filesystem::path> after_upload;
  std::filesystem::path data_dir;
  std::filesystem::path device_state_path;
  // Once true, queued jobs not yet started are dropped (their rows left as they are, so a
  // later run finds them due again); the job under way finishes. May be null.
  std::shared_ptr<std::atomic<bool>> drop_queued;
  // Injected time and randomness (empty: the system's), copied into every job's context.
  async::Clock* clock = &async::system_clock();
  std::function<std::int64_t()> unix_seconds;
  std::function<std::uint64_t(std::uint64_t)> jitter;
};

asio::awaitable<void> run_upload_worker(UploadWorkerInputs in);

// Waits while paused, uploads, and maps the result to the item's row and the hub; returns the
// result unchanged.
asio::awaitable<UploadResult<UploadOutcome>> upload_queued_item(const UploadContext& ctx, const UploadItem& item);

}  // namespace lk::upload
