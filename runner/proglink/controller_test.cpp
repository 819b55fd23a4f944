/*
 * Drives the controller over a `LinkConnector` listener with a scripted extension at the other
 * end, and checks the link through what a user would notice. A typical test scripts replies per
 * command code, connects with two polls on a manual clock, then steps the link with `link_poll` or
 * `link_command`. The outcome is read from two sides: the `LinkInfo` record the controller built,
 * and the list of commands the extension received. `reply_always` sets a standing answer, while
 * `reply_once` answers a single request ahead of it. The last two tests call the pure helpers
 * without a connection.
 */
#include "runner/proglink/controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <nlohmann/json.hpp>

#include "runner/state/dirs.hpp"
#include "testing/fake_extension.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionReply;
using testing::FakeExtension;

// Builds the body of a status reply. `take_active` and `recording` are separate arguments because
// the controller treats a take that is active while record is off as a case of its own, and a test
// must be able to produce it.
std::string status_json(std::string_view project, bool managed, bool take_active = false, bool recording = false,
                        std::uint32_t takes = 0) {
  nlohmann::json j{{"ok", true},         {"project", project},       {"managed", managed},
                   {"takes", takes},     {"take_active", take_active}, {"recording", recording}};
  return j.dump();
}

// Both tracks have an audio input, so preparing a session finds nothing missing and goes on to
// arm. Tests pair it with an arm reply of `"armed":2`, one for each track.
const std::string kTracksWithInputs =
    R"({"ok":true,"tracks":[{"i":0,"name":"Kick","audioInput":true},{"i":1,"name":"Vox","audioInput":true}]})";

class Controller : public ::testing::Test {
 protected:
  // Some tests call this again in mid-test to get a fresh controller. The connector, the clock and
  // the scripted replies belong to the fixture and outlive the swap, so only the controller's own
  // state starts over.
  void SetUp() override {
    link = new_program_link([this] { return connect_program_link(connector); }, clock, [this] { return unix; });
    ctx = {"2024-05-01", "The Band", ""};
  }

  // The first attempt opens the listener; the extension connects; 8 s later the poll connects.
  void connect() {
    link_poll(*link, ctx);
    ASSERT_TRUE(ext.connect());
    // Connection attempts made by polling are spaced 8 s apart, so without this step the second
    // poll would make no attempt and the waiting extension would stay unconnected.
    clock.advance(8s);
    link_poll(*link, ctx);
    // A failed ASSERT returns from this helper only; the test body that called it carries on and
    // fails later on whatever needed the connection.
    ASSERT_TRUE(link->link.connection.has_value());
  }

  // Returns the command codes received since `from`, which a test takes from
  // `ext.requests().size()` just before the step it examines. Comparing the whole list therefore
  // also proves that nothing else was sent.
  std::vector<std::uint8_t> commands_after(std::size_t from) {
    std::vector<std::uint8_t> out;
    auto reqs = ext.requests();
    for (std::size_t i = from; i < reqs.size(); ++i) out.push_back(reqs[i].command);
    return out;
  }

  status::LinkInfo info() { return link_info(*link); }

  // The declaration order matters: `ext` is built from `connector.data_dir`, so the connector must
  // come first. `link` comes after everything its callbacks reach through `this`, so it is
  // destroyed before them.
  LinkConnector connector{state::dirs_for_name(state::kProgramName)->data};
  FakeExtension ext{connector.data_dir};
  async::ManualClock clock;
  // The guide's wall clock, on the same day as `ctx.today`. It is separate from `clock` and stands
  // still when that one is advanced, so guide lines see no time pass between steps.
  std::int64_t unix = 1'714'521'600;
  ProgramLinkHandle link;
  LinkContext ctx;
};

