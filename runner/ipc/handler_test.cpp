/*
 * Sends raw JSON request lines through a connected client to a running rig and compares the
 * replies as exact text, so key order, quoting and the place of "id" are checked along with the
 * meaning. Each test builds its own rig, puts the hub into the state its requests need, and then
 * looks past the reply at what the request left behind: raised signals, drained queues, the
 * snapshot, or the settings file read back from disk. Signal receivers are taken before the
 * requests they observe. Within a test the requests share one hub, so the order of the cases
 * matters.
 */
#include "runner/ipc/handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "runner/ipc/pipe_rig_testing.hpp"
#include "runner/state/config.hpp"

namespace lk::ipc {
namespace {

using testing::Client;
using testing::PipeRig;
namespace fs = std::filesystem;
using status::LinkCommand;
using status::OlderDecision;
using status::SoundCommand;

// One exchange, both sides without the line's "\n": `ask` takes the bare request, while text given
// to `send` has to bring its own.
struct Case {
  std::string request;
  std::string reply;
};

// Builds the expected bytes of a bad_request reply. Keys stand in alphabetical order, so "id" goes
// between "error" and "message". `id` is raw JSON text, not a value to be quoted: the string id a
// is passed as "\"a\"", and an empty view leaves the key out.
std::string bad(std::string_view message, std::string_view id = {}) {
  std::string out = R"({"error":"bad_request",)";
  if (!id.empty()) out += "\"id\":" + std::string(id) + ",";
  return out + "\"message\":" + json::quote(message) + R"(,"t":"error"})";
}
// The same reply shape for the other error codes, for requests that carry no id.
std::string err(std::string_view code, std::string_view message) {
  return R"({"error":")" + std::string(code) + R"(","message":)" + json::quote(message) + R"(,"t":"error"})";
}
constexpr std::string_view kOk = R"({"t":"ok"})";

// Runs the cases in order on one connection, so what an earlier request changed is still there for
// the later ones. A mismatch is recorded and the run goes on; the failure text shows at most 120
// bytes of the request, which keeps the very long ones readable.
void run_cases(Client& c, const std::vector<Case>& cases) {
  for (const Case& k : cases) EXPECT_EQ(c.ask(k.request), k.reply) << k.request.substr(0, 120);
}

// The hub is left as the rig made it, with no program link, sound check or session note, so
// requests that depend on one of these are refused with their own error code. The few that need
// nothing, such as pause and rescan, succeed.
TEST(PipeCommands, RequestsAndRefusalsOnABareHub) {
  PipeRig rig;
  Client c = Client::connect();
  // Both receivers exist before the first request, so a change seen at the end comes from the
  // requests below.
  auto rescan = rig.hub->watch_signal(status::WakeSignal::Rescan);
  auto check = rig.hub->watch_signal(status::WakeSignal::CheckUpdates);
  // 200 nested arrays, one level more inside the request object, go past the reader's limit of
  // 128. The text is otherwise well-formed JSON, so the refusal is due to depth alone, and the
  // reply has no id because the request was never parsed.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string kNoLink = err("no_program_link", "Larkspire has not found Bitwig on this computer.");
  // Several cases break two rules at once to pin down which check answers. bitwig_trial without
  // "yes" reports the absent link, and soundcheck_skip with track "x" the absent sound check, but
  // older_send with a string for "keys" reports the argument although no session is waiting. With
  // "kind":3 and "create":"no" the kind answers first. The path " /x" is not trimmed, so its
  // leading space makes it relative, while a server of only spaces and a no-break space counts as
  // missing.
  run_cases(c, {
      // Ids come back unchanged; null is no id.
      {R"({"cmd":"pause","id":7})", R"({"id":7,"t":"ok"})"},
      {R"({"cmd":"pause","id":null})", std::string(kOk)},
      {R"({"cmd":"resume","id":{"b":[1,2.5,-3,"x",null,true],"a":{}}})",
       R"({"id":{"a":{},"b":[1,2.5,-3,"x",null,true]},"t":"ok"})"},
      {R"({"id":[1,2],"cmd":"resume"})", R"({"id":[1,2],"t":"ok"})"},
      // What is not a request.
      {R"(not json {"id":1})", bad("That was not valid JSON.")},
      {R"(["cmd","hello"])", bad("Each line must be a JSON object.")},
      {R"("a")", bad("Each line must be a JSON object.")},
      {R"({"cmd":"hello","id":)" + deep + "}", bad("That was not valid JSON.")},
      {R"({"id":"a"})", bad("Missing \"cmd\".", "\"a\"")},
      {R"({"cmd":5,"id":"a"})", bad("Missing \"cmd\".", "\"a\"")},
      {R"({"cmd":"Pause"})", err("unknown_cmd", "The runner does not know that command.")},
      {R"({"cmd":" hello"})", err("unknown_cmd", "The runner does not know that command.")},
      {R"({"cmd":"hello","client":"w","id":"g1"})", R"({"id":"g1","runner_version":"0.3.12","t":"hello","v":1})"},
      // Requests that need something the hub does not have.
      {R"({"cmd":"retry_now"})", err("nothing_to_retry", "Nothing is waiting to be retried.")},
      {R"({"cmd":"session_skip"})", err("nothing_to_skip", "There is no saved session waiting to be sent.")},
      {R"({"cmd":"older_send","keys":"a"})", bad("\"keys\" must be a list of session keys.")},
      {R"({"cmd":"older_skip"})", err("nothing_to_decide", "There are no older sessions waiting for an answer.")},
      {R"({"cmd":"update_now"})", err("nothing_to_update", "There is no newer version to install.")},
      {R"({"cmd":"take_toggle"})", kNoLink},
      {R"({"cmd":"session_handback"})", kNoLink},
      {R"({"cmd":"bitwig_trial"})", kNoLink},
      {R"({"cmd":"bitwig_export","name":"x"})", kNoLink},
      {R"({"cmd":"soundcheck_skip","track":"x"})", err("no_sound_check", "There is no sound check going on.")},
      {R"({"cmd":"soundcheck_confirm"})", err("no_sound_check", "There is no sound check going on.")},
      {R"({"cmd":"setup_choose","recipe":"ardour"})", bad("The runner doesn't know that recording program.")},
      {R"({"cmd":"setup_choose","recipe":5})", bad("\"recipe\" must be a recipe id or null.")},
      // Argument checks, in order.
      {R"({"cmd":"watch_add","path":"  \t"})", bad("That needs a \"path\" (the full path of a folder).")},
      {R"({"cmd":"watch_remove","path":5,"kind":5})", bad("That needs a \"path\" (the full path of a folder).")},
      {R"({"cmd":"watch_add","path":"/x","kind":3,"create":"no"})", bad("\"kind\" must be a string.")},
      {R"({"cmd":"watch_add","path":"/x","create":"yes"})", bad("\"create\" must be true or false.")},
      {R"({"cmd":"watch_add","path":" /x"})", bad("The folder must be given as a full path.")},
      {R"({"cmd":"pair_start"})", bad("pair_start needs a \"server\" address.")},
      {R"({"cmd":"pair_start","server":" \u00a0 "})", bad("pair_start needs a \"server\" address.")},
      {R"({"cmd":"pair_start","server":"s","device_name":" "})", bad("\"device_name\" must be a non-empty string.")},
      {R"({"cmd":"pair_start","server":"s","device_name":5})", bad("\"device_name\" must be a non-empty string.")},
      {R"({"cmd":"pair_start","server":"s","token_file":"rel/t"})", bad("\"token_file\" must be an absolute file path.")},
      {R"({"cmd":"pair_start","server":"s","token_file":"C:\\t"})", bad("\"token_file\" must be an absolute file path.")},
      {R"({"cmd":"pair_start","server":"s","token_file":7})", bad("\"token_file\" must be an absolute file path.")},
      {R"({"cmd":"pair_start","server":"s","token_file":"/t","consume_token_file":1})",
       bad("\"consume_token_file\" must be true or false.")},
      {R"({"cmd":"pair_start","server":"s","consume_token_file":true})",
       bad("\"consume_token_file\" needs a \"token_file\".")},
      {R"({"cmd":"confirm_band"})", bad("confirm_band needs \"yes\": true or false.")},
      {R"({"cmd":"confirm_band","yes":"true"})", bad("confirm_band needs \"yes\": true or false.")},
      {R"({"cmd":"rescan"})", std::string(kOk)},
      {R"({"cmd":"check_updates"})", std::string(kOk)},
  });
  // The signals are already raised when the client holds the ok replies, so no waiting is needed
  // here.
  EXPECT_TRUE(rescan.has_changed());
  EXPECT_TRUE(check.has_changed());
  std::optional<ServiceMessage> none;
  EXPECT_EQ(rig.commands->try_recv(none), ServiceReceiver::State::Pending);  // nothing refused was forwarded
  // The connection is kept after every refusal, the deep one included.
  EXPECT_EQ(c.ask(R"({"cmd":"hello"})"), R"({"runner_version":"0.3.12","t":"hello","v":1})");
}

// Checks the snapshot right after each reply: the ok is sent only once the hub has changed.
// Pairing first gives the hub the idle state that has to come back after resume.
TEST(PipeCommands, PauseAndResumeReachTheHub) {
  PipeRig rig;
  rig.hub->set_paired("band");  // idle
  Client c = Client::connect();
  EXPECT_EQ(c.ask(R"({"cmd":"pause"})"), kOk);
  EXPECT_TRUE(rig.hub->get_snapshot().paused);
  EXPECT_EQ(rig.hub->get_snapshot().state, status::RunnerState::Paused);
  EXPECT_EQ(c.ask(R"({"cmd":"resume"})"), kOk);
  EXPECT_FALSE(rig.hub->get_snapshot().paused);
  // Parsed rather than compared as text, because a snapshot carries many more fields than the
  // three that matter here.
  auto snap = c.ask_json(R"({"cmd":"snapshot","id":"x"})");
  EXPECT_EQ(snap["t"], "snapshot");
  EXPECT_EQ(snap["id"], "x");
  EXPECT_EQ(snap["state"], "idle");
}

// Gives the hub the records the bare one lacks, sends accepted and refused requests mixed
// together, then drains each queue. The queues must hold the accepted requests only, in the order
// sent, with their arguments converted.
TEST(PipeCommands, QueuedRequestsWithTheirArguments) {
  PipeRig rig;
  rig.hub->set_program_link(status::LinkInfo{});
  rig.hub->set_bitwig(status::BitwigInfo{});
  rig.hub->set_sound_check(status::SoundInfo{});
  rig.hub->set_problem(status::Problem{"network", "offline", std::nullopt, std::nullopt});
  // The note's state decides which session commands apply: "older" opens older_send and
  // older_skip.
  status::SessionNote note;
  note.state = "older";
  rig.hub->set_session_note(note);
  Client c = Client::connect();
  std::string accents;
  // The name limit counts UTF-8 bytes, not characters. 100 of these letters take 200 bytes and
  // pass; one more makes 202 bytes and is refused, although that is only 101 characters.
  for (int i = 0; i < 100; ++i) accents += "\u00e9";  // 200 bytes
  const std::string kTrial = bad("bitwig_trial needs \"yes\": true or false.");
  const std::string kExport = bad("bitwig_export needs the project's \"name\".");
  // Track 4095 is accepted, 4096 and -1 are not. The value must be a JSON integer: 3.0 is refused
  // like 3.5, even though it has no fraction.
  const std::string kTrack = bad("soundcheck_skip needs a track number.");
  run_cases(c, {
      {R"({"cmd":"link_recheck"})", std::string(kOk)},
      {R"({"cmd":"session_start"})", std::string(kOk)},
      {R"({"cmd":"session_end"})", std::string(kOk)},
      {R"({"cmd":"session_takeover"})", std::string(kOk)},
      {R"({"cmd":"session_handback"})", std::string(kOk)},
      {R"({"cmd":"take_toggle"})", std::string(kOk)},
      {R"({"cmd":"bitwig_trial"})", kTrial},
      {R"({"cmd":"bitwig_trial","yes":1})", kTrial},
      {R"({"cmd":"bitwig_trial","yes":true})", std::string(kOk)},
      {R"({"cmd":"bitwig_export","name":""})", kExport},
      {R"({"cmd":"bitwig_export"})", kExport},
      {R"({"cmd":"bitwig_export","name":")" + std::string(201, 'n') + "\"}", kExport},
      {R"({"cmd":"bitwig_export","name":")" + accents + "\u00e9\"}", kExport},
      {R"({"cmd":"bitwig_export","name":")" + std::string(200, 'n') + "\"}", std::string(kOk)},
      {R"({"cmd":"bitwig_export","name":")" + accents + "\"}", std::string(kOk)},
      {R"({"cmd":"soundcheck_skip","track":4096})", kTrack},
      {R"({"cmd":"soundcheck_skip","track":-1})", kTrack},
      {R"({"cmd":"soundcheck_skip","track":3.5})", kTrack},
      {R"({"cmd":"soundcheck_skip","track":3.0})", kTrack},
      {R"({"cmd":"soundcheck_skip","track":"3"})", kTrack},
      {R"({"cmd":"soundcheck_skip"})", kTrack},
      {R"({"cmd":"soundcheck_skip","track":4095})", std::string(kOk)},
      {R"({"cmd":"soundcheck_confirm"})", std::string(kOk)},
      {R"({"cmd":"soundcheck_retry"})", std::string(kOk)},
      {R"({"cmd":"older_send","keys":["a",3,"b"],"skip_rest":true})", std::string(kOk)},
      {R"({"cmd":"older_send","skip_rest":"yes"})", std::string(kOk)},
      {R"({"cmd":"older_skip","keys":[]})", std::string(kOk)},
      {R"({"cmd":"older_skip","keys":null})", std::string(kOk)},
      {R"({"cmd":"older_skip","keys":{}})", bad("\"keys\" must be a list of session keys.")},
      {R"({"cmd":"retry_now"})", std::string(kOk)},
  });
  EXPECT_EQ(rig.hub->take_link_commands(),
            (std::vector<LinkCommand>{LinkCommand::Recheck, LinkCommand::SessionStart, LinkCommand::SessionEnd,
                                      LinkCommand::SessionTakeover, LinkCommand::SessionHandback,
                                      LinkCommand::TakeToggle}));
  // Nine bitwig requests were sent and three accepted. A refused one must leave no entry, not even
  // an empty name.
  EXPECT_EQ(rig.hub->take_bitwig_requests(),
            (std::vector<status::BitwigRequest>{status::TrialAnswer{true}, status::ExportName{std::string(200, 'n')},
                                                status::ExportName{accents}}));
  // Confirm and Retry take no track, so theirs stays 0.
  EXPECT_EQ(rig.hub->take_sound_commands(),
            (std::vector<SoundCommand>{{SoundCommand::Skip, 4095}, {SoundCommand::Confirm, 0}, {SoundCommand::Retry, 0}}));
  using Keys = std::optional<std::vector<std::string>>;
  // Wrong element types are dropped, not refused: ["a",3,"b"] arrives as a and b. A "skip_rest"
  // that is not a boolean counts as false. Absent or null "keys" gives no list, whereas [] gives
  // an empty list; the two must stay distinct, which is why the third entry spells out an empty
  // vector.
  EXPECT_EQ(rig.hub->take_older_decisions(),
            (std::vector<OlderDecision>{{OlderDecision::Kind::Send, Keys{{"a", "b"}}, true},
                                        {OlderDecision::Kind::Send, Keys{}, false},
                                        {OlderDecision::Kind::Skip, Keys{std::vector<std::string>{}}, false},
                                        {OlderDecision::Kind::Skip, Keys{}, false}}));

  // Moving the same note to "found" swaps the answers: session_skip now has a session to act on,
  // and older_send has nothing left to decide.
  note.state = "found";
  rig.hub->set_session_note(note);
  auto skip = rig.hub->watch_signal(status::WakeSignal::SessionSkip);
  EXPECT_EQ(c.ask(R"({"cmd":"session_skip"})"), kOk);
  EXPECT_TRUE(skip.has_changed());
  EXPECT_EQ(c.ask(R"({"cmd":"older_send"})"),
            err("nothing_to_decide", "There are no older sessions waiting for an answer."));
}

