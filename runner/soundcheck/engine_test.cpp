/*
 * Drives the soundcheck engine one pass at a time against a scripted link, an optional scripted
 * capture and clocks set by hand, so no test waits for real time. The rig owns the shared engine
 * state and carries the capture from one pass into the next. A test edits the link script, sends
 * commands or moves a clock, runs passes, then checks the returned view and upload along with the
 * engine's own fields. `now` counts seconds and paces attempts and timeouts, while `wall` counts
 * nanoseconds and is what template file times are measured against.
 */
#include "runner/soundcheck/engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner/soundcheck/engine_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::soundcheck {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::write_file;
using status::SoundCommand;
using testing::FakeLevels;
using testing::FakeLink;
using testing::audio_tracks;

constexpr std::int64_t kEngineSecond = 1'000'000'000;
constexpr std::uint32_t kGoodLink = 106;  // about -9.9 dB: in the good range

// Splits the time into whole seconds and a remainder, so 1'500'000'000 becomes 1 s and 500'000'000
// ns. The time must not be negative, because its remainder would not be a valid nanosecond field.
// A failed ASSERT leaves only this helper, and the calling test runs on.
void engine_set_mtime(const fs::path& p, std::int64_t nanos) {
  const timespec t{static_cast<time_t>(nanos / kEngineSecond), static_cast<long>(nanos % kEngineSecond)};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Holds everything a pass needs between calls. The file clock set in the constructor captures
// `this`, so a rig has to stay where it was built.
struct EngineRig {
  SharedEngine shared;
  FakeLink link;
  fs::path home = make_temp_dir("home");
  double now = 0;
  std::int64_t wall = 1'700'000'000 * kEngineSecond;
  std::unique_ptr<LevelSource> capture;
  FakeLevels* levels = nullptr;  // the capture, while the rig holds one

  EngineRig() {
    // Reads `wall` at each call, so a test that moves `wall` later changes what the engine sees
    // without installing a new clock.
    shared.engine.file_now = [this] { return wall; };
    link.edit([](FakeLink::Script& s) {
      s.inputs = audio_tracks({{0, "Vocals"}, {1, "Guitar"}, {2, "Bass"}});
    });
  }
  SoundcheckEngine& e() { return shared.engine; }

  // The raw pointer is taken before ownership moves away. It keeps naming the same object while
  // the capture travels into a pass and back, and is good only as long as passes hand that capture
  // back.
  void use_capture(CaptureNode node) {
    auto c = std::make_unique<FakeLevels>(std::move(node));
    levels = c.get();
    capture = std::move(c);
  }
  PassResult pass(std::vector<SoundCommand> commands = {}) {
    PassResult r = run_engine_pass(shared, commands, std::move(capture), link, now, home);
    // The pass took ownership of the capture, so it has to be put back or the next pass would run
    // without one. The returned result's own `capture` is therefore empty, and tests reach the
    // fake through `levels`.
    capture = std::move(r.capture);
    return r;
  }
  // Passes 100 ms apart.
  PassResult passes(int n) {
    PassResult last;
    for (int k = 0; k < n; ++k) {
      // Time moves before the pass, so passes(10) ends one second later with its last pass at that
      // moment. With n = 0 nothing runs and a default result comes back.
      now += 0.1;
      last = pass();
    }
    return last;
  }
  // Every track's link meter at `value`.
  void meters(std::uint32_t value) {
    link.edit([value](FakeLink::Script& s) {
      // The rows use the indexes 0 to 2 of the three tracks that the constructor scripts, so a
      // test that scripts other tracks needs its own meters.
      s.meters = proglink::Meters{true, {{0, value, value, true}, {1, value, value, true}, {2, value, value, true}}};
    });
  }
  // Walks every track to done on good link meters.
  void walk_all() {
    meters(kGoodLink);
    // Gives up after 300 passes, which is 30 s of engine time, without failing, so callers check
    // the outcome themselves. A skipped track does not satisfy the condition. The wizard is tested
    // first because it may not exist before the first pass.
    for (int k = 0; k < 300 && !(e().wizard && std::ranges::all_of(e().wizard->tracks, [](const CheckTrack& t) {
                                   return t.state == TrackCheckState::Done;
                                 }));
         ++k) {
      now += 0.1;
      pass();
    }
  }
  fs::path save_template(const std::string& name, std::int64_t at, const std::string& content = "P") {
    const fs::path folder = bitwig_templates_folder(home) / (name + ".bwtemplate");
    write_file(folder / "template.bwproject", content);
    // Writing the file stamps it with the real time, so the scripted time has to be set after the
    // write.
    engine_set_mtime(folder / "template.bwproject", at);
    return folder;
  }
};

// The placeholder lets a comparison fail with a readable message when a pass returns no view.
std::string phase(const PassResult& r) { return r.view ? r.view->phase : "<none>"; }

TEST(SoundcheckEngine, RecordWithoutACheck) {
  EngineRig r;
  EXPECT_EQ(r.pass().view, std::nullopt);
  // The step alone, with no check id, is enough to give a view, but an inactive one.
  r.e().step = StepUploaded{"Band", 3, false};
  auto v = r.pass().view;
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->active);
  EXPECT_EQ(v->phase, "uploaded");
  EXPECT_EQ(v->source, "none");
}