TEST_F(Controller, ConnectAttemptsAreSpacedEightSecondsAndCommandsAttemptAtOnce) {
  int attempts = 0;
  // Replaces the connector with one that counts its calls and fails each time, so the number of
  // attempts can be checked without a listener.
  link->link.connector = [&]() -> LinkResult<LinkConnection> {
    ++attempts;
    return link_fail(LinkError::no_reply());
  };
  for (int i = 0; i < 8; ++i) {  // 16 s of polls every 2 s
    link_poll(*link, ctx);
    clock.advance(2s);
  }
  // The polls fall at 0, 2, 4 and so on up to 14 s. The one at 0 s attempts because nothing came
  // before it, and the one at 8 s because the full spacing has passed; the six others make no
  // attempt.
  EXPECT_EQ(attempts, 2);
  link_command(*link, LinkCommandCode::take_toggle, ctx);
  EXPECT_EQ(attempts, 3);
  auto i = info();
  EXPECT_EQ(i.why, "no_reply");
  EXPECT_EQ(i.detail, "no answer from the program link");
  EXPECT_EQ(i.phase, "none");
}

TEST_F(Controller, NotConnectedWithNoErrorYetIsTheEmptyRecord) {
  // No poll has run, so there is no error to report: `why`, `detail` and the guide are left out of
  // the record instead of being written empty. The keys come in alphabetical order, as the JSON
  // library sorts them.
  EXPECT_EQ(serialize_link_info(info()).dump(),
            R"({"armed":0,"default_tracks":false,"driving":false,"link":"not_connected","managed":false,"old_link":false,)"
            R"("phase":"none","recording":false,"restart_pending":false,"takes":0,"tracks":0})");
}

// The open project carries the date 2024-05-01 in both cases and only `ctx.today` changes. On that
// date the session is continued without a new-project request; a day later the same managed
// project is left and a new one is asked for.
TEST_F(Controller, SessionStartContinuesTodaysSessionOnlyOnItsDate) {
  struct Case {
    std::string today;
    bool new_project;
  };
  for (const Case& c : {Case{"2024-05-01", false}, Case{"2024-05-02", true}}) {
    SCOPED_TRACE(c.today);
    FakeExtension* e = &ext;
    e->reply_always(kCmdStatus, {status_json("2024-05-01 Band ~0123456789", true)});
    e->reply_always(kCmdListing, {kTracksWithInputs});
    e->reply_always(kCmdArmTracks, {R"({"ok":true,"armed":2})"});
    e->reply_always(kCmdNewProject, {R"({"ok":true,"project":"2024-05-02 Band ~abcdefghij","managed":true})"});
    // Closes the extension's end before making the new controller, so that `connect()` starts from
    // a clean handshake in the second round as well. The replies scripted above stay in force.
    ext.close();
    SetUp();
    connect();
    ctx.today = c.today;
    auto from = ext.requests().size();
    link_command(*link, LinkCommandCode::session_start, ctx);
    auto cmds = commands_after(from);
    bool asked = std::find(cmds.begin(), cmds.end(), kCmdNewProject) != cmds.end();
    EXPECT_EQ(asked, c.new_project);
    auto i = info();
    EXPECT_EQ(i.phase, "ready");
    ASSERT_TRUE(i.notice);
    EXPECT_EQ(i.notice->kind, "armed");
    EXPECT_EQ(i.notice->count, 2u);
    // The suggested name is made from today's date and the band in the context, not from the
    // project's name, so it reads "The Band" although the project says "Band".
    EXPECT_EQ(i.rename_to, c.today + " The Band");
  }
}

