// The native-session step of a run of the main loop: building the detector at the start of the
// run and running its pass on every settle tick, queueing what it chooses.
//
// The detector exists only when native sessions are on and the home folder is known. Its start
// of watching is the "sessions-since-ns" mark (stored on the first start; the current time
// stands in when the mark cannot be read or written). On each settle tick that is not held
// back by a required update, the pass runs with the `InFlightSet`'s emptiness as busy, and each
// chosen session enters the set as "session:" + its path before it is sent on the queue (a
// closed queue drops it).
//
// Thread-safety: used from the main loop's task only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/async/mpsc.hpp"
#include "runner/daemon/native_detector.hpp"
#include "runner/state/state.hpp"
#include "runner/upload/upload_job.hpp"

namespace lk::daemon {

inline constexpr const char* kSessionsSinceMark = "sessions-since-ns";

std::optional<NativeSessionDetector> build_native_detector(const std::filesystem::path& home,
                                                           const NativeTimings& timings, const state::StateDb& db,
                                                           status::StatusHub& hub, std::int64_t now_unix_ns);

struct NativeStepInputs {
  Instant now{};
  std::int64_t now_unix = 0;
  const std::vector<std::filesystem::path>* watched = nullptr;
  state::StateDb db;
  status::StatusHub* hub = nullptr;
  std::shared_ptr<upload::InFlightSet> in_flight;
  async::MpscSender<upload::UploadJob>* queue = nullptr;
  std::int64_t wait_age = 300;
  std::int64_t onhold_age = 1800;
  ReportStarter start_report;
};

// Runs one pass and queues its sessions; returns how many were queued.
std::size_t run_native_step(NativeSessionDetector& detector, const NativeStepInputs& in);

}  // namespace lk::daemon
