// The page's commands against the fake runner, through the real runner connection.
#include "gui/app/commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/platform/pipe_name.hpp"
#include "gui/app/app_rig_testing.hpp"
#include "gui/app/ui_state.hpp"
#include "testing/fake_runner.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

using testing_rig::AppRig;
using testing_rig::ok_null;
using testing_rig::rejected;
using testing::FakeRunner;

// A paired, idle runner whose last update check went well. Its checks count of 3 is the number
// CheckUpdatesPendingThenFailed later finds in checks_before.
const std::string kPairedIdle =
    R"({"runner_version":"0.3.12",)" + testing::kPairedDevice + R"(,"state":"idle","update":{"status":"up_to_date","checks":3,"check_ok":true}})";


// Each test starts with a live connection to its own fake runner socket, with the start-up traffic
// already finished, so whatever a test then counts or lists was caused by its own commands.
class Commands : public ::testing::Test {
 protected:
  // The snapshot is set before connecting so that the first subscription already receives it. Both
  // waits matter: sent() skips exactly two requests, and tests that read the last view or count
  // views need the first one to have arrived.
  void SetUp() override {
    runner.emplace(testing::make_temp_dir("pipe") / "runner.sock");
    runner->set_snapshot(kPairedIdle);
    rig.connect(runner->path());
    ASSERT_TRUE(runner->wait_for_requests(2));  // hello, subscribe
    ASSERT_TRUE(rig.shell.wait_for("view", 1));
  }
  // The request lines after hello and subscribe, without their ids.
  std::vector<std::string> sent() {
    // The 2 drops hello and subscribe, which SetUp has already waited for, so index 0 is the
    // test's first command.
    return testing_rig::lines_without_ids(runner->requests(), 2);
  }

  // Optional because the socket path is only made in SetUp. Declared before the rig, so it is
  // destroyed after it and the connection never outlives its runner.
  std::optional<FakeRunner> runner;
  AppRig rig{async::system_clock()};
};

// The wrong case is tried at both gates. "Pause" stops at the permission check, while "PAUSE" is
// given straight to dispatch_command, which must return false and leave the reply function
// uncalled, since the caller still has to answer. The single line in sent() shows that only the
// exact name reached the runner.
TEST_F(Commands, PermissionsAndCase) {
  EXPECT_EQ(rig.invoke("Pause"), rejected("Command Pause not allowed by ACL"));
  EXPECT_EQ(rig.invoke("plugin:event|emit"), rejected("Command plugin:event|emit not allowed by ACL"));
  bool replied = false;
  EXPECT_FALSE(dispatch_command(rig.app, Invoke{"PAUSE", json::Value{}}, [&](InvokeResult) { replied = true; }));
  EXPECT_FALSE(replied);
  EXPECT_EQ(rig.invoke("pause"), ok_null());
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"cmd":"pause"})"});
}

// A required key that is null counts as missing, not as a wrong type, and a call without any JSON
// arguments gets its own reason. In a list the first element of the wrong type is the one
// reported: ["a",1] complains about the 1.
TEST_F(Commands, InvalidArgumentsSendNothing) {
  const struct {
    const char* command;
    // None stands for a call with a bytes payload, which differs from "{}", an object without the
    // key.
    std::optional<std::string> args;
    const char* sentence;
  } cases[] = {
      {"confirm_band", "{}",
       "invalid args `yes` for command `confirm_band`: command confirm_band missing required key yes"},
      {"confirm_band", R"({"yes":null})",
       "invalid args `yes` for command `confirm_band`: command confirm_band missing required key yes"},
      {"confirm_band", R"({"yes":"true"})",
       "invalid args `yes` for command `confirm_band`: invalid type: string \"true\", expected a boolean"},
      {"bitwig_trial", std::nullopt,
       "invalid args `yes` for command `bitwig_trial`: command bitwig_trial expected a value for key yes but the "
       "IPC call used a bytes payload"},
      {"bitwig_export", R"({"name":3})",
       "invalid args `name` for command `bitwig_export`: invalid type: integer `3`, expected a string"},
      {"older_send", R"({"keys":["a",1]})",
       "invalid args `keys` for command `older_send`: invalid type: integer `1`, expected a string"},
      {"pair_start", R"({"deviceName":"x"})",
       "invalid args `server` for command `pair_start`: command pair_start missing required key server"},
      {"pair_start", R"({"server":"https://band.example","deviceName":false})",
       "invalid args `deviceName` for command `pair_start`: invalid type: boolean `false`, expected a string"},
  };
  // The last pair_start row has a valid server and a bad deviceName, so it shows that all
  // arguments are read before anything is sent.
  for (const auto& c : cases) EXPECT_EQ(rig.invoke(c.command, c.args), rejected(c.sentence)) << c.command;
  EXPECT_EQ(rig.invoke("confirm_band", R"({"yes":true})"), ok_null());
  // Requests are recorded in order, so one leaked by a rejected row would appear here ahead of the
  // valid call.
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"cmd":"confirm_band","yes":true})"});
}

