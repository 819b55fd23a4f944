// Which session record the snapshot shows at the end of a detector pass, and the items of a
// question about sessions awaiting the user's answer.
//
// The scan's note wins, except that the detector's pending "problem" note replaces a "found"
// note (and stands alone when the scan has none). Without either: the "firstrun" or "older"
// question while sessions await an answer (on a first run only once the detector asks), else
// the newest other program's project saved after native watching began and after the last
// upload activity ("unsupported"). While busy only a question is shown.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runner/daemon/native_records.hpp"
#include "runner/daemon/other_programs.hpp"
#include "runner/status/records.hpp"

namespace lk::daemon {

struct NoteInputs {
  std::optional<status::SessionNote> scan_note;
  std::optional<status::SessionNote> pending_note;
  const std::map<std::string, FoundSession>* awaiting = nullptr;
  bool ask_first_run = false;
  bool first_run_done = false;
  const std::vector<OtherProject>* other_projects = nullptr;
  std::uint64_t since_ns = 0;
  std::uint64_t last_activity_ns = 0;
  bool busy = false;
};

std::optional<status::SessionNote> choose_session_note(const NoteInputs& in);
std::vector<status::OlderItem> summarize_native_sessions(const std::map<std::string, FoundSession>& awaiting);

// The whole seconds from the earliest start to the latest end of the session's recordings;
// none without recordings, with one the pack leaves out, or when the span is empty.
std::optional<std::uint64_t> recording_seconds(const upload::SessionFile& session);

}  // namespace lk::daemon