TEST_F(Controller, RefusalsKeepTheLinkAndBadRepliesDropIt) {
  ext.reply_always(kCmdStatus, {status_json("Rehearsal", false)});
  connect();
  EXPECT_EQ(info().phase, "hands_off");

  // A well-formed refusal is an answer, so the connection is kept. The trouble's detail joins the
  // reply's `error` and `detail` with a colon.
  ext.reply_once(kCmdNewProject, {R"({"ok":false,"error":"busy","detail":"a dialog is open"})"});
  link_command(*link, LinkCommandCode::session_start, ctx);
  auto i = info();
  EXPECT_TRUE(i.connected);
  ASSERT_TRUE(i.trouble);
  EXPECT_EQ(i.trouble->kind, "refused");
  EXPECT_EQ(i.trouble->detail, "busy: a dialog is open");

  // The reply says `ok`, but the project is not marked as managed. The controller does not drive a
  // project it does not own, so it reports this as a refusal too, with a text of its own.
  ext.reply_once(kCmdNewProject, {R"({"ok":true,"project":"x","managed":false})"});
  link_command(*link, LinkCommandCode::session_start, ctx);
  EXPECT_EQ(info().trouble, (status::LinkTrouble{"refused", "the program link did not take the new project as ours"}));

  // With an unmanaged project open, each of these commands ends in a `hands_off` trouble whose
  // text depends on the command. The new trouble replaces the one left by the command before.
  for (auto [code, text] : {std::pair{LinkCommandCode::session_end, "no Larkspire session to end"},
                            std::pair{LinkCommandCode::take_toggle, "no Larkspire session to record in"},
                            std::pair{LinkCommandCode::session_takeover, "not a Larkspire session"}}) {
    link_command(*link, code, ctx);
    EXPECT_EQ(info().trouble, (status::LinkTrouble{"hands_off", text}));
  }

  // A status reply that does not decode drops the link at once.
  ext.reply_once(kCmdStatus, {R"({"ok":true,"takes":-1})"});
  // The toggle asks for the status first, so the negative `takes` is met there. Unlike a refusal,
  // a reply that cannot be decoded means the two sides no longer understand each other, and the
  // link is given up.
  link_command(*link, LinkCommandCode::take_toggle, ctx);
  i = info();
  EXPECT_FALSE(i.connected);
  EXPECT_EQ(i.why, "protocol");
  EXPECT_EQ(link_guide_kind(i, false).kind, 1);
}

TEST_F(Controller, RecheckReconnectsAtOnceAndHandBackTakeOver) {
  ext.reply_always(kCmdStatus, {status_json("2024-05-01 Band ~0123456789", true)});
  ext.reply_always(kCmdListing, {kTracksWithInputs});
  ext.reply_always(kCmdArmTracks, {R"({"ok":true,"armed":2})"});
  connect();
  // A managed project that the controller is not driving is `open`. Handing back and taking over
  // then move between `handed_back` and `ready` without a new project.
  EXPECT_EQ(info().phase, "open");
  link_command(*link, LinkCommandCode::session_handback, ctx);
  EXPECT_EQ(info().phase, "handed_back");
  EXPECT_EQ(info().notice->kind, "handed_back");
  link_command(*link, LinkCommandCode::session_takeover, ctx);
  EXPECT_EQ(info().phase, "ready");

  ext.close();
  ASSERT_TRUE(ext.connect());  // the extension is waiting in the listener's queue
  // The controller still holds the closed connection, and the clock has not moved since its last
  // attempt, so a poll would have to wait out the spacing. A recheck is not bound by it and picks
  // up the waiting extension in the same call.
  link_command(*link, LinkCommandCode::link_recheck, ctx);
  EXPECT_TRUE(info().connected);
  EXPECT_EQ(info().notice->kind, "rechecked");
}

TEST_F(Controller, PollStopsATakeWithRecordOffAndPreparesUntilInputsAreThere) {
  ext.reply_always(kCmdStatus, {status_json("2024-05-01 Band ~0123456789", true)});
  // This one-time listing is used up by the session start, which finds Kick without an input and
  // stops at `needs_inputs`. The standing listing below answers the following poll, so that poll
  // can finish preparing and arm the tracks without another command.
  ext.reply_once(kCmdListing, {R"({"ok":true,"tracks":[{"i":0,"name":"Kick","audioInput":false}]})"});
  ext.reply_always(kCmdListing, {kTracksWithInputs});
  ext.reply_always(kCmdArmTracks, {R"({"ok":true,"armed":2})"});
  connect();
  link_command(*link, LinkCommandCode::session_start, ctx);
  auto i = info();
  EXPECT_EQ(i.phase, "needs_inputs");
  EXPECT_EQ(i.missing_inputs, std::vector<std::string>{"Kick"});
  ctx.take_key = "F9";
  link_poll(*link, ctx);
  EXPECT_EQ(info().phase, "ready");
  EXPECT_EQ(info().notice->kind, "armed");
  EXPECT_EQ(info().next_step, "Ready \u2014 press F9 (or Space in Bitwig) to record");
  EXPECT_EQ(info().guide->text, *info().next_step);

  // The take is active but record is off, as when the user stops recording by hand. The poll must
  // answer this status with a stop and nothing else, hence the comparison with the exact pair of
  // commands.
  ext.reply_always(kCmdStatus, {status_json("2024-05-01 Band ~0123456789", true, true, false)});
  auto from = ext.requests().size();
  link_poll(*link, ctx);
  EXPECT_EQ(commands_after(from), (std::vector<std::uint8_t>{kCmdStatus, kCmdStop}));

  // Once the open project is no longer managed, the controller stops driving by itself; otherwise
  // later polls would act on a project that belongs to the user.
  ext.reply_always(kCmdStatus, {status_json("Other", false)});
  link_poll(*link, ctx);
  EXPECT_EQ(link->link.drive, LinkDrive::idle);
}