TEST_F(Commands, PairStartChecksAndTrims) {
  const struct {
    const char* args;
    const char* line;  // nullptr: refused with the server sentence
  } cases[] = {
      {R"({"server":"  https://band.example \t","deviceName":" Drum Room "})",
       R"({"cmd":"pair_start","device_name":"Drum Room","server":"https://band.example"})"},
      {R"({"server":"http://band.example:8080"})", R"({"cmd":"pair_start","server":"http://band.example:8080"})"},
      {R"({"server":"HTTPS://Band.Example/x","deviceName":"   "})",
       R"({"cmd":"pair_start","server":"HTTPS://Band.Example/x"})"},
      {R"({"server":"https://band.example","deviceName":""})", R"({"cmd":"pair_start","server":"https://band.example"})"},
      {R"({"server":"https://band.example","deviceName":null})",
       R"({"cmd":"pair_start","server":"https://band.example"})"},
      {R"({"server":"band.example"})", nullptr},
      {R"({"server":"ftp://band.example"})", nullptr},
      {R"({"server":"https://"})", nullptr},
      {R"({"server":"mailto:someone@band.example"})", nullptr},
      {R"({"server":""})", nullptr},
  };
  // Grows only for accepted rows, so the final comparison also proves that no refused address was
  // sent.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.line) {
      EXPECT_EQ(rig.invoke("pair_start", c.args), ok_null()) << c.args;
      expected.push_back(c.line);
    } else {
      EXPECT_EQ(rig.invoke("pair_start", c.args), rejected(std::string(kEnterServer))) << c.args;
    }
  }
  EXPECT_EQ(sent(), expected);
}

// A missing list and a null list both mean no choice was made, so neither keys nor skip_rest is
// sent. An empty list is a choice of nothing: it goes out as keys [] with skip_rest true. The
// order of the keys is kept, so "b","a" is not sorted.
TEST_F(Commands, OlderSendKeys) {
  EXPECT_EQ(rig.invoke("older_send", "{}"), ok_null());
  EXPECT_EQ(rig.invoke("older_send", R"({"keys":null})"), ok_null());
  EXPECT_EQ(rig.invoke("older_send", R"({"keys":[]})"), ok_null());
  EXPECT_EQ(rig.invoke("older_send", R"({"keys":["b","a"]})"), ok_null());
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"cmd":"older_send"})", R"({"cmd":"older_send"})",
                                              R"({"cmd":"older_send","keys":[],"skip_rest":true})",
                                              R"({"cmd":"older_send","keys":["b","a"],"skip_rest":true})"}));
}

// The runner's own sentence is shown unchanged when it has one. With an empty sentence the text is
// chosen from the error code, here "busy".
TEST_F(Commands, RunnerErrorsPassThrough) {
  runner->script("session_start", {FakeRunner::Answer::Error, "no_link", "Bitwig isn't connected."});
  runner->script("rescan", {FakeRunner::Answer::Error, "busy", ""});
  EXPECT_EQ(rig.invoke("session_start"), rejected("Bitwig isn't connected."));
  EXPECT_EQ(rig.invoke("rescan"), rejected("The runner is busy. Try again in a moment."));
}

