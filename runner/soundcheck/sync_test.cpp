/*
 * Checks the functions that read and write the sync messages by calling them on SoundcheckEngine
 * values held in the test, with no task, lock or web request. A case puts an engine in a known
 * state, feeds it a JSON reply or a backup outcome, and compares the fields the call may have
 * changed. Several tests start from values that differ from the expected ones, so a field left
 * untouched shows up. The last test goes the other way and compares whole reports byte for byte.
 */
#include "runner/soundcheck/sync.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lk::soundcheck {
namespace {

// Text that doesn't parse is recorded as a failure and yields a default value, so the remaining
// cases still run.
json::Value parse(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

// An engine in the middle of a check with id 7 and a wizard of two tracks.
SoundcheckEngine checking_engine() {
  // Fields that a restart resets get values of their own here: last_start_try is 12 against the
  // reset value -100, and armed_once and confirm are true. A test can then tell whether a reply
  // cleared them.
  SoundcheckEngine e;
  e.check_id = 7;
  e.wizard = new_wizard({{0, "Vocals"}, {3, "Bass"}}, 0);
  e.step = StepChecking{};
  e.armed_once = true;
  e.confirm = true;
  // The bool decides whether the report has an "input" key for the entry: true without an input is
  // written as null, false leaves the key out.
  e.levels.push_back(LevelEntry{0, true, std::nullopt, -20, -26, "link"});
  e.last_start_try = 12;
  return e;
}

TEST(SoundcheckSync, PollAndWantLevels) {
  struct Case {
    const char* reply;
    std::uint64_t poll_ms;
    bool want_levels;
  };
  // Only whole, non-negative numbers reach the clamp: 50 rises to 100 and 60000 falls to 30000,
  // while -5 and 250.5 count as absent and give 5000. So -5 does not become the lower bound.
  const std::vector<Case> cases = {
      {R"({"poll_ms":50})", 100, false},
      {R"({"poll_ms":60000})", 30000, false},
      {R"({"poll_ms":1200,"want_levels":true})", 1200, true},
      {R"({"poll_ms":"800"})", 5000, false},
      {R"({"poll_ms":-5})", 5000, false},
      {R"({"poll_ms":250.5})", 5000, false},
      {R"({"want_levels":1})", 5000, false},
      {R"({"want_levels":"yes"})", 5000, false},
      {R"(null)", 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    SoundcheckEngine e;
    // No case expects 777, so a reply without a usable poll_ms has to write the default rather
    // than keep the last value. want_levels starts true for the same reason.
    e.poll_ms = 777;
    e.want_levels = true;
    apply_soundcheck_reply(e, parse(c.reply));
    EXPECT_EQ(e.poll_ms, c.poll_ms);
    EXPECT_EQ(e.want_levels, c.want_levels);
  }
}

TEST(SoundcheckSync, SyncPeriodAndWait) {
  SoundcheckEngine e;
  // The period is the smaller of poll_ms and the cap: 30000 gives 5000 when idle and 200 when
  // relaying, while 100 is below both caps and stands.
  e.poll_ms = 30000;
  EXPECT_EQ(sync_period(e, false), std::chrono::milliseconds(5000));
  EXPECT_EQ(sync_period(e, true), std::chrono::milliseconds(200));
  e.poll_ms = 100;
  EXPECT_EQ(sync_period(e, true), std::chrono::milliseconds(100));
  EXPECT_EQ(pass_wait(e), std::chrono::milliseconds(500));
  // Wanted levels alone don't shorten the wait; it drops to 100 ms once the session is live too.
  e.want_levels = true;
  EXPECT_EQ(pass_wait(e), std::chrono::milliseconds(500));
  e.live = true;
  EXPECT_EQ(pass_wait(e), std::chrono::milliseconds(100));
  // A fresh engine drops live and want_levels, so the check id is the only cause left for the
  // short wait.
  e = SoundcheckEngine{};
  e.check_id = 1;
  EXPECT_EQ(pass_wait(e), std::chrono::milliseconds(100));
}

TEST(SoundcheckSync, ActiveAndCheckId) {
  // A reply that is active without a usable id ends check 7 and starts over; the next one
  // changes nothing more.
  for (const char* reply : {R"({"active":true})", R"({"active":true,"check_id":7.5})"}) {
    SCOPED_TRACE(reply);
    SoundcheckEngine e = checking_engine();
    apply_soundcheck_reply(e, parse(reply));
    EXPECT_EQ(e.check_id, std::nullopt);
    EXPECT_EQ(e.wizard, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<StepIdle>(e.step));
    EXPECT_FALSE(e.armed_once);
    EXPECT_FALSE(e.confirm);
    EXPECT_TRUE(e.levels.empty());
    EXPECT_EQ(e.last_start_try, -100);
    // Values that a second restart would overwrite: last_start_try would go back to -100 and the
    // step to idle. The id is already none, so the same reply finds no change.
    e.last_start_try = 3;
    e.step = StepBlocked{"no_link"};
    apply_soundcheck_reply(e, parse(reply));
    EXPECT_EQ(e.last_start_try, 3);
    EXPECT_EQ(e.step, WizardStep(StepBlocked{"no_link"}));
  }
  // The same id goes on; another one starts over with it.
  SoundcheckEngine e = checking_engine();
  apply_soundcheck_reply(e, parse(R"({"active":true,"check_id":7,"want_levels":true})"));
  EXPECT_TRUE(e.wizard.has_value());
  EXPECT_EQ(e.levels.size(), 1u);
  // Ids are signed, so -8 is a usable id that differs from 7 and drops the old wizard.
  apply_soundcheck_reply(e, parse(R"({"active":true,"check_id":-8})"));
  EXPECT_EQ(e.check_id, -8);
  EXPECT_EQ(e.wizard, std::nullopt);
  // A new check starts idle, whatever the step was.
  e.step = StepUploadFailed{"x"};
  apply_soundcheck_reply(e, parse(R"({"active":true,"check_id":9})"));
  EXPECT_TRUE(std::holds_alternative<StepIdle>(e.step));
}

TEST(SoundcheckSync, EndOfACheck) {
  struct Case {
    WizardStep before;
    WizardStep after;
  };
  // Steps that belong to the check fall back to idle. The three upload steps keep their contents
  // too, such as the error text and the version, because an upload may finish after its check has
  // ended.
  const std::vector<Case> cases = {
      {StepChecking{}, StepIdle{}},
      {StepSaveTemplate{}, StepIdle{}},
      {StepBlocked{"no_tracks"}, StepIdle{}},
      {StepUploading{}, StepUploading{}},
      {StepUploadFailed{"disk"}, StepUploadFailed{"disk"}},
      {StepUploaded{"T", 2, false}, StepUploaded{"T", 2, false}},
  };
  for (const auto& c : cases) {
    SoundcheckEngine e = checking_engine();
    e.step = c.before;
    // The take key is read from the reply even though the same reply ends the check.
    apply_soundcheck_reply(e, parse(R"({"active":false,"take_key":"F9"})"));
    EXPECT_EQ(e.step, c.after);
    EXPECT_EQ(e.check_id, std::nullopt);
    EXPECT_EQ(e.wizard, std::nullopt);
    EXPECT_TRUE(e.levels.empty());
    EXPECT_EQ(e.take_key, "F9");
  }
  // upload_failed stays visible with active false.
  SoundcheckEngine e = checking_engine();
  e.step = StepUploadFailed{"the server refused it"};
  apply_soundcheck_reply(e, parse(R"({"active":false})"));
  auto v = soundcheck_view(e);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->active);
  EXPECT_EQ(v->phase, "upload_failed");
  // Without a check, want_levels keeps the list.
  SoundcheckEngine keep;
  keep.levels.push_back(LevelEntry{1, false, std::nullopt, -3, -9, "link"});
  // This engine has no check to end, so the missing "active" changes nothing; the number 5 is no
  // string and leaves take_key empty.
  apply_soundcheck_reply(keep, parse(R"({"want_levels":true,"take_key":5})"));
  EXPECT_EQ(keep.levels.size(), 1u);
  EXPECT_EQ(keep.take_key, std::nullopt);
}

TEST(SoundcheckSync, AssignAndCommands) {
  SoundcheckEngine e = checking_engine();
  e.wizard->tracks[1].state = TrackCheckState::Done;
  e.wizard->tracks[1].rename_to = "Old";
  e.wizard->tracks[1].renamed = true;
  // Entries name a track by its number, not its position: "i":3 is tracks[1]. Entries that are no
  // object, or whose "i" is negative or missing, are passed over without stopping the ones after
  // them. A target with other characters keeps its outer spaces, as " Bass " shows.
  apply_soundcheck_reply(e, parse(R"({"active":true,"check_id":7,
      "assign":[{"i":0,"rename_to":" Bass "},{"i":3,"rename_to":"   "},5,{"i":-1,"rename_to":"X"},{"rename_to":"Y"}],
      "commands":[{"cmd":"retry"},{"cmd":"skip","track":3},{"cmd":"skip","track":0},{"cmd":"skip"},7,{"cmd":1}]})"));
  const Wizard& w = *e.wizard;
  EXPECT_EQ(w.tracks[0].rename_to, " Bass ");
  EXPECT_EQ(w.tracks[1].rename_to, std::nullopt);  // only white space clears the target
  EXPECT_EQ(w.tracks[1].state, TrackCheckState::Done);  // a done track is not skipped
  EXPECT_EQ(w.tracks[0].state, TrackCheckState::Skipped);
  EXPECT_TRUE(e.confirm);                             // kept from before; retry does nothing
  EXPECT_TRUE(std::holds_alternative<StepChecking>(e.step));

  SoundcheckEngine c = checking_engine();
  // The helper sets confirm, so it is cleared first to show that the command sets it.
  c.confirm = false;
  apply_soundcheck_reply(c, parse(R"({"active":true,"check_id":7,"commands":[{"cmd":"confirm"}]})"));
  EXPECT_TRUE(c.confirm);
}

TEST(SoundcheckSync, BackupResults) {
  struct Case {
    const char* name;
    std::expected<json::Value, std::string> result;
    WizardStep want;
  };
  // A present but empty "error" is kept as an empty text; the standard text stands in only when
  // the key is missing. "ok":"no" is not the boolean false, so that reply counts as accepted.
  const std::vector<Case> cases = {
      {"refused without error", parse(R"({"ok":false})"), StepUploadFailed{"the server refused it"}},
      {"refused with an empty error", parse(R"({"ok":false,"error":""})"), StepUploadFailed{""}},
      {"refused with a reason", parse(R"({"ok":false,"error":"quota"})"), StepUploadFailed{"quota"}},
      {"empty object", parse("{}"), StepUploaded{"Band", 0, false}},
      {"null", parse("null"), StepUploaded{"Band", 0, false}},
      {"accepted", parse(R"({"ok":true,"version":12,"unchanged":true})"), StepUploaded{"Band", 12, true}},
      {"odd types", parse(R"({"ok":"no","version":-1,"unchanged":1})"), StepUploaded{"Band", 0, false}},
      {"too big", std::unexpected(std::string("the server says the template is too big")),
       StepUploadFailed{"the server says the template is too big"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoundcheckEngine e;
    // The name in StepUploaded comes from the engine, as none of these replies carries one.
    e.template_name = "Band";
    e.step = StepUploading{};
    apply_backup_result(e, c.result);
    EXPECT_EQ(e.step, c.want);
  }
}

TEST(SoundcheckSync, ReportGolden) {
  SoundcheckEngine e = checking_engine();
  e.live = true;
  e.recording = false;
  e.interface = "Box";
  e.source = "pipewire";
  Wizard& w = *e.wizard;
  // current is a position in tracks, but the report writes that track's number: position 1 becomes
  // "current":3.
  w.current = 1;
  w.tracks[0].state = TrackCheckState::Done;
  w.tracks[0].input = 2;
  w.tracks[0].input_name = "Input 2";
  w.tracks[0].peak_db = -10.5f;
  w.tracks[0].rms_db = -16.25f;
  w.tracks[0].routed = true;
  w.tracks[1].state = TrackCheckState::Listening;
  // JSON has no NaN, so the rms value is written as null. The fractions used here are exact in
  // binary and therefore print short.
  e.levels.push_back(LevelEntry{3, true, 4u, -12.5f, std::numeric_limits<float>::quiet_NaN(), "pipewire"});
  e.levels.push_back(LevelEntry{5, false, std::nullopt, -120, -120, "link"});
  // "confirmed" is false although the helper set confirm, so it does not simply copy that flag.
  // The listening track has no input or levels yet, and those keys are left out instead of being
  // null.
  EXPECT_EQ(build_soundcheck_report(e),
            R"({"check_id":7,"interface":"Box","levels":[)"
            R"({"input":null,"peak_db":-20,"rms_db":-26,"source":"link","track":0},)"
            R"({"input":4,"peak_db":-12.5,"rms_db":null,"source":"pipewire","track":3},)"
            R"({"peak_db":-120,"rms_db":-120,"source":"link","track":5}],)"
            R"("levels_ok":true,"link":true,"session":{"live":true,"recording":false},)"
            R"("tracks":[{"i":0,"name":"Vocals"},{"i":3,"name":"Bass"}],)"
            R"("wizard":{"all_done":false,"confirmed":false,"current":3,"tracks":[)"
            R"({"clip":false,"i":0,"input":2,"input_name":"Input 2","name":"Vocals","peak_db":-10.5,"rms_db":-16.25,"routed":true,"state":"done"},)"
            R"({"clip":false,"i":3,"name":"Bass","state":"listening"}]}})");
  EXPECT_TRUE(e.levels.empty());
  // Nothing but the link flag without a check, session or wizard.
  SoundcheckEngine idle;
  // A level is waiting, but with no check and no want_levels it stays out of the body.
  idle.levels.push_back(LevelEntry{});
  EXPECT_EQ(build_soundcheck_report(idle), R"({"link":false})");
  idle.step = StepUploaded{};
  idle.wizard = new_wizard({}, 0);
  idle.step = StepUploading{};
  // A wizard without tracks is not all done, and it has no current track, hence null.
  EXPECT_EQ(build_soundcheck_report(idle),
            R"({"link":true,"tracks":[],"wizard":{"all_done":false,"confirmed":true,"current":null,"tracks":[]}})");
}

}  // namespace
}  // namespace lk::soundcheck
