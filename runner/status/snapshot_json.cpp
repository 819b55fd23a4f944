// Writers of the snapshot and its nested records. Each record adds its fields in record order
// into a sorted map; the order that reaches the text is the map's byte order.
#include <nlohmann/json.hpp>

#include "runner/status/json_fields.hpp"
#include "runner/status/link_records.hpp"
#include "runner/status/setup_record.hpp"
#include "runner/status/snapshot.hpp"

namespace lk::status {

using fields::json;
using fields::list_of;
using fields::put_if;
using fields::put_if_any;
using fields::put_or_null;
using fields::value_of;

// An unpaired device still gives a full object: the status hub then fills in only server, so the
// other keys carry Device's default values.
json serialize_device(const Device& d) {
  json o = json::object();
  o["name"] = d.name;
  o["server"] = d.server;
  o["paired"] = d.paired;
  o["band_confirmed"] = d.band_confirmed;
  o["revoked"] = d.revoked;
  o["band_name"] = d.band_name;
  put_or_null(o, "key_fingerprint", d.key_fingerprint);
  return o;
}

// Both texts are written as they stand. The hub publishes a share only when one of them, or its
// presence, has changed.
json serialize_share(const ShareInfo& s) {
  json o = json::object();
  o["url"] = s.url;
  o["text"] = s.text;
  return o;
}

namespace {

json serialize_watch(const WatchEntry& w) {
  json o = json::object();
  o["path"] = w.path;
  o["kind"] = w.kind;
  return o;
}

// Called once per entry of SessionNote::items. The size test fills 200 of these with 4095-byte
// keys, so any field added here counts 200 times against the line limit.
json serialize_older_item(const OlderItem& i) {
  json o = json::object();
  o["key"] = i.key;
  o["program"] = i.program;
  o["name"] = i.name;
  o["saved_at"] = i.saved_at;
  put_if(o, "seconds", i.seconds);
  return o;
}

}  // namespace

json serialize_current(const Current& c) {
  json o = json::object();
  o["file"] = c.file;
  o["size"] = c.size;
  // The phase travels as a word. Assigned directly, the enum would be stored by the JSON library
  // as its integer, and reordering the enumerators would change the output.
  o["phase"] = std::string(phase_word(c.phase));
  o["chunk"] = c.chunk;
  o["chunks"] = c.chunks;
  // Counts stay integers, not floating point, so a size of 18446744073709551615, as in the size
  // test, is written digit for digit.
  o["bytes_sent"] = c.bytes_sent;
  put_or_null(o, "rate_bps", c.rate_bps);
  put_or_null(o, "eta_s", c.eta_s);
  put_or_null(o, "upload_id", c.upload_id);
  put_if(o, "tracks", c.tracks);
  put_if(o, "program", c.program);
  return o;
}

json serialize_last(const Last& l) {
  json o = json::object();
  o["file"] = l.file;
  put_if(o, "tracks", l.tracks);
  // The outcome is text chosen by whoever filled the record, such as "done" in the size test. It
  // is written without a check against a fixed list of words.
  o["outcome"] = l.outcome;
  put_or_null(o, "session_id", l.session_id);
  put_if(o, "songs", l.songs);
  put_if(o, "title", l.title);
  put_if(o, "practice_url", l.practice_url);
  o["finished_at"] = l.finished_at;
  put_if(o, "program", l.program);
  put_if(o, "count", l.count);
  put_if(o, "message", l.message);
  return o;
}

// For a revoked device the hub passes kind "revoked" and action "pair_again" with no retry time.
// When set_problem_retry_at supplies one, it is text made by timestamp_text, not a number of
// seconds.
json serialize_problem(const Problem& p) {
  json o = json::object();
  o["kind"] = p.kind;
  o["message"] = p.message;
  put_or_null(o, "retry_at", p.retry_at);
  put_or_null(o, "action", p.action);
  return o;
}

// When the band name or notice changes, the hub publishes the whole pairing record again. A reader
// can therefore replace its copy and need not merge fields.
json serialize_pairing(const PairingInfo& p) {
  json o = json::object();
  o["user_code"] = p.user_code;
  o["verification_uri"] = p.verification_uri;
  o["expires_at"] = p.expires_at;
  put_if(o, "band_name", p.band_name);
  put_if(o, "confirm_code", p.confirm_code);
  put_if(o, "notice", p.notice);
  return o;
}

json serialize_update(const UpdateInfo& u) {
  json o = json::object();
  o["status"] = u.status;
  put_or_null(o, "latest_version", u.latest_version);
  put_or_null(o, "min_version", u.min_version);
  put_or_null(o, "server_version", u.server_version);
  put_or_null(o, "notes", u.notes);
  o["can_self_update"] = u.can_self_update;
  put_or_null(o, "managed_reason", u.managed_reason);
  put_or_null(o, "package_manager", u.package_manager);
  put_or_null(o, "managed_by", u.managed_by);
  put_or_null(o, "error", u.error);
  o["needs_parts"] = u.needs_parts;
  o["checks"] = u.checks;
  o["check_ok"] = u.check_ok;
  return o;
}

// The state written here is plain text that the hub also acts on: request_session_skip accepts a
// skip only while it equals "found". Renaming that word means changing both places.
json serialize_session_note(const SessionNote& n) {
  json o = json::object();
  o["program"] = n.program;
  o["name"] = n.name;
  o["state"] = n.state;
  put_if(o, "send_at", n.send_at);
  put_if(o, "message", n.message);
  o["key"] = n.key;
  // An empty list leaves the key out, so a reader must take a missing "items" as no items and not
  // expect [].
  if (!n.items.empty()) o["items"] = list_of(n.items, serialize_older_item);
  return o;
}

// A small case of the sorted output: key is added first, yet the text has "how" before "key",
// because h sorts before k.
json serialize_take_key(const TakeKey& k) {
  json o = json::object();
  o["key"] = k.key;
  o["how"] = k.how;
  return o;
}

// ---- setup report ----

namespace {

json serialize_step(const SetupStep& s) {
  json o = json::object();
  o["text"] = s.text;
  put_if(o, "source", s.source);
  // Written only when true, so a missing "generic" means false.
  if (s.generic) o["generic"] = true;
  return o;
}

json serialize_found(const SetupFound& f) {
  json o = json::object();
  o["id"] = f.id;
  o["name"] = f.name;
  o["evidence"] = value_of(f.evidence);
  o["project_folders"] = value_of(f.project_folders);
  return o;
}

// Steps are always written, even as an empty list, while native_steps appears only when it has
// entries. A recipe with 10 steps and no native ones has a "steps" array of 10 and no
// "native_steps" key.
json serialize_recipe(const SetupRecipe& r) {
  json o = json::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["tier"] = std::string(tier_word(r.tier));
  o["steps"] = list_of(r.steps, serialize_step);
  if (!r.native_steps.empty()) o["native_steps"] = list_of(r.native_steps, serialize_step);
  o["native_tested"] = r.native_tested;
  put_if(o, "watch_folder", r.watch_folder);
  o["watch_folder_exists"] = r.watch_folder_exists;
  o["project_folders"] = value_of(r.project_folders);
  put_if(o, "docs_url", r.docs_url);
  o["detected"] = r.detected;
  put_if_any(o, "platforms", r.platforms);
  return o;
}

}  // namespace

// The full report travels in the snapshot. The event the hub sends after a new report carries only
// the chosen id, so changes to recipes or detected programs are not in that event.
json serialize_setup(const Setup& s) {
  json o = json::object();
  o["detected"] = list_of(s.detected, serialize_found);
  o["checked"] = value_of(s.checked);
  put_or_null(o, "chosen", s.chosen);
  o["recipes_version"] = s.recipes_version;
  o["recipes_origin"] = std::string(origin_word(s.recipes_origin));
  o["recipes"] = list_of(s.recipes, serialize_recipe);
  return o;
}

// ---- program link, soundcheck, Bitwig care ----

json serialize_link_info(const LinkInfo& l) {
  json o = json::object();
  // The flag becomes one of two words: true gives "connected", false gives "not_connected". There
  // is no third value for a link in progress.
  o["link"] = l.connected ? "connected" : "not_connected";
  put_if(o, "why", l.why);
  put_if(o, "detail", l.detail);
  o["phase"] = l.phase;
  put_if(o, "project", l.project);
  o["managed"] = l.managed;
  o["driving"] = l.driving;
  put_if(o, "rename_to", l.rename_to);
  o["tracks"] = l.tracks;
  put_if_any(o, "missing_inputs", l.missing_inputs);
  o["armed"] = l.armed;
  o["takes"] = l.takes;
  o["recording"] = l.recording;
  o["old_link"] = l.old_link;
  o["restart_pending"] = l.restart_pending;
  o["default_tracks"] = l.default_tracks;
  put_if(o, "next_step", l.next_step);
  // The nested records below are built in a local object first and then moved in, so the key
  // exists only when the record does and the finished object is not copied.
  if (l.guide) {
    json g = json::object();
    g["n"] = l.guide->n;
    g["text"] = l.guide->text;
    o["guide"] = std::move(g);
  }
  if (l.notice) {
    json n = json::object();
    n["kind"] = l.notice->kind;
    n["n"] = l.notice->n;
    put_if(n, "count", l.notice->count);
    put_if(n, "saved", l.notice->saved);
    o["notice"] = std::move(n);
  }
  if (l.trouble) {
    json t = json::object();
    t["kind"] = l.trouble->kind;
    t["detail"] = l.trouble->detail;
    o["trouble"] = std::move(t);
  }
  return o;
}

// The two levels differ from the other optional fields: a level that is present but not a number
// still has its key, with null as the value.
json serialize_sound_track(const SoundTrack& t) {
  json o = json::object();
  o["i"] = t.i;
  o["name"] = t.name;
  o["state"] = std::string(sound_track_word(t.state));
  put_if(o, "input", t.input);
  put_if(o, "input_name", t.input_name);
  put_if(o, "routed", t.routed);
  o["clip"] = t.clip;
  put_if(o, "peak_db", t.peak_db);  // NaN and infinities are written as null
  put_if(o, "rms_db", t.rms_db);
  return o;
}

json serialize_sound_info(const SoundInfo& s) {
  json o = json::object();
  o["active"] = s.active;
  o["phase"] = s.phase;
  put_if(o, "why", s.why);
  // The tracks keep the order of the vector. Readers can match a track by its "i" value, which is
  // copied from the record and not derived from the position.
  o["tracks"] = list_of(s.tracks, serialize_sound_track);
  o["done"] = s.done;
  put_if(o, "current", s.current);
  o["source"] = s.source;
  put_if(o, "interface", s.interface);
  if (s.instruction) {
    json i = json::object();
    i["kind"] = s.instruction->kind;
    put_if(i, "track", s.instruction->track);
    put_if(i, "input", s.instruction->input);
    o["instruction"] = std::move(i);
  }
  // The member is called template_name because template is a C++ keyword. The JSON key has no such
  // limit and is plain "template".
  put_if(o, "template", s.template_name);
  put_if(o, "version", s.version);
  put_if(o, "unchanged", s.unchanged);
  put_if(o, "error", s.error);
  o["relaying"] = s.relaying;
  // This field belongs to the sound_check object. It is separate from the snapshot's top-level
  // take_key, which is an object with key and how.
  put_if(o, "take_key", s.take_key);
  return o;
}

json serialize_bitwig_info(const BitwigInfo& b) {
  json o = json::object();
  put_if_any(o, "waiting", b.waiting);
  if (b.renamed) {
    json r = json::object();
    r["n"] = b.renamed->n;
    r["from"] = b.renamed->from;
    r["to"] = b.renamed->to;
    o["renamed"] = std::move(r);
  }
  if (b.rename_failed) {
    json r = json::object();
    r["n"] = b.rename_failed->n;
    r["project"] = b.rename_failed->project;
    r["why"] = b.rename_failed->why;
    o["rename_failed"] = std::move(r);
  }
  // Written without a condition, so the object has at least this key even when no other part of
  // the record is set.
  o["ask_trial"] = b.ask_trial;
  if (b.trial) {
    json t = json::object();
    t["day"] = b.trial->day;
    t["days_left"] = b.trial->days_left;
    t["state"] = b.trial->state;
    put_if(t, "reminder", b.trial->reminder);
    o["trial"] = std::move(t);
  }
  put_if_any(o, "unsent", b.unsent);
  put_if(o, "unsent_more", b.unsent_more);
  if (b.export_notice) {
    json e = json::object();
    e["n"] = b.export_notice->n;
    e["kind"] = b.export_notice->kind;
    e["name"] = b.export_notice->name;
    // As with "template" above, export is a C++ keyword, so the member has a longer name than its
    // key.
    o["export"] = std::move(e);
  }
  if (b.toast) {
    json t = json::object();
    t["n"] = b.toast->n;
    t["title"] = b.toast->title;
    t["body"] = b.toast->body;
    o["toast"] = std::move(t);
  }
  return o;
}

// ---- the snapshot ----

json serialize_snapshot(const Snapshot& s) {
  // Works on a plain Snapshot, such as the copy get_snapshot returns, so the text can be built
  // without holding the hub's lock. A new long field should also go into the size test's largest
  // state: the window's limit is 16777216 bytes per line, and a control character takes six bytes
  // once escaped.
  json o = json::object();
  o["t"] = "snapshot";
  o["v"] = std::uint32_t{1};
  // Taken from the record, not from the function of the same name. The hub copies the function's
  // text into the record when it is constructed.
  o["runner_version"] = s.runner_version;
  o["device"] = serialize_device(s.device);
  o["watch"] = list_of(s.watch, serialize_watch);
  o["paused"] = s.paused;
  o["state"] = std::string(state_word(s.state));
  // These four assign on both paths so that the key is there either way. After set_unpaired, for
  // example, current and pairing are null, while last and problem still show what they held
  // before.
  o["current"] = s.current ? serialize_current(*s.current) : json(nullptr);
  o["last"] = s.last ? serialize_last(*s.last) : json(nullptr);
  o["problem"] = s.problem ? serialize_problem(*s.problem) : json(nullptr);
  o["pairing"] = s.pairing ? serialize_pairing(*s.pairing) : json(nullptr);
  // The test must come before o["setup"] is touched: operator[] on a JSON object inserts a missing
  // key with null, which would make an absent record look present.
  if (s.setup) o["setup"] = serialize_setup(*s.setup);
  if (s.update) o["update"] = serialize_update(*s.update);
  if (s.share) o["share"] = serialize_share(*s.share);
  if (s.session) o["session"] = serialize_session_note(*s.session);
  // A bare string and not a record, so it needs no writer. An empty string that is present is
  // still written.
  if (s.ardour_folder) o["ardour_folder"] = *s.ardour_folder;
  if (s.program_link) o["program_link"] = serialize_link_info(*s.program_link);
  if (s.sound_check) o["sound_check"] = serialize_sound_info(*s.sound_check);
  if (s.take_key) o["take_key"] = serialize_take_key(*s.take_key);
  if (s.bitwig) o["bitwig"] = serialize_bitwig_info(*s.bitwig);
  return o;
}

}  // namespace lk::status