TEST(SoundcheckEngine, BlockedReasons) {
  struct Case {
    const char* name;
    bool connected;
    std::optional<std::vector<proglink::InputTrack>> inputs;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"not connected", false, audio_tracks({{0, "A"}}), "no_link"},
      {"inputs fail", true, std::nullopt, "no_link"},
      {"no audio tracks", true, std::vector<proglink::InputTrack>{}, "no_tracks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig r;
    r.link.edit([&](FakeLink::Script& s) {
      s.connected = c.connected;
      s.inputs = c.inputs;
    });
    // Setting the id by hand stands for a reply that opened a check; the next pass then tries to
    // start it.
    r.e().check_id = 7;
    auto v = r.pass().view;
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->active);
    EXPECT_EQ(v->phase, "no_tracks");
    EXPECT_EQ(v->why, c.why);
    EXPECT_EQ(v->source, "link");
    // A blocked start must leave the program's tracks untouched.
    EXPECT_EQ(r.link.calls().arms, 0);
  }
}

TEST(SoundcheckEngine, StartAttemptsAtMostEveryTwoSeconds) {
  for (double gap : {1.5, 2.0}) {
    SCOPED_TRACE(gap);
    EngineRig r;
    // An empty track list keeps the check blocked, so each further attempt shows up as another
    // inputs call.
    r.link.edit([](FakeLink::Script& s) { s.inputs = std::vector<proglink::InputTrack>{}; });
    r.e().check_id = 7;
    r.now = 10;
    r.pass();
    // From 10 s, the second pass falls at 11.5 s, which is too early, or at exactly 12 s, which
    // already counts.
    r.now += gap;
    r.pass();
    EXPECT_EQ(r.link.calls().inputs, gap >= 2.0 ? 2 : 1);
  }
}

TEST(SoundcheckEngine, StartArmsOnceAndWalksTheTracksOnLinkMeters) {
  EngineRig r;
  r.e().check_id = 7;
  auto first = r.pass();
  EXPECT_EQ(phase(first), "checking");
  EXPECT_EQ(r.link.calls().arms, 1);
  ASSERT_TRUE(first.relaying);
  r.walk_all();
  auto v = r.pass().view;
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->phase, "all_done");
  EXPECT_EQ(v->done, 3u);
  EXPECT_EQ(v->tracks.at(1).input_name, "Input 2");  // channel i + 1 of the link's meter
  // The wizard's start does not arm again within the check.
  r.e().step = StepIdle{};
  // Five seconds is past the two-second gap between start attempts, so that limit cannot be what
  // keeps the arm count at 1.
  r.now += 5;
  r.pass();
  EXPECT_EQ(r.link.calls().arms, 1);
}

TEST(SoundcheckEngine, ConfirmBeforeTheLastTrackIsKeptUntilAllAreDone) {
  EngineRig r;
  r.e().check_id = 7;
  r.pass();
  r.now += 0.1;
  // The confirmation arrives while tracks are still open. It is remembered, and the pass that
  // finishes the last track uses it up and moves on without a second command.
  r.pass({{SoundCommand::Confirm, 0}});
  EXPECT_TRUE(r.e().confirm);
  EXPECT_TRUE(std::holds_alternative<StepChecking>(r.e().step));
  r.walk_all();
  EXPECT_TRUE(std::holds_alternative<StepSaveTemplate>(r.e().step));
  EXPECT_FALSE(r.e().confirm);
  // The save time comes from the file clock and not from `now`, because it is later compared with
  // file modification times.
  EXPECT_EQ(r.e().save_time, r.wall);
  auto v = r.pass().view;
  EXPECT_EQ(v->phase, "save_template");
  EXPECT_EQ(v->instruction, (status::SoundInstruction{"save_template", std::nullopt, std::nullopt}));
}