// Ending a session stops the running take first, and the cases differ in how that stop goes. A
// refused stop does not hold up the end request, since the link still works. A stop that gets no
// answer drops the link, so no end request is sent.
TEST_F(Controller, SessionEndPublishesTheSaveHintAndHandlesAFailedStop) {
  const auto managed = status_json("2024-05-01 Band ~0123456789", true, true, true, 1);
  struct Case {
    const char* name;
    ExtensionReply stop;
    bool end_sent;
    bool connected;
  };
  ExtensionReply silent;
  silent.no_reply = true;
  for (const Case& c : {Case{"stopped", {}, true, true},
                        Case{"no reply", silent, false, false},
                        Case{"bad state", {R"({"ok":false,"error":"bad_state","detail":"x"})"}, true, true}}) {
    SCOPED_TRACE(c.name);
    ext.close();
    SetUp();
    ext.reply_always(kCmdStatus, {managed});
    ext.reply_always(kCmdListing, {kTracksWithInputs});
    ext.reply_always(kCmdArmTracks, {R"({"ok":true,"armed":2})"});
    ext.reply_once(kCmdStop, c.stop);
    ext.reply_always(kCmdEndSession, {R"({"ok":true,"saved":true,"project":""})"});
    connect();
    link_command(*link, LinkCommandCode::session_start, ctx);
    std::vector<status::LinkInfo> published;
    set_link_publish(*link, [&](const status::LinkInfo& i) { published.push_back(i); });
    auto from = ext.requests().size();
    link_command(*link, LinkCommandCode::session_end, ctx);
    // The hint has to be out before the end request blocks on Bitwig's save dialog, so it is
    // published from inside the command. It is the only publish the command makes, and it comes
    // even when the stop then fails.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].next_step, "Bitwig will ask where to save \u2014 any name is fine");
    auto cmds = commands_after(from);
    bool end_sent = std::find(cmds.begin(), cmds.end(), kCmdEndSession) != cmds.end();
    EXPECT_EQ(end_sent, c.end_sent);
    // Must be cleared on the failing path too, or the record would go on showing the guide for a
    // session that is being ended.
    EXPECT_FALSE(link->link.ending);
    EXPECT_EQ(info().connected, c.connected);
    if (c.end_sent) {
      EXPECT_EQ(info().phase, "ended");
      EXPECT_EQ(info().notice->saved, true);
      auto ended = take_ended_sessions(*link);
      // The date is read from the front of the project's name as it was before the end; the end
      // reply itself names no project.
      EXPECT_EQ(ended, (std::vector<EndedSession>{{"2024-05-01 Band ~0123456789", "2024-05-01"}}));
      // The ended project is still open: the next start asks for a new one.
      ext.reply_once(kCmdNewProject, {R"({"ok":true,"project":"2024-05-01 Band ~zzzzzzzzzz","managed":true})"});
      from = ext.requests().size();
      link_command(*link, LinkCommandCode::session_start, ctx);
      cmds = commands_after(from);
      EXPECT_NE(std::find(cmds.begin(), cmds.end(), kCmdNewProject), cmds.end());
    }
  }
}

