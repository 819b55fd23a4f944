/*
 * Drives the wizard's level rules and rename bookkeeping with hand-made readings and a clock that
 * moves only when a test sets it. Most level tests build a Rig, feed blocks through eval and then
 * read the wizard's fields directly, so they pin the internal counters as well as the track
 * states. The usual path is three evaluations to lock an input, then gradings of that channel,
 * with the link left unseen unless the case is about routing. The rename tests bypass the level
 * rules and set a track's state by hand.
 */
#include "runner/soundcheck/wizard.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lk::soundcheck {
namespace {

using S = TrackCheckState;

// A block with the given peaks (channel -> dB); RMS 3 dB below.
ReadingBlock block(const std::map<std::uint32_t, float>& peaks) {
  ReadingBlock b;
  // The map iterates in ascending channel order, so of two equal peaks the higher channel stands
  // later in the block; the tie test depends on this.
  for (auto [ch, db] : peaks) b.push_back({ch, db, db - 3.0f});
  return b;
}

struct Rig {
  // The session indices 4, 7 and 9 differ from the positions 0, 1 and 2, so a mix-up of the two
  // shows.
  Wizard w = new_wizard({{4, "Vocals"}, {7, "Guitar"}, {9, "Bass"}}, 0.0);
  double now = 0.0;