TEST(SoundcheckEngine, SkipCommands) {
  EngineRig r;
  r.e().check_id = 7;
  r.pass();
  r.meters(kGoodLink);
  r.passes(2);  // track 0 current, its input being found
  ASSERT_EQ(r.e().wizard->current, 0u);
  // Marked done by hand so that one of the skips below meets a finished track.
  r.e().wizard->tracks[2].state = TrackCheckState::Done;
  r.now += 0.1;
  // Covers a finished track, the current track and an index that no track has; the last must
  // change nothing.
  r.pass({{SoundCommand::Skip, 2}, {SoundCommand::Skip, 0}, {SoundCommand::Skip, 99}});
  const Wizard& w = *r.e().wizard;
  EXPECT_EQ(w.tracks[2].state, TrackCheckState::Done);     // a done track stays done
  EXPECT_EQ(w.tracks[0].state, TrackCheckState::Skipped);  // the current one is left ...
  EXPECT_EQ(w.current, 1u);                                // ... and the next one taken
}

TEST(SoundcheckEngine, LinkMeterOfZeroGivesSilentEntriesAndLocksNothing) {
  EngineRig r;
  r.e().check_id = 7;
  r.pass();
  r.meters(0);
  r.passes(10);
  const Wizard& w = *r.e().wizard;
  EXPECT_EQ(w.tracks[0].input, std::nullopt);
  ASSERT_FALSE(r.e().levels.empty());
  const LevelEntry& last = r.e().levels.back();
  // Link value 0 is a peak of -120 dB, and the entry's RMS lies 6 dB lower, below the floor that
  // levels_to_db keeps. The `true` with an empty input means the input is known to be undecided,
  // which the report writes as null.
  EXPECT_EQ(last, (LevelEntry{0, true, std::nullopt, -120.0f, -126.0f, "link"}));
}

TEST(SoundcheckEngine, PipewireWithoutBlocksStillEvaluates) {
  EngineRig r;
  r.use_capture({"alsa_input.usb-Box-00", "Box", std::string("Box"), 4, true});
  r.e().check_id = 7;
  r.pass();
  r.passes(1);  // the first track becomes current
  // No block was ever queued, so the silent state has to come from elapsed time alone.
  r.now += 16;
  auto v = r.pass().view;
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->source, "pipewire");
  EXPECT_EQ(v->interface, "Box");
  EXPECT_EQ(v->tracks.at(0).state, TrackCheckState::Silent);
}

TEST(SoundcheckEngine, NeedsInputShowsWhichInputToPick) {
  EngineRig r;
  r.use_capture({"n", "Box", std::nullopt, 4, false});
  r.e().check_id = 7;
  r.pass();
  r.meters(0);  // the track shows no signal while channel 2 is loud
  for (int k = 0; k < 40; ++k) {
    // A pass drains the queue, so every round needs a fresh block. Forty rounds make four seconds
    // with input 2 at -20 dB, 40 dB above input 1.
    r.levels->push({{1, -60.0f, -63.0f}, {2, -20.0f, -23.0f}});
    r.now += 0.1;
    r.pass();
  }
  auto v = r.pass().view;
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->tracks.at(0).state, TrackCheckState::NeedsInput);
  EXPECT_EQ(v->instruction, (status::SoundInstruction{"pick_input", "Vocals", "Input 2"}));
  const LevelEntry& last = r.e().levels.back();
  EXPECT_EQ(last, (LevelEntry{0, true, 2u, -20.0f, -23.0f, "pipewire"}));
}

TEST(SoundcheckEngine, LevelListKeepsTheNewest80) {
  EngineRig r;
  // Adds tracks 0 to 80, so the 81st entry pushes out track 0 and leaves 1 to 80.
  for (std::uint32_t k = 0; k < 81; ++k) add_level_entry(r.e(), LevelEntry{k, false, std::nullopt, 0, 0, "link"});
  ASSERT_EQ(r.e().levels.size(), 80u);
  EXPECT_EQ(r.e().levels.front().track, 1u);
  EXPECT_EQ(r.e().levels.back().track, 80u);
}

TEST(SoundcheckEngine, WantLevelsWithoutACheckOnlyWhileLive) {
  EngineRig r;
  r.e().want_levels = true;
  r.meters(64);
  r.passes(3);
  EXPECT_TRUE(r.e().levels.empty());
  // Only this edit separates the three passes that recorded nothing from the two that record.
  r.link.edit([](FakeLink::Script& s) { s.busy = {true, false}; });
  auto res = r.passes(2);
  EXPECT_TRUE(res.relaying);
  EXPECT_EQ(res.view, std::nullopt);
  // Two passes with three rows each give six entries. Index 1 is therefore track 1 of the first
  // pass, and value 64 is about -29.8 dB.
  ASSERT_EQ(r.e().levels.size(), 6u);  // one per meter row on every pass
  EXPECT_EQ(r.e().levels[1], (LevelEntry{1, false, std::nullopt, link_level_db(64), link_level_db(64), "link"}));
}

