/*
 * Turns lines from the runner into one of three effects: a waiting caller is answered, the cached
 * snapshot is replaced, or it is patched by an event. A changed cache is then copied to the
 * window's slot and the view refreshed. Patches hold until the next full snapshot, which events
 * other than progress ask for through the return value of `handle_line`. The cache and the pending
 * table live in the caller's `LineState`, which is changed here without a lock.
 */
#include "gui/client/lines.hpp"

#include <type_traits>

#include "gui/client/message.hpp"

namespace lk::gui {

namespace {

std::optional<std::uint32_t> tracks_of(const std::optional<Current>& c) {
  return c ? c->tracks : std::nullopt;
}

// The patch rule of each event kind on the cached snapshot.
void patch(Snapshot& s, const msg::State& e) {
  s.state = e.state;
  s.paused = e.state == "paused";
}
// A missing `chunk`, `chunks` or `bytes_sent` keeps its last value, while `rate_bps` and `eta_s`
// are overwritten even by none, so old estimates don't linger. `size` and `tracks` stay as they
// were.
void patch(Snapshot& s, const msg::Progress& e) {
  if (!s.current) s.current = Current{};
  Current& c = *s.current;
  const ProgressEv& p = e.progress;
  c.file = p.file;
  c.phase = p.phase.value_or("upload");
  if (p.chunk) c.chunk = p.chunk;
  if (p.chunks) c.chunks = p.chunks;
  if (p.bytes_sent) c.bytes_sent = p.bytes_sent;
  c.rate_bps = p.rate_bps;
  c.eta_s = p.eta_s;
}
void patch(Snapshot& s, const msg::Detected& e) {
  // Built from scratch, so chunk and byte counts of the previous file don't carry over.
  Current c;
  c.file = e.file;
  c.size = e.size;
  c.phase = "settle";
  c.tracks = e.tracks;
  s.current = std::move(c);
}
void patch(Snapshot& s, const msg::Done& e) {
  s.current.reset();
  s.session.reset();
  Last l;
  l.file = e.file;
  l.outcome = "done";
  l.session_id = e.session_id;
  l.title = e.title;
  l.practice_url = e.practice_url;
  l.program = e.program;
  l.message = e.message;
  l.tracks = e.tracks;
  l.songs = e.songs;
  l.count = e.count;
  s.last = std::move(l);
}
// An upload that ended without a new session: the tracks of the upload under way carry over
// and the session note stays.
void end_upload(Snapshot& s, const std::string& file, const char* outcome, std::optional<std::string> session_id,
                std::optional<std::string> message) {
  Last l;
  // Read before `current` is reset, or the tracks would be lost.
  l.tracks = tracks_of(s.current);
  s.current.reset();
  l.file = file;
  l.outcome = outcome;
  l.session_id = std::move(session_id);
  l.message = std::move(message);
  s.last = std::move(l);
}
void patch(Snapshot& s, const msg::Duplicate& e) { end_upload(s, e.file, "duplicate", e.session_id, e.message); }
void patch(Snapshot& s, const msg::Failed& e) { end_upload(s, e.file, "failed", std::nullopt, e.message); }
void patch(Snapshot& s, const msg::ProblemEvent& e) {
  // A clearing event wins even if it carries a problem.
  if (e.clear) {
    s.problem.reset();
    return;
  }
  s.problem = e.problem;
}
void patch(Snapshot& s, const msg::PairingEvent& e) { s.pairing = e.pairing; }
void patch(Snapshot& s, const msg::Paired& e) {
  s.device.paired = true;
  if (e.band_name) s.device.band_name = e.band_name;
}
void patch(Snapshot& s, const msg::Revoked&) {
  s.device.revoked = true;
  s.state = "revoked";
}
void patch(Snapshot& s, const msg::SetupEvent& e) {
  // A choice without a set-up in the snapshot has nothing to change and is ignored.
  if (s.setup) s.setup->chosen = e.chosen;
}
void patch(Snapshot& s, const msg::Update& e) { s.update = e.update; }
void patch(Snapshot& s, const msg::Share& e) { s.share = e.share; }
void patch(Snapshot& s, const msg::Session& e) { s.session = e.session; }
void patch(Snapshot& s, const msg::ArdourFolder& e) { s.ardour_folder = e.folder; }
void patch(Snapshot& s, const msg::Link& e) { s.program_link = e.link; }
void patch(Snapshot& s, const msg::Sound& e) { s.sound_check = e.sound; }
void patch(Snapshot& s, const msg::TakeKeyEvent& e) { s.take_key = e.take_key; }
void patch(Snapshot& s, const msg::Bitwig& e) { s.bitwig = e.bitwig; }

// `publish_snapshot` takes its value by copy, so the cache stays here for the next patch.
void publish_copy(const LineState& state) {
  if (state.app) publish_snapshot(*state.app, state.cached);
}

// Answers at most one caller: the entry is erased before sending, so a repeated id finds nothing.
// An answer with no id or an unknown one is ignored.
void answer(LineState& state, const std::optional<std::string>& id, Reply outcome) {
  if (!id) return;
  auto it = state.pending.find(*id);
  if (it == state.pending.end()) return;
  auto slot = std::move(it->second);
  state.pending.erase(it);
  slot.send(std::move(outcome));  // a caller that gave up has closed its slot: no effect
}

}  // namespace

std::string error_sentence(std::string_view code) {
  if (code == "busy") return "The runner is busy. Try again in a moment.";
  if (code == "not_paired") return "This computer isn't paired yet.";
  if (code == "bad_request") return "The runner didn't understand that request.";
  if (code == "unknown_cmd") return "This runner is too old for that action.";
  if (code == "config_error") return "The runner couldn't save its settings.";
  if (code == "already_paired") return "This computer is already paired.";
  if (code == "nothing_to_retry") return "There's nothing waiting to be retried.";
  return "The runner refused that request.";
}

void publish_snapshot(const AppHandleCell& app, std::optional<Snapshot> value) {
  const AppHandle* h = app.get();
  if (!h) return;
  // Stored first, because the refresh reads the slot.
  if (h->snapshot) h->snapshot->store(std::move(value));
  if (h->refresh) h->refresh();
}

LineAction handle_line(std::string_view line, LineState& state) {
  auto m = read_message(line);
  // An unreadable line is skipped and the connection carries on.
  if (!m) return LineAction::None;
  return std::visit(
      [&](auto& e) -> LineAction {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, msg::Hello>) {
          return LineAction::None;
        } else if constexpr (std::is_same_v<E, msg::Ok>) {
          answer(state, e.id, Reply{});
          return LineAction::None;
        } else if constexpr (std::is_same_v<E, msg::Error>) {
          // The runner's own message is preferred; the code chooses a sentence only when that is
          // empty.
          answer(state, e.id, std::unexpected(e.message.empty() ? error_sentence(e.code) : e.message));
          return LineAction::None;
        } else if constexpr (std::is_same_v<E, msg::SnapshotLine>) {
          state.cached = std::move(e.snapshot);
          publish_copy(state);
          return LineAction::None;
        } else {
          // Without a first snapshot there is nothing to patch, so the event's content is dropped,
          // though it can still ask for one.
          if (state.cached) {
            patch(*state.cached, e);
            publish_copy(state);
          }
          return std::is_same_v<E, msg::Progress> ? LineAction::None : LineAction::AskSnapshot;
        }
      },
      *m);
}

}  // namespace lk::gui
