// The native-session step of a run of the main loop: the detector built at the start of the run
// and its pass, which the settle pass runs after files and songs, queueing what it chooses.
//
// The detector exists only when native sessions are on and the home folder is known. Its start
// of watching is the "sessions-since-ns" mark (stored on the first start; the current time
// stands in when the mark cannot be read or written). A pass runs with the `InFlightSet`'s
// non-emptiness as busy (read once, before the pass), and each chosen session enters the set as
// "session:" + its path before it is sent on the queue (a closed queue drops it; the key stays).
//
// Thread-safety: used from the main loop's task only; the report task it starts shares only the
// detector's holders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/async/mpsc.hpp"
#include "runner/daemon/native_detector.hpp"
#include "runner/state/state.hpp"
#include "runner/upload/upload_job.hpp"

namespace lk::daemon {

inline constexpr const char* kSessionsSinceMark = "sessions-since-ns";

// The detector of one run and how its passes start the known-sessions report.
struct NativeSessionStep {
  NativeSessionDetector detector;
  ReportStarter start_report;
};

std::shared_ptr<NativeSessionStep> build_native_step(const std::filesystem::path& home, const NativeTimings& timings,
                                                     const state::StateDb& db, status::StatusHub& hub,
                                                     std::int64_t now_unix_ns, ReportStarter start_report);

// Runs one pass over `pass` with the step's own part put in (busy: the in-flight set's
// non-emptiness, read once before the pass; the step's report starter) and queues its sessions
// on `queue` in the detector's order; returns how many were queued.
std::size_t run_native_step(NativeSessionStep& step, NativePassInputs pass,
                            async::MpscSender<upload::UploadJob>& queue);

}  // namespace lk::daemon