TEST_F(Controller, OperationsOnTheConnection) {
  std::vector<LinkError> seen;
  // Without a connection the operation returns before reaching `on_link_error`, so it leaves no
  // error behind in the controller.
  EXPECT_EQ(controller_meters(link->link).error(), LinkError::not_connected());
  EXPECT_FALSE(link->link.last_error);  // the handler was not called
  connect();
  ext.reply_once(kCmdArmTracks, {R"({"ok":false,"error":"busy","detail":"no"})"});
  auto from = ext.requests().size();
  LinkSource source(link);
  EXPECT_FALSE(source.link_arm_tracks());
  // A refused arm request ends the operation there. The success below shows the full sequence,
  // where session mode is switched off only after the tracks are armed.
  EXPECT_EQ(commands_after(from), std::vector<std::uint8_t>{kCmdArmTracks});
  EXPECT_EQ(info().connected, true);

  from = ext.requests().size();
  ASSERT_TRUE(source.link_arm_tracks());
  EXPECT_EQ(commands_after(from), (std::vector<std::uint8_t>{kCmdArmTracks, kCmdSessionModeOff}));

  ext.reply_always(kCmdInputs,
                   {R"({"ok":true,"tracks":[{"i":0,"name":"Vox","type":"Audio","audioInput":true},{"i":1,"type":"Instrument"}]})"});
  auto in = source.link_inputs();
  ASSERT_TRUE(in);
  // The second track is dropped because its type is not "Audio". It also shows that a track
  // without `name` or `audioInput` does not spoil the decoding of the list.
  EXPECT_EQ(*in, (std::vector<InputTrack>{{0, "Vox", "Audio", true, false}}));

  // Lost authentication: nothing is sent, the handler drops the link.
  link->link.connection->authenticated = false;
  from = ext.requests().size();
  EXPECT_EQ(source.link_meters().error(), LinkError::not_connected());
  EXPECT_TRUE(commands_after(from).empty());
  EXPECT_FALSE(source.link_is_connected());
  // In contrast to the call made before connecting, a connection existed here, so the same error
  // did pass through the handler and was recorded.
  EXPECT_EQ(link->link.last_error, LinkError::not_connected());
}

TEST_F(Controller, OversizeFrameDropsTheLinkAndTheNextAttemptConnects) {
  connect();
  ExtensionReply oversize;
  oversize.oversize = true;
  ext.reply_once(kCmdStatus, oversize);
  link_poll(*link, ctx);
  auto i = info();
  EXPECT_FALSE(i.connected);
  EXPECT_EQ(i.why, "protocol");
  EXPECT_EQ(link_guide_kind(i, false).kind, 1);

  ext.close();
  ASSERT_TRUE(ext.connect());
  // The extension is already waiting, so only the spacing holds the poll back. The clock has not
  // moved since the last attempt: 7 s is too early, and one more second makes exactly 8, which is
  // enough.
  clock.advance(7s);
  link_poll(*link, ctx);
  EXPECT_FALSE(info().connected);
  clock.advance(1s);
  link_poll(*link, ctx);
  EXPECT_TRUE(info().connected);
}

TEST_F(Controller, TakeToggleAndEndedGoesIdleWhenTheProjectCloses) {
  ext.reply_always(kCmdStatus, {status_json("2024-05-01 Band ~0123456789", true)});
  ext.reply_always(kCmdListing, {kTracksWithInputs});
  ext.reply_always(kCmdArmTracks, {R"({"ok":true,"armed":2})"});
  ext.reply_always(kCmdEndSession, {R"({"ok":true,"saved":false,"project":"2024-05-01 Band ~0123456789"})"});
  connect();
  link_command(*link, LinkCommandCode::session_start, ctx);
  ext.reply_once(kCmdTakeToggle, {R"({"ok":true,"recording":true,"take":1})"});
  link_command(*link, LinkCommandCode::take_toggle, ctx);
  EXPECT_EQ(info().notice->kind, "take_started");
  EXPECT_EQ(info().notice->count, 1u);
  // The reply to a stopped take has no take number, and the null becomes a count of 0 rather than
  // a decoding error.
  ext.reply_once(kCmdTakeToggle, {R"({"ok":true,"take":null,"recording":false})"});
  link_command(*link, LinkCommandCode::take_toggle, ctx);
  EXPECT_EQ(info().notice->kind, "take_stopped");
  EXPECT_EQ(info().notice->count, 0u);

  link_command(*link, LinkCommandCode::session_end, ctx);
  EXPECT_EQ(info().phase, "ended");
  EXPECT_EQ(info().notice->saved, false);
  // The project is still open after the end, so polling must not take it for a live session again.
  // The phase stays `ended` until the status shows that project gone.
  link_poll(*link, ctx);
  EXPECT_EQ(info().phase, "ended");
  ext.reply_always(kCmdStatus, {status_json("", true)});
  link_poll(*link, ctx);
  EXPECT_EQ(link->link.drive, LinkDrive::idle);
}

