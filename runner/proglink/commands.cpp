/*
 * Sends a command over the link and turns the JSON reply into a typed value. A request goes
 * through link_request, whose failures come back unchanged, then through a decoder that opens the
 * value as a named record, reads its members by type and reports a mismatch as a protocol error.
 * The armed count and the take toggle skip that path and are read leniently, with 0 or false in
 * place of an error. No state is kept here between calls; what lasts is in the connection the
 * caller passes in.
 */
#include "runner/proglink/commands.hpp"

#include <nlohmann/json.hpp>

namespace lk::proglink {
namespace {

using json::Record;
using json::Value;

// Turns the decoder's error into the link's.
template <class T>
LinkResult<T> decoded(Result<T> r) {
  // Only the decoder's text survives the change of error type; it names the member or record that
  // did not fit.
  if (!r) return link_fail(LinkError::protocol(r.error().to_string()));
  return std::move(*r);
}

// A field that is not there gives an empty vector, but a value of another kind than an array is an
// error. Reading stops at the first bad row and returns that row's error, so a caller does not get
// a partly filled list.
template <class T, class F>
Result<std::vector<T>> rows(const Record& r, std::string_view field, F row) {
  std::vector<T> out;
  const Value* v = r.get(field);
  if (!v) return out;
  if (v->kind != Value::Kind::Array)
    return fail(Error("invalid type: expected a sequence for `" + std::string(field) + "`"));
  for (const Value& item : v->items) {
    auto t = row(item);
    if (!t) return fail(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

Result<Track> track_row(const Value& v) {
  // The names are also the order in which an array row is read, so they must keep the order of the
  // struct: [4,"Bass",false] gives i 4, name Bass and no audio input.
  LK_TRY(r, Record::open(v, "struct Track", {"i", "name", "audioInput"}));
  Track t;
  // The index has no default, because a row without one would otherwise pass for the track at
  // index 0.
  LK_TRY(i, r.required_u32("i"));
  LK_TRY(name, r.text("name"));
  LK_TRY(audio, r.boolean("audioInput"));
  t.i = i;
  t.name = std::move(name);
  t.audio_input = audio;
  return t;
}

Result<MeterTrack> meter_row(const Value& v) {
  // A row of just {"i":2} is complete: peak and rms read as 0 and armed as false.
  LK_TRY(r, Record::open(v, "struct MeterTrack", {"i", "peak", "rms", "armed"}));
  MeterTrack t;
  LK_TRY(i, r.required_u32("i"));
  LK_TRY(peak, r.u32("peak"));
  LK_TRY(rms, r.u32("rms"));
  LK_TRY(armed, r.boolean("armed"));
  t.i = i;
  t.peak = peak;
  t.rms = rms;
  t.armed = armed;
  return t;
}

Result<InputTrack> input_row(const Value& v) {
  LK_TRY(r, Record::open(v, "struct InputTrack", {"i", "name", "type", "audioInput", "armed"}));
  InputTrack t;
  LK_TRY(i, r.required_u32("i"));
  LK_TRY(name, r.text("name"));
  LK_TRY(type, r.text("type"));
  LK_TRY(audio, r.boolean("audioInput"));
  LK_TRY(armed, r.boolean("armed"));
  t.i = i;
  t.name = std::move(name);
  t.type = std::move(type);
  t.audio_input = audio;
  t.armed = armed;
  return t;
}

Result<Status> status_of(const Value& v) {
  // A value that is no record at all, such as a bare 7, fails here, and the message then carries
  // the name struct Status.
  LK_TRY(r, Record::open(v, "struct Status",
                         {"project", "modified", "managed", "takes", "playing", "recording", "take_active",
                          "next_start"}));
  Status s;
  LK_TRY(project, r.text("project"));
  LK_TRY(modified, r.boolean("modified"));
  LK_TRY(managed, r.boolean("managed"));
  LK_TRY(takes, r.u32("takes"));
  LK_TRY(playing, r.boolean("playing"));
  LK_TRY(recording, r.boolean("recording"));
  LK_TRY(take_active, r.boolean("take_active"));
  s.project = std::move(project);
  s.modified = modified;
  s.managed = managed;
  s.takes = takes;
  s.playing = playing;
  s.recording = recording;
  s.take_active = take_active;
  // Any JSON number reads as a double; null or absence is none.
  if (const Value* n = r.opt_value("next_start")) {
    // The parser keeps three kinds of number, so 12, -4 and 12.5 each take another branch and end
    // as 12.0, -4.0 and 12.5. A quoted "12" is not converted and fails the whole status.
    switch (n->kind) {
      case Value::Kind::Unsigned: s.next_start = static_cast<double>(n->unsigned_number); break;
      case Value::Kind::Negative: s.next_start = static_cast<double>(n->negative_number); break;
      case Value::Kind::Float: s.next_start = n->float_number; break;
      default: return fail(Error("invalid type: expected a number for `next_start`"));
    }
  }
  return s;
}

Result<Listing> listing_of(const Value& v) {
  LK_TRY(r, Record::open(v, "struct Listing", {"project", "managed", "tracks"}));
  LK_TRY(project, r.text("project"));
  LK_TRY(managed, r.boolean("managed"));
  LK_TRY(tracks, rows<Track>(r, "tracks", track_row));
  return Listing{std::move(project), managed, std::move(tracks)};
}

Result<NewProject> new_project_of(const Value& v) {
  LK_TRY(r, Record::open(v, "struct NewProject", {"project", "managed"}));
  LK_TRY(project, r.text("project"));
  LK_TRY(managed, r.boolean("managed"));
  return NewProject{std::move(project), managed};
}

// A reply without a project decodes to an empty name; command_session_end then uses the name from
// the last status.
Result<Ended> ended_of(const Value& v) {
  LK_TRY(r, Record::open(v, "struct Ended", {"saved", "project"}));
  LK_TRY(saved, r.boolean("saved"));
  LK_TRY(project, r.text("project"));
  return Ended{saved, std::move(project)};
}

Result<Meters> meters_of(const Value& v) {
  LK_TRY(r, Record::open(v, "struct Meters", {"engine", "tracks"}));
  LK_TRY(engine, r.boolean("engine"));
  LK_TRY(tracks, rows<MeterTrack>(r, "tracks", meter_row));
  return Meters{engine, std::move(tracks)};
}

Result<Inputs> inputs_of(const Value& v) {
  LK_TRY(r, Record::open(v, "struct Inputs", {"engine", "tracks"}));
  LK_TRY(engine, r.boolean("engine"));
  LK_TRY(tracks, rows<InputTrack>(r, "tracks", input_row));
  return Inputs{engine, std::move(tracks)};
}

// A non-negative JSON integer that fits 32 bits, else 0.
std::uint32_t count_member(const Value& v, std::string_view name) {
  const Value* m = v.kind == Value::Kind::Object ? v.find(name) : nullptr;
  // Negative, fractional and quoted numbers have other kinds, and 4294967296 is over the bound, so
  // the cast below cannot wrap.
  if (!m || m->kind != Value::Kind::Unsigned || m->unsigned_number > 0xFFFFFFFFull) return 0;
  return static_cast<std::uint32_t>(m->unsigned_number);
}

// A failed request returns before decode runs, so a refusal keeps the link's own error and only a
// reply that arrived can fail to decode.
template <class T>
LinkResult<T> typed(LinkConnection& c, std::uint8_t command, std::chrono::milliseconds limit,
                    LinkResult<T> (*decode)(const Value&)) {
  auto reply = link_request(c, command, nullptr, limit);
  if (!reply) return link_fail(std::move(reply.error()));
  return decode(*reply);
}

// The reply's members are dropped, since success of link_request is the whole answer for these
// commands.
LinkResult<> ok_only(LinkConnection& c, std::uint8_t command, const nlohmann::json* args,
                     std::chrono::milliseconds limit) {
  auto reply = link_request(c, command, args, limit);
  if (!reply) return link_fail(std::move(reply.error()));
  return {};
}

}  // namespace

LinkResult<Status> decode_status(const Value& v) { return decoded(status_of(v)); }
LinkResult<Listing> decode_listing(const Value& v) { return decoded(listing_of(v)); }
LinkResult<NewProject> decode_new_project(const Value& v) { return decoded(new_project_of(v)); }
LinkResult<Ended> decode_ended(const Value& v) { return decoded(ended_of(v)); }
LinkResult<Meters> decode_meters(const Value& v) { return decoded(meters_of(v)); }
LinkResult<Inputs> decode_inputs(const Value& v) { return decoded(inputs_of(v)); }

std::uint32_t read_armed(const Value& v) { return count_member(v, "armed"); }

TakeToggle read_take_toggle(const Value& v) {
  // Only a real boolean counts, so "yes" reads as false. The two members are read apart, and a bad
  // one does not spoil the other.
  const Value* rec = v.kind == Value::Kind::Object ? v.find("recording") : nullptr;
  return TakeToggle{rec && rec->kind == Value::Kind::Bool && rec->boolean, count_member(v, "take")};
}

LinkResult<Status> request_status(LinkConnection& c) { return typed(c, kCmdStatus, kShortLimit, decode_status); }
LinkResult<Listing> request_listing(LinkConnection& c) { return typed(c, kCmdListing, kShortLimit, decode_listing); }
LinkResult<NewProject> request_new_project(LinkConnection& c) {
  return typed(c, kCmdNewProject, kLongLimit, decode_new_project);
}
// With a limit of 660 seconds this call can hold its thread, and the controller's lock, for eleven
// minutes.
LinkResult<Ended> request_end_session(LinkConnection& c) {
  return typed(c, kCmdEndSession, kEndSessionLimit, decode_ended);
}
LinkResult<Meters> request_meters(LinkConnection& c) { return typed(c, kCmdMeters, kShortLimit, decode_meters); }
LinkResult<Inputs> request_inputs(LinkConnection& c) { return typed(c, kCmdInputs, kShortLimit, decode_inputs); }

LinkResult<> request_rename_track(LinkConnection& c, std::uint32_t index, std::string_view expected_name,
                                  std::string_view new_name) {
  // The expected name goes with the index so that the extension can refuse a track that is no
  // longer the one meant. The object lives in this frame until the request returns, so passing its
  // address is enough.
  nlohmann::json args = {{"name", std::string(new_name)}, {"i", index}, {"expect", std::string(expected_name)}};
  return ok_only(c, kCmdRenameTrack, &args, kShortLimit);
}

LinkResult<> request_stop(LinkConnection& c) { return ok_only(c, kCmdStop, nullptr, kLongLimit); }

// A result of 0 is a success too: either no track was armed or the reply had no usable count.
LinkResult<std::uint32_t> request_arm_tracks(LinkConnection& c) {
  auto reply = link_request(c, kCmdArmTracks, nullptr, kShortLimit);
  if (!reply) return link_fail(std::move(reply.error()));
  return read_armed(*reply);
}

LinkResult<TakeToggle> request_take_toggle(LinkConnection& c) {
  auto reply = link_request(c, kCmdTakeToggle, nullptr, kLongLimit);
  if (!reply) return link_fail(std::move(reply.error()));
  return read_take_toggle(*reply);
}

}  // namespace lk::proglink
