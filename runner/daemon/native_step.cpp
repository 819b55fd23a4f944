#include "runner/daemon/native_step.hpp"

#include "common/text/utf8.hpp"
#include "runner/status/status.hpp"

namespace lk::daemon {

std::optional<NativeSessionDetector> build_native_detector(const std::filesystem::path& home,
                                                           const NativeTimings& timings, const state::StateDb& db,
                                                           status::StatusHub& hub, std::int64_t now_unix_ns) {
  const std::int64_t now_ns = std::max<std::int64_t>(now_unix_ns, 0);
  auto mark = state::first_seen_mark(db, kSessionsSinceMark, now_ns);
  const std::int64_t since = mark ? *mark : now_ns;
  return new_native_sessions(home, static_cast<std::uint64_t>(std::max<std::int64_t>(since, 0)), timings, db, hub,
                             now_ns / 1'000'000'000);
}

std::size_t run_native_step(NativeSessionDetector& detector, const NativeStepInputs& in) {
  NativePassInputs pass;
  pass.now = in.now;
  pass.now_unix = in.now_unix;
  if (in.watched) pass.watched = *in.watched;
  pass.db = in.db;
  pass.hub = in.hub;
  pass.in_flight = in.in_flight;
  pass.busy = in.in_flight && in.in_flight->size() != 0;
  pass.wait_age = in.wait_age;
  pass.onhold_age = in.onhold_age;
  pass.start_report = in.start_report;
  std::size_t queued = 0;
  for (auto& found : run_native_sessions(detector, pass)) {
    upload::SessionJob job = session_job(found);
    if (in.in_flight) in.in_flight->insert(std::string(upload::kSessionKeyPrefix) + job.session_id);
    if (in.queue && in.queue->send(upload::UploadJob{std::move(job)})) ++queued;
  }
  return queued;
}

}  // namespace lk::daemon