// The record as the snapshot writes it, one line per state.
TEST_F(Controller, RecordsAsGoldenLines) {
  auto line = [&] { return serialize_link_info(info()).dump(); };
  connect();  // the first attempt found no extension: its guide line stays
  ext.reply_always(kCmdStatus, {status_json("Untitled 3", false)});
  link_poll(*link, ctx);
  // An unmanaged project called "Untitled 3" gives phase `none`, while "Rehearsal" below gives
  // `hands_off`: an untouched new project is not treated as the user's own work.
  EXPECT_EQ(line(),
            R"({"armed":0,"default_tracks":false,"driving":false,)"
            "\"guide\":{\"n\":1,\"text\":\"In Bitwig: Settings \u2192 Controllers \u2192 Add Controller \u2192 Larkspire \u2192 Program link\"},"
            R"("link":"connected","managed":false,"old_link":false,)"
            R"("phase":"none","project":"Untitled 3","recording":false,"restart_pending":false,"takes":0,"tracks":0})");
  ext.reply_always(kCmdStatus, {status_json("Rehearsal", false)});
  link_poll(*link, ctx);
  EXPECT_EQ(info().phase, "hands_off");

  ext.reply_always(kCmdStatus, {status_json("2024-05-01 Band ~0123456789", true)});
  ext.reply_always(kCmdListing, {R"({"ok":true,"tracks":[{"i":0,"name":"Audio 1","audioInput":false}]})"});
  link_command(*link, LinkCommandCode::session_start, ctx);
  // The only track has no input, so the start continues the session without arming: `armed` stays
  // 0 and the notice is `continued`, not `armed`. The guide keeps its number 1, while the notices
  // here and below carry 2 and 3.
  EXPECT_EQ(line(),
            R"({"armed":0,"default_tracks":false,"driving":true,)"
            "\"guide\":{\"n\":1,\"text\":\"In Bitwig: Settings \u2192 Controllers \u2192 Add Controller \u2192 Larkspire \u2192 Program link\"},"
            R"("link":"connected","managed":true,)"
            R"("missing_inputs":["Audio 1"],"notice":{"kind":"continued","n":2},"old_link":false,)"
            R"("phase":"needs_inputs","project":"2024-05-01 Band ~0123456789","recording":false,)"
            R"("rename_to":"2024-05-01 The Band","restart_pending":false,"takes":0,"tracks":1})");
  link_command(*link, LinkCommandCode::session_handback, ctx);
  EXPECT_EQ(line(),
            R"({"armed":0,"default_tracks":false,"driving":false,)"
            "\"guide\":{\"n\":1,\"text\":\"In Bitwig: Settings \u2192 Controllers \u2192 Add Controller \u2192 Larkspire \u2192 Program link\"},"
            R"("link":"connected","managed":true,)"
            R"("notice":{"kind":"handed_back","n":3},"old_link":false,"phase":"handed_back",)"
            R"("project":"2024-05-01 Band ~0123456789","recording":false,"restart_pending":false,"takes":0,"tracks":1})");
  // The trouble stays until the next command; the notice across builds.
  link_command(*link, LinkCommandCode::take_toggle, ctx);
  link_poll(*link, ctx);
  EXPECT_EQ(info().trouble, (status::LinkTrouble{"hands_off", "no Larkspire session to record in"}));
  EXPECT_EQ(info().notice->kind, "handed_back");
}

TEST_F(Controller, AnOldExtensionAsksForARestartWhateverThePhase) {
  ext.set_version("2.3");
  connect();
  auto i = info();
  EXPECT_TRUE(i.old_link);
  EXPECT_EQ(link_guide_kind(i, false).kind, 3);
  // The restart is asked for while the old extension is connected, so the guide moves from kind 3,
  // an old extension, to kind 4, a pending restart. The poll is needed because the record is
  // rebuilt only by a step.
  ask_bitwig_restart(link->link, std::nullopt);
  link_poll(*link, ctx);
  EXPECT_EQ(link_guide_kind(info(), false).kind, 4);
}

