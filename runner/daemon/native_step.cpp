/*
 * Builds the detector for a run, then on each pass fills in the step's own inputs, runs the
 * detector and turns each session it returns into a queued upload job.
 */
#include "runner/daemon/native_step.hpp"

#include <algorithm>

#include "runner/status/status.hpp"

namespace lk::daemon {

std::shared_ptr<NativeSessionStep> build_native_step(const std::filesystem::path& home, const NativeTimings& timings,
                                                     const state::StateDb& db, status::StatusHub& hub,
                                                     std::int64_t now_unix_ns, ReportStarter start_report) {
  const std::int64_t now_ns = std::max<std::int64_t>(now_unix_ns, 0);
  auto mark = state::first_seen_mark(db, kSessionsSinceMark, now_ns);
  // Clamped because a negative mark would wrap to a huge time in the unsigned conversion below.
  const std::int64_t since = mark ? std::max<std::int64_t>(*mark, 0) : now_ns;
  return std::make_shared<NativeSessionStep>(NativeSessionStep{
      new_native_sessions(home, static_cast<std::uint64_t>(since), timings, db, hub, now_ns / 1'000'000'000),
      std::move(start_report)});
}

std::size_t run_native_step(NativeSessionStep& step, NativePassInputs pass,
                            async::MpscSender<upload::UploadJob>& queue) {
  // `pass` is a copy, so the caller's inputs stay as they were; without an in-flight set the pass
  // is not busy.
  pass.busy = pass.in_flight && pass.in_flight->size() != 0;
  pass.start_report = step.start_report;
  std::size_t queued = 0;
  for (auto& found : run_native_sessions(step.detector, pass)) {
    upload::SessionJob job = session_job(found);
    // Entered before the send, so whoever takes the job already finds its key in the set.
    if (pass.in_flight) pass.in_flight->insert(upload::session_in_flight_key(found.path));
    if (queue.send(upload::UploadJob{std::move(job)})) ++queued;
  }
  return queued;
}

}  // namespace lk::daemon
