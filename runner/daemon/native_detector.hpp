// The native-session detector: one pass at the end of every settle pass turns saved Ardour and
// Reaper sessions into upload jobs without sending a computer's whole back catalogue unasked.
//
// A pass rediscovers session files at most once per `rediscover` (a cleared `last_discovery`
// forces it), lets the scan classify them, applies its outcomes (rows "session:<path>" and
// "sessionfp:<fingerprint>"; a skip request marks exactly the session whose "found" note the
// snapshot shows, by its key), applies the user's older_send/older_skip answers, starts the
// known-sessions report when fingerprints wait for the server, takes the first-run decision
// ("firstrun:done" ends it), publishes the snapshot's session note, and returns the sessions to
// send now in the order chosen. On a first run nothing is sent before the server has answered
// for every fingerprint: exactly one recent session the server lacks is sent, otherwise the user
// is asked. A session held on the first run that is put to the user once the first run is
// over is not sent when the scan offers it again unchanged: it waits for the answer (a new
// version of it is sent). Database writes ignore their results; a failed query counts as no
// rows.
//
// Log lines under "larkspire::native" (INFO): the outcome lines and "ready: {} ({}, the only one
// found)". A session the scan offers again unchanged (it is offered after every hold while it
// waits) is not logged again as waiting: "not sent yet" and "held until everything found is
// counted" are written once per version of the session file.
//
// Thread-safety: the detector belongs to the main loop's task; `known`, `asked`, `device_sent`
// and `report_running` are shared with the report task (and `known` with the upload worker),
// each locked only for one copy, insert or read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/async/watch.hpp"
#include "runner/daemon/native_discovery.hpp"
#include "runner/daemon/native_scan.hpp"
#include "runner/daemon/other_programs.hpp"
#include "runner/state/state.hpp"
#include "runner/upload/upload_job.hpp"
#include "runner/upload/upload_worker.hpp"

namespace lk::status {
class StatusHub;
}

namespace lk::daemon {

struct DeviceSent {
  std::mutex mu;
  std::optional<bool> value;
};

// The holders shared with the known-sessions report task.
struct ReportHolders {
  std::shared_ptr<upload::KnownSessions> known;
  std::shared_ptr<upload::KnownSessions> asked;
  std::shared_ptr<DeviceSent> device_sent;
  std::shared_ptr<std::atomic<bool>> running;
};

inline constexpr std::size_t kMaxReportFingerprints = 400;
inline constexpr auto kReportSpacing = std::chrono::seconds(2);

// Starts the report task on the runtime and leaves it to run; the task clears `running` on
// every way out. False when it could not be started.
using ReportStarter = std::function<bool(std::vector<std::string> fingerprints, ReportHolders holders)>;

struct NativeTimings {
  std::chrono::nanoseconds settle = std::chrono::seconds(30);
  std::chrono::nanoseconds hold = std::chrono::seconds(10);
  std::chrono::nanoseconds rediscover = std::chrono::seconds(20);
};

struct NativeSessionDetector {
  std::filesystem::path home;
  NativeTimings timings;
  std::vector<SessionCandidate> candidates;
  std::vector<OtherProject> other_projects;
  std::optional<Instant> last_discovery;
  ScanState scan_state;
  std::uint64_t since_ns = 0;
  ReportHolders shared;
  std::set<std::string> fingerprints_to_ask;
  std::optional<Instant> next_report_at;
  std::optional<async::WatchReceiver<std::uint64_t>> skip_rx;
  std::map<std::string, FoundSession> awaiting_answer;
  std::set<std::string> held_first_run;
  bool first_run_done = false;
  bool ask_first_run = false;
  std::optional<Instant> waiting_since;
  std::uint64_t last_activity_ns = 0;
  std::optional<status::SessionNote> pending_note;
  // Per session key, the version (size, saved_ns) last logged as not sent because the server
  // does not take sessions: the line is written once per version, not on every offer.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> told_not_taken;
};

NativeSessionDetector new_native_sessions(const std::filesystem::path& home, std::uint64_t since_ns,
                                          const NativeTimings& timings, const state::StateDb& db,
                                          status::StatusHub& hub, std::int64_t now_unix);

struct NativePassInputs {
  Instant now{};
  std::int64_t now_unix = 0;
  const std::vector<std::filesystem::path>* watched = nullptr;  // the run's watched folders; none: no folders
  state::StateDb db;
  status::StatusHub* hub = nullptr;
  std::shared_ptr<upload::InFlightSet> in_flight;
  bool busy = false;
  std::int64_t wait_age = 300;
  std::int64_t onhold_age = 1800;
  ReportStarter start_report;
  SessionReader reader;  // empty: read_session_file
};

std::vector<FoundSession> run_native_sessions(NativeSessionDetector& d, const NativePassInputs& in);

void mark_first_run(NativeSessionDetector& d, const state::StateDb& db);

}  // namespace lk::daemon
