/*
 * Writes the engine's state as a JSON report, applies the JSON reply to that state, and chooses
 * how long to wait before the next sync or pass. A reply is applied in a fixed order: polling and
 * key first, then the identity of the check, then renames and commands, because a changed check
 * drops the wizard that these act on. The result of a template upload arrives separately and only
 * sets the step. The functions change the engine they are given without taking a lock, so the
 * caller has to keep other threads away from it.
 */
#include "runner/soundcheck/sync.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text/utf8.hpp"

namespace lk::soundcheck {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMinPollMs = 100;
constexpr std::uint64_t kMaxPollMs = 30000;

json level_json(const LevelEntry& l) {
  json o = json::object();
  o["track"] = l.track;
  // Three cases reach the reader: no field when the entry carries no input information, null when
  // the input is undecided, and a number when it is known.
  if (l.has_input) o["input"] = l.input ? json(*l.input) : json(nullptr);
  o["peak_db"] = static_cast<double>(l.peak_db);  // NaN and infinities are written as null
  o["rms_db"] = static_cast<double>(l.rms_db);
  o["source"] = l.source;
  return o;
}

// A missing key, a value of another kind and a parent that is not an object all give null, so
// callers treat malformed fields as absent.
const lk::json::Value* member(const lk::json::Value& o, std::string_view key, lk::json::Value::Kind kind) {
  if (o.kind != lk::json::Value::Kind::Object) return nullptr;
  const lk::json::Value* v = o.find(key);
  return v && v->kind == kind ? v : nullptr;
}

// Picks the steps that are dropped when a check ends. Uploading and its outcomes are not among
// them, so they outlive the check.
bool is_step_before_upload(const WizardStep& s) {
  return std::holds_alternative<StepIdle>(s) || std::holds_alternative<StepBlocked>(s) ||
         std::holds_alternative<StepChecking>(s) || std::holds_alternative<StepSaveTemplate>(s);
}

}  // namespace

std::string build_soundcheck_report(SoundcheckEngine& e) {
  json body = json::object();
  body["link"] = e.live || e.recording || e.wizard.has_value();
  if (e.check_id) body["check_id"] = *e.check_id;
  if (e.live) body["session"] = json{{"live", true}, {"recording", e.recording}};
  if (e.interface) {
    body["interface"] = *e.interface;
    body["levels_ok"] = e.source != "none";
  }
  if (e.wizard) {
    const Wizard& w = *e.wizard;
    json tracks = json::array();
    json entries = json::array();
    for (const CheckTrack& t : w.tracks) {
      tracks.push_back(json{{"i", t.i}, {"name", t.name}});
      entries.push_back(status::serialize_sound_track(track_entry(t)));
    }
    json wiz = json::object();
    // `current` is a position in the list, while the report carries that track's own `i`.
    wiz["current"] = w.current ? json(w.tracks[*w.current].i) : json(nullptr);
    // all_of is true for an empty list, so the emptiness test keeps a wizard without tracks from
    // reporting that it is finished.
    wiz["all_done"] = !w.tracks.empty() && std::ranges::all_of(w.tracks, [](const CheckTrack& t) {
      return t.state == TrackCheckState::Done || t.state == TrackCheckState::Skipped;
    });
    wiz["confirmed"] = std::holds_alternative<StepSaveTemplate>(e.step) ||
                       std::holds_alternative<StepUploading>(e.step) || std::holds_alternative<StepUploaded>(e.step);
    wiz["tracks"] = std::move(entries);
    body["tracks"] = std::move(tracks);
    body["wizard"] = std::move(wiz);
  }
  if (relaying(e) && !e.levels.empty()) {
    json levels = json::array();
    for (const LevelEntry& l : e.levels) levels.push_back(level_json(l));
    body["levels"] = std::move(levels);
    // Cleared once copied into the body, so an entry is reported at most once. While the engine is
    // not relaying, the entries stay.
    e.levels.clear();
  }
  return lk::json::dump_compact(body);
}