// The choice is matched against the recipes in the setup report, by id and with exact case, so the
// report has to be set first and "Ardour" is refused. After each ok both the settings file and the
// snapshot must already agree; null clears the choice in both.
TEST(PipeCommands, SetupChoiceIsStoredAndPublished) {
  PipeRig rig;
  status::Setup setup;
  setup.recipes.push_back(status::SetupRecipe{"ardour", "Ardour"});
  rig.hub->set_setup_report(setup);
  Client c = Client::connect();
  EXPECT_EQ(c.ask(R"({"cmd":"setup_choose","recipe":"Ardour"})"),
            bad("The runner doesn't know that recording program."));
  EXPECT_EQ(c.ask(R"({"cmd":"setup_choose","recipe":"ardour","id":1})"), R"({"id":1,"t":"ok"})");
  EXPECT_EQ(state::load_runner_config(testing::config_path()).value().daw, "ardour");
  EXPECT_EQ(rig.hub->get_snapshot().setup->chosen, "ardour");
  EXPECT_EQ(c.ask(R"({"cmd":"setup_choose","recipe":null})"), kOk);
  EXPECT_EQ(state::load_runner_config(testing::config_path()).value().daw, std::nullopt);
  EXPECT_EQ(rig.hub->get_snapshot().setup->chosen, std::nullopt);
}

