// Writer of the event records: "t" with the kind word, then the kind's keys.
#include <nlohmann/json.hpp>

#include "runner/status/event.hpp"
#include "runner/status/json_fields.hpp"

namespace lk::status {

using fields::json;
using fields::put_if;
using fields::put_or_null;

namespace {

// Gives the kind word for each alternative of Event. std::visit needs an overload for every
// alternative, so a new kind does not compile until it is added both here and in KeysOf. The views
// point at string literals and stay valid after the event is gone.
struct TagOf {
  std::string_view operator()(const StateEvent&) const { return "state"; }
  std::string_view operator()(const ProgressEvent&) const { return "progress"; }
  std::string_view operator()(const DetectedEvent&) const { return "detected"; }
  std::string_view operator()(const DoneEvent&) const { return "done"; }
  std::string_view operator()(const DuplicateEvent&) const { return "duplicate"; }
  std::string_view operator()(const FailedEvent&) const { return "failed"; }
  std::string_view operator()(const ProblemEvent&) const { return "problem"; }
  std::string_view operator()(const ProblemClearedEvent&) const { return "problem"; }
  std::string_view operator()(const PairingEvent&) const { return "pairing"; }
  std::string_view operator()(const PairedEvent&) const { return "paired"; }
  std::string_view operator()(const RevokedEvent&) const { return "revoked"; }
  std::string_view operator()(const PendingJoinsEvent&) const { return "pending_joins"; }
  std::string_view operator()(const UpdateEvent&) const { return "update"; }
  std::string_view operator()(const ShareEvent&) const { return "share"; }
  std::string_view operator()(const ArdourFolderEvent&) const { return "ardour_folder"; }
  std::string_view operator()(const SetupEvent&) const { return "setup"; }
  std::string_view operator()(const SessionEvent&) const { return "session"; }
  std::string_view operator()(const LinkEvent&) const { return "link"; }
  std::string_view operator()(const SoundEvent&) const { return "sound"; }
  std::string_view operator()(const TakeKeyEvent&) const { return "take_key"; }
  std::string_view operator()(const BitwigEvent&) const { return "bitwig"; }
};

// Adds the kind's own keys to `o`, which already holds "t".
struct KeysOf {
  // A reference to the caller's object, which must outlive the visit; the const operators can
  // still write through it.
  json& o;

  // The word is copied into a string, so the JSON value owns its text.
  void operator()(const StateEvent& e) const { o["state"] = std::string(state_word(e.state)); }
  void operator()(const ProgressEvent& e) const {
    o["file"] = e.file;
    o["phase"] = std::string(phase_word(e.phase));
    o["chunk"] = e.chunk;
    o["chunks"] = e.chunks;
    o["bytes_sent"] = e.bytes_sent;
    // Rate and remaining time go through put_or_null, unlike the optional track count of
    // DetectedEvent, which goes through put_if: a progress record keeps both keys even while they
    // are unknown.
    put_or_null(o, "rate_bps", e.rate_bps);
    put_or_null(o, "eta_s", e.eta_s);
  }
  void operator()(const DetectedEvent& e) const {
    o["file"] = e.file;
    o["size"] = e.size;
    put_if(o, "tracks", e.tracks);
  }
  void operator()(const DoneEvent& e) const {
    o["file"] = e.file;
    put_if(o, "tracks", e.tracks);
    // The session id keeps its key when there is none, so a client reads null there, while the
    // optional keys around it go through put_if.
    put_or_null(o, "session_id", e.session_id);
    put_if(o, "songs", e.songs);
    put_if(o, "title", e.title);
    put_if(o, "practice_url", e.practice_url);
    put_if(o, "program", e.program);
    put_if(o, "count", e.count);
    put_if(o, "message", e.message);
  }
  void operator()(const DuplicateEvent& e) const {
    o["file"] = e.file;
    put_or_null(o, "session_id", e.session_id);
    put_if(o, "message", e.message);
  }
  void operator()(const FailedEvent& e) const {
    o["file"] = e.file;
    o["message"] = e.message;
  }
  // update merges the record's keys into the top level and overwrites equal ones, so a record with
  // its own "t" would replace the kind word. The record must be a JSON object, or update throws.
  void operator()(const ProblemEvent& e) const { o.update(serialize_problem(e.problem)); }
  // The whole event is {"t":"problem","clear":true}; the extra key is what tells it from a problem
  // being set.
  void operator()(const ProblemClearedEvent&) const { o["clear"] = true; }
  void operator()(const PairingEvent& e) const { o.update(serialize_pairing(e.pairing)); }
  void operator()(const PairedEvent& e) const { o["band_name"] = e.band_name; }
  // The kind word says it all: the event is just {"t":"revoked"}.
  void operator()(const RevokedEvent&) const {}
  // Written for zero too, which tells clients that no joins are pending.
  void operator()(const PendingJoinsEvent& e) const { o["count"] = e.count; }
  void operator()(const UpdateEvent& e) const { o.update(serialize_update(e.update)); }
  void operator()(const ShareEvent& e) const {
    // The share record is merged flat like the pairing one, not nested; without a link the event
    // is just {"t":"share"}.
    if (e.share) o.update(serialize_share(*e.share));
  }
  void operator()(const ArdourFolderEvent& e) const { put_if(o, "folder", e.folder); }
  void operator()(const SetupEvent& e) const { put_or_null(o, "chosen", e.chosen); }
  void operator()(const SessionEvent& e) const {
    // Nested under its own key, so the record's keys cannot clash with "t". A session that went
    // away gives {"t":"session"}, and the optional must be tested before it is dereferenced. The
    // four kinds below work the same way.
    if (e.session) o["session"] = serialize_session_note(*e.session);
  }
  void operator()(const LinkEvent& e) const {
    if (e.link) o["link"] = serialize_link_info(*e.link);
  }
  void operator()(const SoundEvent& e) const {
    if (e.sound) o["sound"] = serialize_sound_info(*e.sound);
  }
  void operator()(const TakeKeyEvent& e) const {
    if (e.take_key) o["take_key"] = serialize_take_key(*e.take_key);
  }
  void operator()(const BitwigEvent& e) const {
    if (e.bitwig) o["bitwig"] = serialize_bitwig_info(*e.bitwig);
  }
};

}  // namespace

std::string_view event_tag(const Event& e) { return std::visit(TagOf{}, e); }

json serialize_event(const Event& e) {
  // nlohmann::json keeps object keys sorted by name, so the order of the assignments in KeysOf
  // does not show in the output.
  json o = json::object();
  o["t"] = std::string(event_tag(e));
  // Runs after "t" is set, and adds the kind's keys to the same object in place.
  std::visit(KeysOf{o}, e);
  return o;
}

}  // namespace lk::status