void apply_soundcheck_reply(SoundcheckEngine& e, const lk::json::Value& reply) {
  using Kind = lk::json::Value::Kind;
  const auto* poll = member(reply, "poll_ms", Kind::Unsigned);
  // A value of 50 becomes 100 and 60000 becomes 30000. A missing or negative value gives the
  // default and not the lower bound.
  e.poll_ms = poll ? std::clamp(poll->unsigned_number, kMinPollMs, kMaxPollMs) : kDefaultPollMs;
  const auto* want = member(reply, "want_levels", Kind::Bool);
  e.want_levels = want && want->boolean;
  // Unlike the two settings above, the key keeps its old value when the reply has none.
  if (const auto* key = member(reply, "take_key", Kind::String)) e.take_key = key->string;

  const auto* active = member(reply, "active", Kind::Bool);
  if (!active || !active->boolean) {
    // Read before the id is cleared, so that it describes the check that is ending.
    const bool was_active = check_active(e);
    e.check_id.reset();
    if (was_active) {
      e.wizard.reset();
      e.armed_once = false;
      e.confirm = false;
      if (is_step_before_upload(e.step)) e.step = StepIdle{};
    }
    if (!e.want_levels) e.levels.clear();
    return;
  }

  std::optional<std::int64_t> id;
  // An id too large for a signed 64-bit number leaves `id` empty, as if the reply had named none.
  if (const auto* u = member(reply, "check_id", Kind::Unsigned)) {
    if (u->unsigned_number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      id = static_cast<std::int64_t>(u->unsigned_number);
  } else if (const auto* n = member(reply, "check_id", Kind::Negative)) {
    id = n->negative_number;
  }
  if (id != e.check_id) {
    e.check_id = id;
    e.wizard.reset();
    e.step = StepIdle{};
    e.armed_once = false;
    e.confirm = false;
    e.levels.clear();
    // Far enough in the past that the new check's first start attempt is due at once, without
    // waiting out the two-second gap.
    e.last_start_try = -100;
  }

  const auto* assign = member(reply, "assign", Kind::Array);
  if (e.wizard && assign) {
    for (const lk::json::Value& item : assign->items) {
      const auto* i = member(item, "i", Kind::Unsigned);
      if (!i) continue;
      std::optional<std::string> target;
      const auto* rename = member(item, "rename_to", Kind::String);
      // A missing or blank name leaves the target empty, and the call below still passes that on.
      // A usable name is kept untrimmed.
      if (rename && !text::trim_white_space(rename->string).empty()) target = rename->string;
      set_rename_target(*e.wizard, static_cast<std::uint32_t>(i->unsigned_number), std::move(target));
    }
  }

  if (const auto* commands = member(reply, "commands", Kind::Array)) {
    for (const lk::json::Value& item : commands->items) {
      const auto* cmd = member(item, "cmd", Kind::String);
      if (!cmd) continue;
      if (cmd->string == "confirm") {
        // Only noted here; a later engine pass acts on it once the tracks are finished.
        e.confirm = true;
      } else if (cmd->string == "skip") {
        const auto* track = member(item, "track", Kind::Unsigned);
        if (track && e.wizard && !e.wizard->tracks.empty())
          skip_track(*e.wizard, static_cast<std::uint32_t>(track->unsigned_number));
      }
    }
  }
}

void apply_backup_result(SoundcheckEngine& e, const std::expected<lk::json::Value, std::string>& result) {
  using Kind = lk::json::Value::Kind;
  if (!result) {
    e.step = StepUploadFailed{result.error()};
    return;
  }
  const auto* ok = member(*result, "ok", Kind::Bool);
  // Only an explicit false is a refusal. A reply without `ok` counts as success, with version 0 if
  // none is given.
  if (ok && !ok->boolean) {
    const auto* error = member(*result, "error", Kind::String);
    e.step = StepUploadFailed{error ? error->string : std::string(kRefusedText)};
    return;
  }
  const auto* version = member(*result, "version", Kind::Unsigned);
  const auto* unchanged = member(*result, "unchanged", Kind::Bool);
  e.step = StepUploaded{e.template_name.value_or(""), version ? version->unsigned_number : 0,
                        unchanged && unchanged->boolean};
}

std::chrono::milliseconds sync_period(const SoundcheckEngine& e, bool relaying) {
  // The cap can only shorten the requested period: 30000 becomes 5000 when idle and 200 while
  // relaying, but 100 stays 100.
  const std::uint64_t cap = relaying ? 200 : 5000;
  return std::chrono::milliseconds(std::min(e.poll_ms, cap));
}

std::chrono::milliseconds pass_wait(const SoundcheckEngine& e) {
  // The conditional binds last, so the whole `||` expression chooses between 100 and 500 ms.
  return std::chrono::milliseconds(check_active(e) || (e.want_levels && e.live) ? 100 : 500);
}

}  // namespace lk::soundcheck