// Covers the life of the pending check: it is recorded while the request is unanswered, blocks a
// second request, survives a successful answer and is dropped on a failed one.
TEST_F(Commands, CheckUpdatesPendingThenFailed) {
  runner->script("check_updates", {FakeRunner::Answer::Late});
  // The late answer keeps this invoke waiting, so it needs its own thread while the test goes on
  // to look at the state in between.
  auto first = std::async(std::launch::async, [&] { return rig.invoke("check_updates"); });
  // The third request after hello and subscribe is check_updates itself. Once it has arrived, the
  // pending check must already be stored, which means it is recorded before the request is sent.
  ASSERT_TRUE(runner->wait_for_requests(3));
  ASSERT_TRUE(rig.sh.update_check.load());
  EXPECT_EQ(rig.sh.update_check.load()->checks_before, 3u);
  // A second call while the first is pending sends nothing.
  EXPECT_EQ(rig.invoke("check_updates"), ok_null());
  // Only now can the first call finish. The test must release the answer before first.get(), or
  // both threads would wait for each other.
  runner->release_late();
  EXPECT_EQ(first.get(), ok_null());
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"cmd":"check_updates"})"});
  EXPECT_TRUE(rig.sh.update_check.load());  // settled later by the refresh

  // A failed request drops the pending check and refreshes before the rejection.
  rig.sh.update_check.store(std::nullopt);
  // The pending check was cleared by hand just above, because otherwise the next call would
  // succeed at once without sending anything.
  runner->script("check_updates", {FakeRunner::Answer::Error, "busy", "Not now."});
  const std::size_t views = rig.shell.count("view");
  EXPECT_EQ(rig.invoke("check_updates"), rejected("Not now."));
  EXPECT_FALSE(rig.sh.update_check.load());
  EXPECT_GE(rig.shell.count("view"), views + 2);  // one for the check under way, one after the failure
  // The failure left nothing pending, so this call asks the runner again instead of succeeding
  // silently.
  EXPECT_EQ(rig.invoke("check_updates"), rejected("Not now."));
  // Three in all: the late one and the two that were refused. The call made while the first was
  // pending is not among them.
  EXPECT_EQ(sent().size(), 3u);
}

// Compares the whole JSON text, so a page that asks for the view gets exactly what the last event
// carried.
TEST_F(Commands, GetViewIsTheLastViewEvent) {
  EXPECT_EQ(rig.invoke("get_view"), InvokeResult(rig.shell.payloads("view").back()));
}

// The second dismissal replaces the first: 1700000100 + 2592000 (30 days of 86400 seconds) gives
// the 1702592100 in the file.
TEST_F(Commands, ShareDismissWritesNowPlusThirtyDays) {
  rig.sh.ui_state_path = testing::sandbox().state_home / "larkspire" / "window.json";
  rig.now = 1'700'000'000;
  EXPECT_EQ(rig.invoke("share_dismiss"), ok_null());
  rig.now = 1'700'000'100;
  EXPECT_EQ(rig.invoke("share_dismiss"), ok_null());
  EXPECT_EQ(load_ui_state(rig.sh.ui_state_path).card_hidden_until, 1'700'000'100 + 2592000);
  EXPECT_EQ(rig.invoke("share_nudge_dismiss"), ok_null());
  // The exact text fixes the key order and shows that dismissing the nudge keeps the hidden-until
  // time written before it.
  EXPECT_EQ(testing::read_file(*rig.sh.ui_state_path),
            R"({"card_hidden_until":1702592100,"nudge_last":0,"nudge_dismissed":0,"setup_card_dismissed":false,)"
            R"("first_practice_seen":false,"ardour_told":""})");
  // Dismissals are the window's own memory and never go to the runner.
  EXPECT_TRUE(sent().empty());
}

// Here ui_state_path is left unset, so the dismissal counts for the running window but no file is
// created.
TEST_F(Commands, ShareDismissWithoutAFileChangesNothingOnDisk) {
  EXPECT_EQ(rig.invoke("share_dismiss"), ok_null());
  EXPECT_EQ(rig.sh.share_state.load().card_hidden_until, rig.now + 2592000);
  EXPECT_FALSE(std::filesystem::exists(testing::sandbox().state_home / "larkspire" / "window.json"));
}

// Nothing listens on this socket path. Requests are still answered with a sentence, and a
// check_updates that could not be sent leaves no pending check behind to block the next one.
TEST(CommandsWithoutRunner, EveryRequestIsRefused) {
  AppRig rig(async::system_clock());
  rig.connect(testing::make_temp_dir("pipe") / "nobody.sock");
  for (const char* c : {"pause", "resume", "retry_now", "check_updates"})
    EXPECT_EQ(rig.invoke(c), rejected("The runner isn't running.")) << c;
  EXPECT_FALSE(rig.sh.update_check.load());
}

// The rig is never connected, so no view exists until refresh is called by hand. Until then the
// answer is JSON null, not an error.
TEST(CommandsWithoutRunner, GetViewIsNullBeforeTheFirstRefresh) {
  AppRig rig(async::system_clock());
  EXPECT_EQ(rig.invoke("get_view"), ok_null());
  refresh(rig.app);
  EXPECT_EQ(rig.invoke("get_view"), InvokeResult(rig.shell.payloads("view").back()));
}

}  // namespace
}  // namespace lk::gui