// If two adds each loaded the settings before the other had saved, the later save would drop the
// first folder. Both paths must therefore be in the file and in the hub's list.
TEST(PipeCommands, WatchChangesOnTwoConnectionsAtOnceBothLand) {
  PipeRig rig;
  const fs::path a = lk::testing::make_temp_dir("a"), b = lk::testing::make_temp_dir("b");
  auto reload = rig.hub->watch_signal(status::WakeSignal::Reload);
  Client one = Client::connect(), two = Client::connect();
  // Both requests are in flight before either reply is read.
  one.send(R"({"cmd":"watch_add","path":)" + json::quote(a.native()) + "}\n");
  // Explicit nulls for "kind" and "create" are accepted just as if the keys were absent.
  two.send(R"({"cmd":"watch_add","path":)" + json::quote(b.native()) + ",\"kind\":null,\"create\":null}\n");
  EXPECT_EQ(one.line(), kOk);
  EXPECT_EQ(two.line(), kOk);
  std::vector<std::string> stored;
  const state::RunnerConfig config = state::load_runner_config(testing::config_path()).value();
  for (const auto& w : config.watch) stored.push_back(w.path);
  // Either request may take the settings lock first, so the stored order is not fixed and both
  // lists are sorted before comparing.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{a.native(), b.native()}));
  std::vector<std::string> listed;
  const status::Snapshot snap = rig.hub->get_snapshot();
  for (const auto& w : snap.watch) listed.push_back(w.path);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, stored);
  EXPECT_TRUE(reload.has_changed());
  // Resets the receiver, so the next check reports only a reload raised from here on.
  reload.mark_seen();

  // Nothing changes: ok without a reload.
  EXPECT_EQ(one.ask(R"({"cmd":"watch_add","path":)" + json::quote(a.native()) + "}"), kOk);
  // Removing a folder that is not watched is not an error.
  EXPECT_EQ(one.ask(R"({"cmd":"watch_remove","path":"/not/watched"})"), kOk);
  EXPECT_FALSE(reload.has_changed());

  // "create" makes one missing folder, never a missing parent.
  const fs::path missing_parent = a / "no" / "new";
  auto reply = one.ask_json(R"({"cmd":"watch_add","create":true,"path":)" + json::quote(missing_parent.native()) + "}");
  EXPECT_EQ(reply["error"], "bad_request");
  EXPECT_FALSE(fs::exists(a / "no"));
  // Here only the last path element is missing, since `a` exists, so the folder is made and then
  // watched.
  const fs::path fresh = a / "fresh";
  EXPECT_EQ(one.ask(R"({"cmd":"watch_add","create":true,"path":)" + json::quote(fresh.native()) + "}"), kOk);
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_TRUE(reload.has_changed());
  reload.mark_seen();

  EXPECT_EQ(two.ask(R"({"cmd":"watch_remove","path":)" + json::quote(a.native()) + "}"), kOk);
  EXPECT_TRUE(reload.has_changed());
  // Three folders were watched, a, b and fresh; removing a leaves two.
  EXPECT_EQ(rig.hub->get_snapshot().watch.size(), 2u);
  // The folder exists and is no longer watched, so the kind is the only reason to refuse it.
  EXPECT_EQ(one.ask(R"({"cmd":"watch_add","kind":"stems","path":)" + json::quote(a.native()) + "}"),
            bad("Folders of kind \"stems\" are not supported (only \"dawproject\")."));
}

}  // namespace
}  // namespace lk::ipc
