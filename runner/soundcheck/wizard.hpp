// The soundcheck's per-track level rules: which input channel carries the current player, whether
// the Bitwig track receives it, and whether its level has been right long enough.
//
// The wizard takes the tracks one at a time in the link's order. For the current track it first
// locks an input: the channel that was the loudest (not yet used by a finished track) above
// -40 dB in 3 evaluations in a row. Then every reading of that channel above -50 dB is checked
// against the link's meter of the track (15 readings while the track shows a level of 5 or less
// mean the track is not receiving the input: "needs_input") and graded by the loudest of the
// last 20 graded peaks: at or above -1 dB clips, above -6 dB is loud, -14..-6 dB is good, below
// -14 dB is quiet once 10 peaks were graded. 30 good gradings in a row finish the track; the
// next one may start 3 s later. A current track without a locked input and no usable signal
// for more than 15 s is "silent".
//
// Everything here is a pure function of the wizard and its arguments: times are seconds (f64) on
// the caller's monotonic clock. The caller serialises all use of one wizard (the engine's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner/soundcheck/levels.hpp"
#include "runner/status/link_records.hpp"

namespace lk::soundcheck {

// waiting, listening, silent, needs_input, quiet, loud, good, done, skipped; its JSON word is
// status::sound_track_word.
using TrackCheckState = status::SoundTrackState;

struct CheckTrack {
  std::string name;                       // the Bitwig track name (the new one after a rename)
  std::optional<std::string> input_name;  // "Input <n>" once the input is locked
  std::optional<std::string> rename_to;   // the name the server wants the track to have
  std::optional<std::uint32_t> input;     // the locked input channel, 1-based
  std::optional<float> peak_db;           // the latest levels of the locked channel
  std::optional<float> rms_db;
  std::uint32_t i = 0;   // the track's index in the Bitwig session
  bool clip = false;     // one of the last graded peaks reached -1 dB
  bool renamed = false;  // a rename to the present rename_to has been requested
  std::optional<bool> routed;  // the track receives the signal; unknown until checked
  TrackCheckState state = TrackCheckState::Waiting;
  friend bool operator==(const CheckTrack&, const CheckTrack&) = default;
};

struct Wizard {
  std::optional<std::size_t> current;      // index into tracks
  std::optional<std::uint32_t> candidate;  // the channel loudest in the latest evaluations
  std::uint64_t candidate_count = 0;       // ... in that many in a row
  std::vector<CheckTrack> tracks;          // in the link's order
  std::vector<std::uint32_t> used_channels;  // locked by finished tracks; never locked again
  std::vector<float> window;               // the current track's last (at most 20) graded peaks
  std::optional<float> peak;               // the current track's latest levels
  std::optional<float> rms;
  double started = 0;     // when the current track became current
  double not_before = 0;  // the earliest time the next track may become current
  std::uint64_t route_misses = 0;  // readings above -50 dB while the link showed no signal
  std::uint64_t good_streak = 0;   // good gradings in a row
  friend bool operator==(const Wizard&, const Wizard&) = default;
};

// One evaluation's input.
struct LinkCheckInput {
  bool link_seen = false;        // the link reported a meter row for the current track
  std::uint32_t link_level = 0;  // that row's peak (0..127)
  ReadingBlock readings;         // possibly empty
};

struct RenameRequest {
  std::uint32_t i = 0;
  std::string expect;  // the track's present name
  std::string name;    // the new name
  friend bool operator==(const RenameRequest&, const RenameRequest&) = default;
};

// Every track waiting, none current, started = not_before = now.
Wizard new_wizard(const std::vector<std::pair<std::uint32_t, std::string>>& tracks, double now);

// One evaluation of one reading block.
void check_track_level(Wizard& w, double now, const LinkCheckInput& input);

// Leaves the current track (if any): no current track, no candidate, an empty window, no
// levels, both counters 0. The track itself keeps its state.
void clear_current(Wizard& w);

// Sets the rename target of the first track with index `i` (none: nothing); a changed target
// clears `renamed`.
void set_rename_target(Wizard& w, std::uint32_t i, std::optional<std::string> target);

// The next rename to carry out: the first done track not yet renamed whose target differs from
// its name beyond ASCII letter case. Marks it renamed, so a failed rename is not repeated until
// the target changes.
std::optional<RenameRequest> next_rename(Wizard& w);

// The track as its entry in the status record and the server sync.
status::SoundTrack track_entry(const CheckTrack& t);

}  // namespace lk::soundcheck
