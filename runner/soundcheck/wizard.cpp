/*
 * Takes the tracks through a sound check one at a time: it finds the input channel that carries
 * the signal, checks that the signal arrives at the track, then grades its level until it has been
 * good long enough. check_track_level performs one step for each set of readings, and everything
 * remembered between steps is in the Wizard from new_wizard. A finished track gives up its place,
 * and its channel is no longer offered to later tracks. Renaming runs beside this: targets may be
 * set at any time, but requests come out only for finished tracks.
 */
#include "runner/soundcheck/wizard.hpp"

#include <algorithm>
#include <compare>

namespace lk::soundcheck {
namespace {

constexpr float kLockAboveDb = -40.0f;   // a channel must be louder than this to be locked
constexpr std::uint64_t kLockEvaluations = 3;
constexpr double kSilentAfterS = 15.0;
constexpr float kGradeAboveDb = -50.0f;  // quieter readings are neither graded nor routed
constexpr std::uint32_t kLinkSignalAbove = 5;
constexpr std::uint64_t kRouteMissesLimit = 15;
constexpr std::size_t kWindow = 20;
constexpr float kClipDb = -1.0f;
constexpr float kLoudAboveDb = -6.0f;
constexpr float kQuietBelowDb = -14.0f;
constexpr std::size_t kQuietAfter = 10;
constexpr std::uint64_t kGoodToFinish = 30;
constexpr double kNextTrackAfterS = 3.0;

// Only A to Z are folded; bytes outside ASCII must match exactly, and texts of different length
// are unequal.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_used(const Wizard& w, std::uint32_t channel) {
  return std::ranges::find(w.used_channels, channel) != w.used_channels.end();
}

// The loudest reading on a channel not yet used, by IEEE total order; a later one wins a tie.
const LevelReading* loudest_unused(const Wizard& w, const ReadingBlock& readings) {
  const LevelReading* best = nullptr;
  for (const LevelReading& r : readings) {
    if (is_used(w, r.channel)) continue;
    if (!best || std::strong_order(r.peak_db, best->peak_db) >= 0) best = &r;
  }
  return best;
}

// Makes the first waiting track current; false when there is none or it is too early.
bool start_next_track(Wizard& w, double now) {
  if (w.not_before > now) return false;
  // List order decides which track comes next. Changing its state below keeps it from being picked
  // again.
  auto waiting = std::ranges::find(w.tracks, TrackCheckState::Waiting, &CheckTrack::state);
  if (waiting == w.tracks.end()) return false;
  // Must come before `current` is set, because it resets that field as well.
  clear_current(w);
  w.current = static_cast<std::size_t>(waiting - w.tracks.begin());
  waiting->state = TrackCheckState::Listening;
  w.started = now;
  return true;
}

// Locks a channel once it has been the loudest unused one, above -40 dB, in three evaluations in a
// row. Channels 2, 2, 2 lock on the third; 2, 2, 5 starts again with 5 at count 1. An evaluation
// without a loud enough channel clears the candidate.
void find_input(Wizard& w, CheckTrack& t, double now, const ReadingBlock& readings) {
  const LevelReading* best = loudest_unused(w, readings);
  if (best && best->peak_db > kLockAboveDb) {
    if (w.candidate == best->channel) {
      if (++w.candidate_count < kLockEvaluations) return;
      t.input = best->channel;
      t.input_name = "Input " + std::to_string(best->channel);
      t.state = TrackCheckState::Listening;
      t.routed.reset();
      w.route_misses = 0;
      return;
    }
    w.candidate = best->channel;
    w.candidate_count = 1;
    return;
  }
  w.candidate.reset();
  w.candidate_count = 0;
  // A silent track stays current and is still searched, so a later signal can lock it and return
  // it to Listening.
  if (t.state == TrackCheckState::Listening && now - w.started > kSilentAfterS) t.state = TrackCheckState::Silent;
}

// Whether the reading goes on to be graded, after checking that the track receives the signal.
bool routing_allows_grading(Wizard& w, CheckTrack& t, float peak_db, const LinkCheckInput& in) {
  bool audible = peak_db > kGradeAboveDb;  // false for NaN too
  // `routed` has three values, and this covers both unknown and false. Once it is true, the link
  // level is not consulted again. Without a link seen, the routing cannot be judged and grading
  // depends on the state and level.
  if (t.routed != true && in.link_seen) {
    if (in.link_level > kLinkSignalAbove) {
      t.routed = true;
      w.route_misses = 0;
      if (t.state == TrackCheckState::NeedsInput) t.state = TrackCheckState::Listening;
      return audible;
    }
    if (!audible) return false;
    // Only audible readings count as misses, since silence says nothing about routing. Grading
    // goes on during the first 14; the 15th stops it, well before the 30 good readings needed to
    // finish.
    if (++w.route_misses >= kRouteMissesLimit) {
      t.routed = false;
      t.state = TrackCheckState::NeedsInput;
      return false;
    }
    return t.state != TrackCheckState::NeedsInput;
  }
  return t.state != TrackCheckState::NeedsInput && audible;
}

// The channel must be recorded here, as the next track's search excludes used channels. The pause
// of 3 seconds survives clear_current, which does not touch `not_before`.
void finish_track(Wizard& w, CheckTrack& t, double now) {
  t.state = TrackCheckState::Done;
  if (t.input) w.used_channels.push_back(*t.input);
  w.not_before = now + kNextTrackAfterS;
  clear_current(w);
}

// The loudest of the last 20 graded readings decides, so one peak of -5 dB keeps the track Loud
// for the next 19 readings. From -1 dB up it is also marked as clipping; from -14 to -6 dB, both
// included, it is Good.
void grade(Wizard& w, CheckTrack& t, float peak_db, double now) {
  w.window.push_back(peak_db);
  if (w.window.size() > kWindow) w.window.erase(w.window.begin());
  float m = std::ranges::max(w.window);
  if (m >= kClipDb) {
    t.clip = true;
    t.state = TrackCheckState::Loud;
    w.good_streak = 0;
    return;
  }
  t.clip = false;
  if (m > kLoudAboveDb) {
    t.state = TrackCheckState::Loud;
    w.good_streak = 0;
  } else if (m >= kQuietBelowDb) {
    t.state = TrackCheckState::Good;
    // finish_track empties the window and the streak, so nothing may use them after this call.
    if (++w.good_streak >= kGoodToFinish) finish_track(w, t, now);
  } else {
    // Fewer than 10 readings are too little to call a track quiet, so until then the earlier state
    // stands.
    if (w.window.size() >= kQuietAfter) t.state = TrackCheckState::Quiet;
    w.good_streak = 0;
  }
}

}  // namespace