  // With the defaults the link reports no row for the track, so routing stays unknown and no route
  // miss is counted.
  void eval(const ReadingBlock& b, bool link_seen = false, std::uint32_t link_level = 0) {
    check_track_level(w, now, {link_seen, link_level, b});
  }
  void eval_n(int n, const ReadingBlock& b, bool link_seen = false, std::uint32_t link_level = 0) {
    for (int k = 0; k < n; ++k) eval(b, link_seen, link_level);
  }
  // Locks `ch` for the current track with three evaluations in a row.
  void lock(std::uint32_t ch) { eval_n(3, block({{ch, -20.0f}})); }
  // value() throws when no track is current, so this must not be used between a finished track and
  // the start of the next one.
  const CheckTrack& current() const { return w.tracks.at(w.current.value()); }
};

TEST(TrackLevelRules, NewWizard) {
  Rig r;
  ASSERT_EQ(r.w.tracks.size(), 3u);
  EXPECT_EQ(r.w.tracks[1], (CheckTrack{.name = "Guitar", .i = 7}));
  EXPECT_EQ(r.w.current, std::nullopt);
  EXPECT_EQ(r.w.candidate, std::nullopt);
}

TEST(TrackLevelRules, AnInputLocksAfterThreeLoudestEvaluationsInARow) {
  Rig r;
  auto two_loudest = block({{1, -30.0f}, {2, -12.0f}, {3, -50.0f}});
  // The evaluation that makes the first track current also counts towards its candidate: two
  // evaluations already give a count of 2.
  r.eval_n(2, two_loudest);
  EXPECT_EQ(r.w.current, 0u);
  EXPECT_EQ(r.current().state, S::Listening);
  EXPECT_EQ(r.w.candidate, 2u);
  EXPECT_EQ(r.w.candidate_count, 2u);
  EXPECT_EQ(r.current().input, std::nullopt);

  r.eval(two_loudest);
  EXPECT_EQ(r.current().input, 2u);
  EXPECT_EQ(r.current().input_name, "Input 2");
  EXPECT_EQ(r.current().state, S::Listening);
  EXPECT_EQ(r.current().routed, std::nullopt);
}

TEST(TrackLevelRules, AnotherLoudestChannelStartsTheCountAgain) {
  Rig r;
  r.eval_n(2, block({{2, -12.0f}, {3, -30.0f}}));
  // The evaluation that brings in the new candidate counts itself, so the count restarts at 1, not
  // 0.
  r.eval(block({{2, -30.0f}, {3, -12.0f}}));
  EXPECT_EQ(r.w.candidate, 3u);
  EXPECT_EQ(r.w.candidate_count, 1u);
}

TEST(TrackLevelRules, AnEvaluationWithoutUsableSignalClearsTheCandidate) {
  // A peak of exactly -40 dB is not above the threshold and clears the candidate just as an empty
  // block does.
  for (const ReadingBlock& quiet : {block({{2, -40.0f}}), block({}), block({{1, -41.0f}, {2, -60.0f}})}) {
    Rig r;
    r.eval_n(2, block({{2, -12.0f}}));
    r.eval(quiet);
    EXPECT_EQ(r.w.candidate, std::nullopt);
    // Four evaluations have now named channel 2, but the gap splits them into two and two, so the
    // lock needs one more.
    r.eval_n(2, block({{2, -12.0f}}));
    EXPECT_EQ(r.current().input, std::nullopt) << "the count starts again";
    r.eval(block({{2, -12.0f}}));
    EXPECT_EQ(r.current().input, 2u);
  }
}

TEST(TrackLevelRules, TheLaterOfEqualLoudestReadingsWins) {
  Rig r;
  r.eval(block({{1, -10.0f}, {2, -10.0f}}));
  EXPECT_EQ(r.w.candidate, 2u);
}

TEST(TrackLevelRules, AUsedChannelIsNeverLockedAgain) {
  Rig r;
  r.w.used_channels = {2};
  // Channel 2 is left out before the loudest is chosen. That leaves channel 1 at -45 dB, which is
  // too quiet to become the candidate.
  r.eval_n(5, block({{2, -10.0f}, {1, -45.0f}}));
  EXPECT_EQ(r.w.candidate, std::nullopt) << "the loudest unused channel is below -40 dB";
  EXPECT_EQ(r.current().input, std::nullopt);
  r.eval_n(3, block({{1, -30.0f}, {2, -3.0f}}));
  EXPECT_EQ(r.current().input, 1u);
}

TEST(TrackLevelRules, SilentAfterFifteenSecondsWithoutSignal) {
  Rig r;
  r.now = 2.0;
  r.eval(block({}));  // the track becomes current at 2 s
  // 17.0 - 2.0 is exactly 15 s, which is not yet more than the limit; 17.1 is.
  r.now = 17.0;
  r.eval(block({{1, -60.0f}}));
  EXPECT_EQ(r.current().state, S::Listening);
  r.now = 17.1;
  r.eval(block({{1, -60.0f}}));
  EXPECT_EQ(r.current().state, S::Silent);
  // Silent is not final: a usable signal can still lock an input and brings the track back to
  // listening.
  r.now = 18.0;
  r.lock(1);
  EXPECT_EQ(r.current().state, S::Listening);
  EXPECT_EQ(r.current().input, 1u);
}

TEST(TrackLevelRules, ABlockWithoutTheLockedChannelChangesNothing) {
  Rig r;
  r.lock(2);
  r.eval_n(4, block({{2, -10.0f}}), true, 0);  // graded and counted against routing
  ASSERT_EQ(r.w.route_misses, 4u);
  ASSERT_EQ(r.w.good_streak, 4u);
  Wizard before = r.w;
  // The late time shows that the silence limit does not apply once an input is locked. The level
  // 127 in the second block shows that the link's meter alone, without a reading of the channel,
  // does not settle routing.
  r.now = 100.0;
  r.eval(block({{1, -5.0f}, {3, -20.0f}}), true, 0);
  r.eval(block({}), true, 127);
  EXPECT_EQ(r.w, before);
}

TEST(TrackLevelRules, GradesByTheLoudestPeakOfTheWindow) {
  struct Case {
    const char* what;
    std::vector<float> peaks;
    S state;
    bool clip;
  };
  // One peak is enough for good or loud; only quiet waits for ten peaks.
  const Case cases[] = {
      {"-6 is good", {-6.0f}, S::Good, false},
      {"-5.9 is loud", {-5.9f}, S::Loud, false},
      {"-14 is good", {-14.0f}, S::Good, false},
      {"-14.1 nine times leaves the state", std::vector<float>(9, -14.1f), S::Listening, false},
      {"-14.1 ten times is quiet", std::vector<float>(10, -14.1f), S::Quiet, false},
      {"-1 clips", {-1.0f}, S::Loud, true},
      {"a clip stays in the window", {-0.5f, -10.0f, -10.0f}, S::Loud, true},
      {"the loudest of the window counts", {-3.0f, -20.0f}, S::Loud, false},
      {"a quiet window after a good one", {-10.0f, -20.0f}, S::Good, false},
  };
  for (const auto& c : cases) {
    Rig r;
    r.lock(1);
    // The locking evaluations do not enter the window. If they did, nine peaks of -14.1 dB would
    // already make at least ten and turn the track quiet.
    for (float p : c.peaks) r.eval(block({{1, p}}));
    EXPECT_EQ(r.current().state, c.state) << c.what;
    EXPECT_EQ(r.current().clip, c.clip) << c.what;
    // The stored levels are those of the latest reading, not of the window's loudest: {-3, -20} is
    // graded by -3 but shows -20.
    EXPECT_EQ(r.current().peak_db, c.peaks.back()) << c.what;
    EXPECT_EQ(r.current().rms_db, c.peaks.back() - 3.0f) << c.what;
    EXPECT_EQ(r.w.peak, c.peaks.back()) << c.what;
  }
}

TEST(TrackLevelRules, TheWindowForgetsAfterTwentyGradings) {
  Rig r;
  r.lock(1);
  r.eval(block({{1, -0.5f}}));
  // The clip and these 19 peaks fill the window exactly; the next grading pushes the clip out.
  r.eval_n(19, block({{1, -20.0f}}));
  EXPECT_EQ(r.current().clip, true);
  r.eval(block({{1, -20.0f}}));
  EXPECT_EQ(r.w.window.size(), 20u);
  EXPECT_EQ(r.current().clip, false);
  EXPECT_EQ(r.current().state, S::Quiet);
}

TEST(TrackLevelRules, AQuietReadingIsNeitherGradedNorCountedAgainstRouting) {
  Rig r;
  r.lock(1);
  // Twenty such readings would pass the limit of 15 misses if they counted. The levels are still
  // stored, as the last check shows.
  r.eval_n(20, block({{1, -55.0f}}), true, 0);
  r.eval_n(5, block({{1, -50.0f}}), true, 0);
  EXPECT_TRUE(r.w.window.empty());
  EXPECT_EQ(r.w.route_misses, 0u);
  EXPECT_EQ(r.current().state, S::Listening);
  EXPECT_EQ(r.current().peak_db, -50.0f);
}

TEST(TrackLevelRules, ThirtyGoodGradingsInARowFinishATrack) {
  Rig r;
  r.lock(3);
  // One short of the 30 needed, so the loud reading must set the streak back to 0 for the later
  // count to come out.
  r.eval_n(29, block({{3, -10.0f}}));
  r.eval(block({{3, -3.0f}}));
  EXPECT_EQ(r.current().state, S::Loud);
  // The loud peak stays in the 20-value window for 19 more gradings, which are loud too.
  r.eval_n(48, block({{3, -10.0f}}));
  // Of the 48 gradings 19 were loud, which leaves a streak of 29.
  EXPECT_EQ(r.current().state, S::Good);
  EXPECT_EQ(r.w.good_streak, 29u);
  r.now = 5.0;
  r.eval(block({{3, -10.0f}}));

  // The finished track keeps its input and levels, while the wizard's own working fields are
  // cleared for the next track.
  const CheckTrack& done = r.w.tracks[0];
  EXPECT_EQ(done.state, S::Done);
  EXPECT_EQ(done.input, 3u);
  EXPECT_EQ(done.peak_db, -10.0f);
  EXPECT_EQ(r.w.current, std::nullopt);
  EXPECT_EQ(r.w.used_channels, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(r.w.not_before, 8.0);
  EXPECT_EQ(r.w.candidate, std::nullopt);
  EXPECT_TRUE(r.w.window.empty());
  EXPECT_EQ(r.w.peak, std::nullopt);
  EXPECT_EQ(r.w.good_streak, 0u);

  // The next track becomes current on an evaluation at or after 3 s later.
  r.now = 7.9;
  r.eval(block({{1, -10.0f}}));
  EXPECT_EQ(r.w.current, std::nullopt);
  EXPECT_EQ(r.w.tracks[1].state, S::Waiting);
  r.now = 8.0;
  // Channel 3 is the louder one here, so choosing channel 1 proves the exclusion.
  r.eval(block({{3, -5.0f}, {1, -10.0f}}));
  EXPECT_EQ(r.w.current, 1u);
  EXPECT_EQ(r.current().state, S::Listening);
  EXPECT_EQ(r.w.started, 8.0);
  EXPECT_EQ(r.w.candidate, 1u) << "channel 3 is used by the finished track";
}

TEST(TrackLevelRules, ATrackThatDoesNotReceiveItsInputNeedsOne) {
  // The link-level 6 evaluation either carries a quiet reading (not graded: back to listening)
  // or a usable one, which is graded at once.
  struct Case {
    float peak_after;
    S state_after;
  };
  for (auto c : {Case{-60.0f, S::Listening}, Case{-30.0f, S::Quiet}}) {
    Rig r;
    r.lock(2);
    // Level 5 still counts as no signal, and 14 misses are one short of the limit. Until then the
    // readings are graded as usual.
    r.eval_n(14, block({{2, -30.0f}}), true, 5);
    EXPECT_EQ(r.current().state, S::Quiet);
    EXPECT_EQ(r.current().routed, std::nullopt);
    // The 15th miss changes the state before grading, so this reading does not enter the window.
    r.eval(block({{2, -30.0f}}), true, 5);
    EXPECT_EQ(r.current().state, S::NeedsInput);
    EXPECT_EQ(r.current().routed, false);
    std::size_t graded = r.w.window.size();
    EXPECT_EQ(graded, 14u);
    // Unseen by the link or still silent on it: no grading while the input is wrong.
    r.eval(block({{2, -10.0f}}));
    r.eval(block({{2, -10.0f}}), true, 2);
    EXPECT_EQ(r.current().state, S::NeedsInput);
    EXPECT_EQ(r.w.window.size(), graded);

    // Level 6 is the lowest that proves routing. The 14 earlier peaks are kept: with -30 dB the
    // window holds 15, enough for quiet at once. Had the two -10 dB readings been graded, the
    // result would be good.
    r.eval(block({{2, c.peak_after}}), true, 6);
    EXPECT_EQ(r.current().routed, true);
    EXPECT_EQ(r.w.route_misses, 0u);
    EXPECT_EQ(r.current().state, c.state_after);

    // Once routed, the link is no longer consulted for this track.
    r.eval_n(30, block({{2, -30.0f}}), true, 0);
    EXPECT_EQ(r.w.route_misses, 0u);
    EXPECT_EQ(r.current().state, S::Quiet);
  }
}

TEST(TrackLevelRules, RouteMissesNeedNotComeInARow) {
  Rig r;
  r.lock(2);
  for (int k = 0; k < 14; ++k) {
    r.eval(block({{2, -10.0f}}), true, 0);
    r.eval(block({{2, -10.0f}}));  // the link did not report the track this time
  }
  // 28 good gradings so far, two fewer than would finish the track before the 15th miss.
  EXPECT_EQ(r.current().state, S::Good);
  r.eval(block({{2, -10.0f}}), true, 0);
  EXPECT_EQ(r.current().state, S::NeedsInput);
}

TEST(TrackLevelRules, NoTracksLeftLeavesTheWizardAlone) {
  Wizard w = new_wizard({}, 0.0);
  // The time 10 differs from the initial 0, so the comparison would also reveal a changed started
  // or not_before.
  check_track_level(w, 10.0, {true, 100, block({{1, -10.0f}})});
  EXPECT_EQ(w, new_wizard({}, 0.0));
}

TEST(TrackRenames, OnlyDoneTracksWithADifferentTargetAreRenamedOnce) {
  Wizard w = new_wizard({{4, "Drums"}, {5, "Bass"}}, 0.0);
  set_rename_target(w, 4, "drums");
  set_rename_target(w, 5, "Bass guitar");
  EXPECT_EQ(next_rename(w), std::nullopt) << "nothing is done yet";

  w.tracks[0].state = S::Done;
  EXPECT_EQ(next_rename(w), std::nullopt) << "the same name but for letter case";
  // A skipped rename is not marked, so the track stays open for a later target.
  EXPECT_FALSE(w.tracks[0].renamed);

  set_rename_target(w, 4, "Drum kit");
  EXPECT_EQ(next_rename(w), (RenameRequest{4, "Drums", "Drum kit"}));
  // The mark is set when the request is handed out, not when the rename succeeds.
  EXPECT_TRUE(w.tracks[0].renamed);
  EXPECT_EQ(next_rename(w), std::nullopt);

  w.tracks[1].state = S::Done;
  EXPECT_EQ(next_rename(w), (RenameRequest{5, "Bass", "Bass guitar"}));
}

TEST(TrackRenames, ANewTargetClearsRenamedAndTheSameOneDoesNot) {
  // Both tracks share index 4 to show which one a target reaches.
  Wizard w = new_wizard({{4, "Drums"}, {4, "Other"}}, 0.0);
  w.tracks[0].state = S::Done;
  set_rename_target(w, 4, "Drum kit");
  ASSERT_TRUE(next_rename(w));

  set_rename_target(w, 4, "Drum kit");
  // Setting the same target again must keep the mark, or a failed rename would be requested over
  // and over.
  EXPECT_TRUE(w.tracks[0].renamed);
  EXPECT_EQ(w.tracks[1].rename_to, std::nullopt) << "only the first track with the index";

  set_rename_target(w, 4, "Kit");
  EXPECT_FALSE(w.tracks[0].renamed);
  EXPECT_EQ(w.tracks[0].rename_to, "Kit");

  set_rename_target(w, 4, std::nullopt);
  EXPECT_EQ(w.tracks[0].rename_to, std::nullopt);
  EXPECT_EQ(next_rename(w), std::nullopt);

  Wizard before = w;
  set_rename_target(w, 99, "Nobody");
  EXPECT_EQ(w, before);
}

}  // namespace
}  // namespace lk::soundcheck