TEST_F(Controller, TheSoundcheckWaitsForAnEndRequestThatHoldsTheLock) {
  ext.reply_always(kCmdStatus, {status_json("2024-05-01 Band ~0123456789", true)});
  ext.reply_always(kCmdListing, {kTracksWithInputs});
  ext.reply_always(kCmdArmTracks, {R"({"ok":true,"armed":2})"});
  ExtensionReply slow_end{R"({"ok":true,"saved":true})"};
  // Keeps the end request, and with it the link's mutex, busy long enough for the main thread to
  // run into the lock.
  slow_end.delay = 300ms;
  ext.reply_once(kCmdEndSession, slow_end);
  connect();
  link_command(*link, LinkCommandCode::session_start, ctx);

  std::atomic<bool> published{false};
  // The callback runs with the link's mutex held. Seeing the flag therefore proves that the ending
  // thread owns the lock, and the query below cannot slip in ahead of it and see the live session.
  // The callback only sets an atomic, since locking the handle again here would deadlock.
  set_link_publish(*link, [&](const status::LinkInfo&) { published = true; });
  std::thread ending([&] { link_command(*link, LinkCommandCode::session_end, ctx); });
  while (!published) std::this_thread::yield();
  LinkSource source(link);
  auto busy = source.link_session_busy();  // waits for the end request to finish
  ending.join();
  EXPECT_FALSE(busy.live);  // it saw the ended session, not the one being ended
  EXPECT_EQ(info().phase, "ended");
}

// The label keeps ASCII letters and digits, turns runs of anything else into one space, trims the
// ends and is cut at 40 characters; with nothing left it becomes "practice". The two bytes of the
// accented letter go the same way, leaving "lan".
TEST(ControllerHelpers, Table) {
  EXPECT_EQ(sanitize_band_label("The  Foo / Bar!!"), "The Foo Bar");
  EXPECT_EQ(sanitize_band_label("\xC3\x89lan"), "lan");
  EXPECT_EQ(sanitize_band_label("!!!"), "practice");
  EXPECT_EQ(sanitize_band_label(std::string(60, 'a')), std::string(40, 'a'));
  // A version without a readable major and minor, such as "2" or "x.y", counts as not older, so it
  // does not set off the old-extension guide. A third part is ignored and a plus sign is accepted:
  // "+1.+9" reads as 1.9, below 2.4.
  for (auto [v, older] : {std::pair{"2.3", true}, {"2.4", false}, {"3.0", false}, {"2", false}, {"x.y", false},
                          {"2.4.1", false}, {"+1.+9", true}}) {
    EXPECT_EQ(version_older_than(v, 2, 4), older) << v;
  }
  EXPECT_EQ(session_date_of("2024-05-01 Band ~0123456789"), "2024-05-01");
  EXPECT_EQ(session_date_of("2024-05-01 B"), "2024-05-01");
  // A date and a space are not enough: at least one character has to follow, as in the "B" above.
  EXPECT_EQ(session_date_of("2024-05-01 "), std::nullopt);
  EXPECT_EQ(session_date_of("Rehearsal"), std::nullopt);
}

TEST(ControllerGuide, LinesAreDeduplicated) {
  GuideState g;
  std::vector<std::string> lines;
  auto step = [&](std::int32_t kind, std::int32_t arg, std::int64_t now) {
    // Only kind 6 puts its argument into the text, so for that kind a changed argument also makes
    // a different line.
    std::string text = "text " + std::to_string(kind) + (kind == 6 ? " " + std::to_string(arg) : "");
    if (auto l = next_guide_line(g, {kind, arg}, text, now)) lines.push_back(*l);
  };
  step(5, 0, 0), step(-1, 0, 10), step(5, 0, 20);  // A, none, A within 60 s: once
  EXPECT_EQ(lines.size(), 1u);
  // Only the latest emission is remembered. Once B has been shown, A counts as new, even one
  // second later.
  step(1, 0, 100), step(5, 0, 101);  // A, B, A: each emits
  EXPECT_EQ(lines.size(), 3u);
  step(6, 1, 200), step(6, 1, 201), step(6, 2, 202);
  // The first (6, 1) emits and its repeat does not; (6, 2) has the same kind but another argument
  // and emits within the 60 s, which takes the total from 3 to 5.
  EXPECT_EQ(lines.size(), 5u);
}

}  // namespace
}  // namespace lk::proglink
