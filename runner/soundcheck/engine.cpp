/*
 * Moves a sound check forward by one pass at a time. `run_engine_pass` takes the lock, applies the
 * player's commands, notes where the levels come from and calls `soundcheck_step`, which runs at
 * most one stage: starting, checking tracks or watching for the saved template. Each stage changes
 * `step` itself, so the next stage begins with the next pass. The uploading stages do no work
 * here; the pass hands the finished body to its caller and reports the stage in the view.
 */
#include "runner/soundcheck/engine.hpp"

#include <algorithm>
#include <compare>
#include <utility>

#include "runner/proglink/controller.hpp"

namespace lk::soundcheck {
namespace {

// `all_of` is true for an empty range, so without the first test a wizard with no tracks would
// count as finished.
bool all_done(const Wizard& w) {
  return !w.tracks.empty() && std::ranges::all_of(w.tracks, [](const CheckTrack& t) {
    return t.state == TrackCheckState::Done || t.state == TrackCheckState::Skipped;
  });
}

template <class S>
bool step_is(const SoundcheckEngine& e) {
  return std::holds_alternative<S>(e.step);
}

// Used for the first entry and for a retry. Clearing `confirm` uses up the confirmation, the new
// `save_time` rules out templates saved earlier, and dropping the scan makes the steady period
// start over.
void enter_save_template(SoundcheckEngine& e) {
  e.confirm = false;
  e.step = StepSaveTemplate{};
  e.save_time = e.file_now();
  e.template_scan.reset();
}

void start_attempt(SoundcheckEngine& e, double now, bool connected, proglink::LinkSource& link) {
  if (now - e.last_start_try < kStartEveryS) return;
  // Noted before the checks below, so that failed attempts are spaced out too. The initial -100
  // lets the first attempt run at once.
  e.last_start_try = now;
  if (!connected) {
    e.step = StepBlocked{"no_link"};
    return;
  }
  // No value means the link gave no answer; an empty list means it answered that there are no
  // tracks. The two get different reasons.
  auto inputs = link.link_inputs();
  if (!inputs) {
    e.step = StepBlocked{"no_link"};
    return;
  }
  if (inputs->empty()) {
    e.step = StepBlocked{"no_tracks"};
    return;
  }
  // Reached only with tracks present, so blocked attempts do not use up the one arming. The flag
  // is set whatever the call returns.
  if (!e.armed_once) {
    (void)link.link_arm_tracks();
    e.armed_once = true;
  }
  std::vector<std::pair<std::uint32_t, std::string>> tracks;
  for (const auto& t : *inputs) tracks.emplace_back(t.i, t.name);
  e.wizard = new_wizard(tracks, now);
  e.step = StepChecking{};
}

// The reading the level entry reports: the locked channel's when the block holds it, else the
// loudest (IEEE total order; a later one wins a tie).
const LevelReading* entry_reading(const CheckTrack& t, const ReadingBlock& block) {
  if (t.input) {
    auto it = std::ranges::find(block, *t.input, &LevelReading::channel);
    if (it != block.end()) return &*it;
  }
  const LevelReading* best = nullptr;
  for (const LevelReading& r : block) {
    // `strong_order` also ranks NaN, where a plain comparison would be false both ways and the
    // result would depend on the order. With peaks of -6, -12 and -6 the third reading is chosen.
    if (!best || std::strong_order(r.peak_db, best->peak_db) >= 0) best = &r;
  }
  return best;
}

void checking_pass(SoundcheckEngine& e, double now, LevelSource* capture, proglink::LinkSource& link) {
  if (!e.wizard) return;
  // The wizard is taken out of the engine for the pass and put back near the end. A return added
  // in between would lose the whole check.
  Wizard w = std::move(*e.wizard);
  e.wizard.reset();

  std::vector<ReadingBlock> blocks;
  if (capture) blocks = capture->drain_readings();
  auto meters = link.link_meters();

  bool link_seen = false;
  std::uint32_t link_level = 0;
  std::uint32_t c = 0;
  if (w.current) {
    c = w.tracks[*w.current].i;
    if (meters) {
      auto row = std::ranges::find(meters->tracks, c, &proglink::MeterTrack::i);
      if (row != meters->tracks.end()) {
        link_seen = true;
        link_level = row->peak;
      }
    }
  }

  const bool pipewire = e.source == "pipewire";
  ReadingBlock remembered;
  if (pipewire) {
    // One empty block stands for "nothing new", so the wizard still gets its call with the current
    // time. It leaves `remembered` empty, and no level entry is made.
    if (blocks.empty()) blocks.emplace_back();
    for (ReadingBlock& block : blocks) {
      check_track_level(w, now, LinkCheckInput{link_seen, link_level, block});
      // Moved only after the wizard has read it. Each block is checked, but just the last one is
      // remembered: three waiting blocks give three checks and one level entry.
      remembered = std::move(block);
    }
  } else if (link_seen) {
    // Without a capture the link's meter poses as a block with one channel. Track index 0 becomes
    // channel 1, and the RMS is taken as 6 dB below the peak. As the level is already the reading,
    // it is not passed a second time as the link's level.
    const float p = link_level_db(link_level);
    remembered = ReadingBlock{LevelReading{c + 1, p, p - 6.0f}};
    check_track_level(w, now, LinkCheckInput{false, 0, remembered});
  } else {
    check_track_level(w, now, LinkCheckInput{false, 0, {}});
  }

  if (w.current && !remembered.empty()) {
    const CheckTrack& t = w.tracks[*w.current];
    if (const LevelReading* r = entry_reading(t, remembered)) {
      LevelEntry entry;
      entry.track = t.i;
      entry.has_input = true;
      // The channel number made up for the link is not reported: the entry then carries a null
      // input, since `has_input` stays true.
      if (t.input && pipewire) entry.input = t.input;
      entry.peak_db = r->peak_db;
      entry.rms_db = r->rms_db;
      entry.source = pipewire ? "pipewire" : "link";
      add_level_entry(e, std::move(entry));
    }
  }

  std::vector<RenameRequest> renames;
  while (auto r = next_rename(w)) renames.push_back(std::move(*r));
  for (const RenameRequest& r : renames) {
    // A refused rename leaves the wizard's name untouched, so the view keeps the old one, and the
    // remaining renames are still tried.
    if (!link.link_rename_track(r.i, r.expect, r.name)) continue;
    auto t = std::ranges::find(w.tracks, r.i, &CheckTrack::i);
    if (t != w.tracks.end()) t->name = r.name;
  }

  // Worked out before `w` is moved away. A confirmation that comes early stays set and takes
  // effect in the pass that finds the last track done or skipped.
  const bool done = all_done(w);
  e.wizard = std::move(w);
  if (done && e.confirm) enter_save_template(e);
}

void template_watch(SoundcheckEngine& e, double now, const std::filesystem::path& home) {
  if (now - e.last_template_check < kTemplateCheckEveryS) return;
  e.last_template_check = now;
  if (!e.save_time) return;
  auto found = newest_template(bitwig_templates_folder(home), *e.save_time);
  if (!found) {
    e.template_scan.reset();
    return;
  }
  const bool same = e.template_scan && e.template_scan->folder == found->folder &&
                    e.template_scan->modified == found->modified;
  // A new folder or a new modification time restarts the wait. Found at 10 s and unchanged at 11,
  // 12 and 13 s, a template is collected at 13 s; a change seen at 12 s moves that to 15 s.
  if (!same) {
    e.template_scan = std::move(found);
    e.scan_time = now;
    return;
  }
  if (now - e.scan_time < kTemplateSteadyS) return;
  auto files = backup_template(found->folder);
  if (!files) {
    e.step = StepUploadFailed{std::move(files.error())};
    return;
  }
  e.template_has_project = files->has_project_folder;
  // The USB name is preferred; the node's description is used only when there is none.
  const std::optional<std::string> interface = e.usb_name ? e.usb_name : e.interface;
  e.pending_upload = template_backup_body(newest_prefs_version(home), found->name, interface, *files);
  e.template_name = found->name;
  e.step = StepUploading{};
}

}  // namespace

bool levels_needed(const SoundcheckEngine& e) {
  return check_active(e) && (step_is<StepBlocked>(e) || step_is<StepChecking>(e));
}

void add_level_entry(SoundcheckEngine& e, LevelEntry entry) {
  e.levels.push_back(std::move(entry));
  while (e.levels.size() > kMaxLevelEntries) e.levels.pop_front();
}

void skip_track(Wizard& w, std::uint32_t i) {
  auto t = std::ranges::find(w.tracks, i, &CheckTrack::i);
  // A finished track keeps its result, and an unknown index changes nothing.
  if (t == w.tracks.end() || t->state == TrackCheckState::Done) return;
  t->state = TrackCheckState::Skipped;
  // The current track is given up only if it is the one skipped; skipping another leaves the
  // players where they are.
  if (w.current && *w.current == static_cast<std::size_t>(t - w.tracks.begin())) clear_current(w);
}

void retry_template_backup(SoundcheckEngine& e) {
  if (step_is<StepUploadFailed>(e)) enter_save_template(e);
}

void soundcheck_step(SoundcheckEngine& e, double now, LevelSource* capture, proglink::LinkSource& link,
                     const std::filesystem::path& home) {
  const bool connected = link.link_is_connected();
  // Without a link the default value replaces the last answer, so `live` and `recording` do not
  // linger from an earlier connection.
  const proglink::LinkBusy busy = connected ? link.link_session_busy() : proglink::LinkBusy{};
  e.live = busy.live;
  e.recording = busy.recording;

  if (!check_active(e)) {
    // With no active check the pass never reaches the stages below. It only relays the meters, and
    // only while levels are wanted and the session is live; these entries carry no input.
    if (!(e.want_levels && e.live)) return;
    auto meters = link.link_meters();
    if (!meters) return;
    for (const auto& row : meters->tracks) {
      LevelEntry entry;
      entry.track = row.i;
      entry.peak_db = link_level_db(row.peak);
      entry.rms_db = link_level_db(row.rms);
      entry.source = "link";
      add_level_entry(e, std::move(entry));
    }
    return;
  }
  if (step_is<StepIdle>(e) || step_is<StepBlocked>(e)) {
    start_attempt(e, now, connected, link);
  } else if (step_is<StepChecking>(e)) {
    checking_pass(e, now, capture, link);
  } else if (step_is<StepSaveTemplate>(e)) {
    template_watch(e, now, home);
  }
}

std::optional<status::SoundInfo> soundcheck_view(const SoundcheckEngine& e) {
  if (!check_active(e) && step_is<StepIdle>(e)) return std::nullopt;
  status::SoundInfo v;
  v.active = check_active(e);
  v.relaying = relaying(e);
  v.source = e.source;
  v.interface = e.interface;
  v.take_key = e.take_key;
  v.phase = "idle";
  if (e.wizard) {
    const Wizard& w = *e.wizard;
    for (const CheckTrack& t : w.tracks) {
      v.tracks.push_back(track_entry(t));
      if (t.state == TrackCheckState::Done) ++v.done;
    }
    // The wizard sets the phase first and the step below may replace it. Idle and checking have no
    // branch there, so the wizard's phase stands for them.
    v.phase = all_done(w) ? "all_done" : "checking";
    if (w.current) {
      const CheckTrack& t = w.tracks[*w.current];
      v.current = t.i;
      if (t.state == TrackCheckState::NeedsInput) v.instruction = status::SoundInstruction{"pick_input", t.name, t.input_name};
    }
  }
  if (const auto* b = std::get_if<StepBlocked>(&e.step)) {
    // Both reasons for being blocked share this phase; `why` tells them apart.
    v.phase = "no_tracks";
    v.why = b->reason;
  } else if (step_is<StepSaveTemplate>(e)) {
    v.phase = "save_template";
    v.instruction = status::SoundInstruction{"save_template", std::nullopt, std::nullopt};
  } else if (step_is<StepUploading>(e)) {
    v.phase = "uploading";
  } else if (const auto* u = std::get_if<StepUploaded>(&e.step)) {
    v.phase = "uploaded";
    v.template_name = u->template_name;
    v.version = u->version;
    v.unchanged = u->unchanged;
    if (e.template_has_project) v.why = "template_has_project";
  } else if (const auto* f = std::get_if<StepUploadFailed>(&e.step)) {
    v.phase = "upload_failed";
    v.error = f->error;
  }
  return v;
}

PassResult run_engine_pass(SharedEngine& shared, const std::vector<status::SoundCommand>& commands,
                           std::unique_ptr<LevelSource> capture, proglink::LinkSource& link, double now,
                           const std::filesystem::path& home) {
  std::lock_guard lock(shared.mutex);
  SoundcheckEngine& e = shared.engine;
  // Commands come before the step, so a confirmation or a skip counts in this very pass.
  for (const status::SoundCommand& c : commands) {
    if (c.kind == status::SoundCommand::Confirm) {
      e.confirm = true;
    } else if (c.kind == status::SoundCommand::Skip) {
      if (e.wizard) skip_track(*e.wizard, c.track);
    } else {
      retry_template_backup(e);
    }
  }
  if (capture) {
    const CaptureNode& node = capture->capture_node();
    e.interface = node.description;
    e.usb_name = node.usb_name;
    e.source = "pipewire";
  } else if (check_active(e)) {
    e.source = "link";
    e.interface.reset();
    e.usb_name.reset();
  }
  soundcheck_step(e, now, capture.get(), link, home);
  PassResult out;
  out.view = soundcheck_view(e);
  // The exchange empties the engine's copy, so a body is handed out once and a later pass cannot
  // send it again.
  out.upload = std::exchange(e.pending_upload, std::nullopt);
  // Given back to the caller only now, since the step above worked on the raw pointer.
  out.capture = std::move(capture);
  out.relaying = relaying(e);
  return out;
}

}  // namespace lk::soundcheck