// Brings the rig to save_template.
void to_save_template(EngineRig& r) {
  // The confirmation goes in with the very first pass and is kept, so finishing the walk is enough
  // to reach the step. The ASSERT ends only this helper.
  r.e().check_id = 7;
  r.pass({{SoundCommand::Confirm, 0}});
  r.walk_all();
  ASSERT_TRUE(std::holds_alternative<StepSaveTemplate>(r.e().step));
}

TEST(SoundcheckEngine, TemplateMustStayUnchangedForThreeSeconds) {
  EngineRig r;
  to_save_template(r);
  r.save_template("Old", r.wall - kEngineSecond);  // saved before the step: never taken
  const fs::path folder = r.save_template("Band", r.wall + kEngineSecond);
  // A file in the `project` folder sets template_has_project but does not appear among the
  // uploaded files below.
  write_file(folder / "project" / "x", "y");
  // The name of this preferences file is where the "5.2" in the upload comes from.
  write_file(fs::path(r.home) / ".BitwigStudio" / "prefs" / "5.2.prefs", "");
  r.now += 1;
  r.pass();  // first seen
  r.now += 2;
  r.pass();
  // A new modification time restarts the wait. The change is seen at 4 s on this test's clock, so
  // 6.5 s is too early and 7.5 s is enough.
  r.save_template("Band", r.wall + 2 * kEngineSecond);  // written again
  r.now += 1;
  EXPECT_EQ(r.pass().upload, std::nullopt);
  r.now += 2.5;
  EXPECT_EQ(r.pass().upload, std::nullopt);  // 2.5 s after the last change
  r.now += 1;
  auto res = r.pass();
  EXPECT_EQ(phase(res), "uploading");
  ASSERT_TRUE(res.upload.has_value());
  // "UA==" is the base64 form of the single byte "P" that save_template writes. The interface is
  // empty because this rig has no capture.
  EXPECT_EQ(*res.upload,
            R"({"files":[{"b64":"UA==","name":"template.bwproject"}],"interface":"","program":"bitwig",)"
            R"("program_version":"5.2","template":"Band"})");
  EXPECT_EQ(r.pass().upload, std::nullopt);  // handed over once
  EXPECT_TRUE(r.e().template_has_project);
  r.e().step = StepUploaded{"Band", 4, true};
  auto v = r.pass().view;
  EXPECT_EQ(v->why, "template_has_project");
  EXPECT_EQ(v->template_name, "Band");
  EXPECT_EQ(v->version, 4u);
  EXPECT_EQ(v->unchanged, true);
}

TEST(SoundcheckEngine, BackupFailureAndRetry) {
  EngineRig r;
  to_save_template(r);
  // Attached only after the walk, which therefore ran on link meters alone.
  r.use_capture({"alsa_input.usb-Box_4-00.analog", "Box Pro", std::string("Box_4"), 2, true});
  const fs::path folder = r.save_template("Band", r.wall + kEngineSecond);
  // Together with template.bwproject this makes nine files.
  for (int k = 0; k < 8; ++k) write_file(folder / ("f" + std::to_string(k)), "x");  // one file too many
  r.now += 1;
  r.pass();
  r.now += 3;
  auto failed = r.pass();
  EXPECT_EQ(phase(failed), "upload_failed");
  EXPECT_EQ(failed.view->error, kTooBigText);
  // Retry: only a template saved from now on counts.
  r.wall += 10 * kEngineSecond;
  r.now += 1;
  auto retried = r.pass({{SoundCommand::Retry, 0}});
  EXPECT_EQ(phase(retried), "save_template");
  EXPECT_EQ(r.e().save_time, r.wall);
  // Two passes five seconds apart would be long enough to accept an unchanged template, so only
  // its age can rule it out.
  r.now += 5;
  r.pass();
  r.now += 5;
  EXPECT_EQ(phase(r.pass()), "save_template");  // the old template is not taken
  for (int k = 0; k < 8; ++k) fs::remove(folder / ("f" + std::to_string(k)));
  r.save_template("Band", r.wall + kEngineSecond);
  r.now += 1;
  r.pass();
  r.now += 3;
  auto res = r.pass();
  EXPECT_EQ(phase(res), "uploading");
  ASSERT_TRUE(res.upload.has_value());
  EXPECT_NE(res.upload->find(R"("interface":"Box_4")"), std::string::npos);  // the USB name wins
}

}  // namespace
}  // namespace lk::soundcheck