Wizard new_wizard(const std::vector<std::pair<std::uint32_t, std::string>>& tracks, double now) {
  Wizard w;
  w.tracks.reserve(tracks.size());
  for (const auto& [i, name] : tracks) w.tracks.push_back(CheckTrack{.name = name, .i = i});
  w.started = now;
  // Allows the first track to start at once, without the pause between tracks.
  w.not_before = now;
  return w;
}

void clear_current(Wizard& w) {
  w.current.reset();
  w.candidate.reset();
  w.candidate_count = 0;
  w.window.clear();
  w.peak.reset();
  w.rms.reset();
  w.route_misses = 0;
  w.good_streak = 0;
}

// Starting a track and searching for its input can share one call, but the call that locks an
// input returns before grading, which begins with the next readings.
void check_track_level(Wizard& w, double now, const LinkCheckInput& in) {
  if (!w.current && !start_next_track(w, now)) return;
  if (*w.current >= w.tracks.size()) {  // a current track that is gone: start afresh
    clear_current(w);
    return;
  }
  CheckTrack& t = w.tracks[*w.current];
  if (!t.input) {
    find_input(w, t, now, in.readings);
    return;
  }
  auto reading = std::ranges::find(in.readings, *t.input, &LevelReading::channel);
  if (reading == in.readings.end()) return;
  // Stored before the routing check, so the levels stay current even when the reading is not
  // graded.
  w.peak = t.peak_db = reading->peak_db;
  w.rms = t.rms_db = reading->rms_db;
  if (!routing_allows_grading(w, t, reading->peak_db, in)) return;
  grade(w, t, reading->peak_db, now);
}

void set_rename_target(Wizard& w, std::uint32_t i, std::optional<std::string> target) {
  auto t = std::ranges::find(w.tracks, i, &CheckTrack::i);
  // An unchanged target leaves `renamed` alone, so repeating it does not cause a second request; a
  // different one allows a new request.
  if (t == w.tracks.end() || t->rename_to == target) return;
  t->rename_to = std::move(target);
  t->renamed = false;
}

// Returns one request per call and marks it as handed out at once, whether or not the rename later
// succeeds. A target such as "kick" for "Kick" differs only in case and gives no request.
std::optional<RenameRequest> next_rename(Wizard& w) {
  for (CheckTrack& t : w.tracks) {
    if (t.state != TrackCheckState::Done || t.renamed || !t.rename_to) continue;
    if (ascii_equal_ignoring_case(*t.rename_to, t.name)) continue;
    t.renamed = true;
    return RenameRequest{t.i, t.name, *t.rename_to};
  }
  return std::nullopt;
}

status::SoundTrack track_entry(const CheckTrack& t) {
  return status::SoundTrack{.i = t.i,
                            .name = t.name,
                            .state = t.state,
                            .input = t.input,
                            .input_name = t.input_name,
                            .routed = t.routed,
                            .clip = t.clip,
                            .peak_db = t.peak_db,
                            .rms_db = t.rms_db};
}

}  // namespace lk::soundcheck
