/*
 * Turns detector results into the one note to show. A note from the scan or the pending one ends
 * the search; only without either does choose_session_note build a question, whose items get their
 * lengths from recording_seconds. No state is kept between calls.
 */
#include "runner/daemon/session_note.hpp"

#include <cmath>
#include <limits>

#include "runner/daemon/other_programs.hpp"
#include "runner/pack/session_pack.hpp"

namespace lk::daemon {

std::optional<std::uint64_t> recording_seconds(const upload::SessionFile& session) {
  if (session.recordings.empty()) return std::nullopt;
  if (!upload::older_recordings(session).empty()) return std::nullopt;
  // NaN times are skipped. Without a usable start, lo stays at the largest double, so finite ends
  // give none.
  double lo = std::numeric_limits<double>::max();
  double hi = 0.0;
  for (const auto& r : session.recordings) {
    if (!std::isnan(r.start)) lo = std::min(lo, r.start);
    if (!std::isnan(r.end)) hi = std::max(hi, r.end);
  }
  if (!(hi > lo)) return std::nullopt;
  // Starts 2.0 and 5.0 with ends 4.5 and 9.6 give 7.6, so 8; a span of 0.3 gives 0, not none.
  const double span = std::round(hi - lo);
  // Casting a double of 2^64 or more is undefined, so such spans, infinity included, saturate.
  if (!(span < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(span);
}

std::vector<status::OlderItem> summarize_native_sessions(const std::map<std::string, FoundSession>& awaiting) {
  std::vector<status::OlderItem> items;
  for (const auto& [key, found] : awaiting) {
    status::OlderItem item;
    item.key = found.id;
    item.program = std::string(native_program_name(found.program));
    // An unparsed session is still listed, with an empty name and no seconds.
    item.name = found.parsed ? found.parsed->name : std::string();
    item.saved_at = static_cast<std::int64_t>(found.saved_secs);
    if (found.parsed) item.seconds = recording_seconds(*found.parsed);
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<status::SessionNote> choose_session_note(const NoteInputs& in) {
  std::optional<status::SessionNote> note;
  if (in.scan_note && (in.scan_note->state != "found" || !in.pending_note)) note = in.scan_note;
  else note = in.pending_note;
  if (!note) {
    // With both flags false, waiting sessions do not block the search below.
    if (in.awaiting && !in.awaiting->empty() && (in.ask_first_run || in.first_run_done)) {
      status::SessionNote q;
      q.state = in.ask_first_run ? "firstrun" : "older";
      q.items = summarize_native_sessions(*in.awaiting);
      note = std::move(q);
    } else if (in.other_projects) {
      // The first match wins, so the list must come newest first.
      for (const auto& p : *in.other_projects) {
        if (p.saved_ns >= in.since_ns && p.saved_ns > in.last_activity_ns) {
          status::SessionNote n;
          n.program = p.program;
          n.name = p.name;
          n.state = "unsupported";
          n.message = dawproject_hint(p.program);
          note = std::move(n);
          break;
        }
      }
    }
  }
  // Tested after the choice: a scan note hidden here does not give way to a waiting question.
  if (note && in.busy && note->state != "firstrun" && note->state != "older") return std::nullopt;
  return note;
}

}  // namespace lk::daemon
