/*
 * Drives fresh hubs through their public calls on one thread and checks what comes out: the events
 * published, the snapshot afterwards, the return values and the wake signals. Events are compared
 * mostly as compact JSON lines in publication order, so a test fixes their sequence and exact
 * text, not just their presence. Draining empties the receiver, so a bare `f.events()` discards
 * what the preparation published and the next look shows only the step under test. State left by
 * one step is often the starting point of the next, so steps inside a test cannot be reordered
 * freely.
 */
#include "runner/status/status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/json/json.hpp"
#include "runner/status/event_drain_testing.hpp"

namespace lk::status {
namespace {

using lk::json::dump_compact;
using Lines = std::vector<std::string>;

// A hub with a subscribed receiver; `events()` returns what was published since the last look.
struct Fixture {
  // Must stay declared before `rx`: members are initialised in declaration order and `rx` is made
  // from the hub.
  std::shared_ptr<StatusHub> hub = new_status_hub("https://band.example/");
  async::BroadcastReceiver<Event> rx = hub->subscribe_events().second;

  Lines events() { return testing::drain_event_lines(rx); }
};

// Keys stand in alphabetical order here and in the other expected lines. The comparison is on
// text, so the same object with "t" first would fail.
const std::string kIdle = R"({"state":"idle","t":"state"})";
const std::string kPaused = R"({"state":"paused","t":"state"})";
const std::string kError = R"({"state":"error","t":"state"})";
const std::string kWaiting = R"({"state":"waiting_network","t":"state"})";
const std::string kClear = R"({"clear":true,"t":"problem"})";

// Paired in both cases; `confirmed` decides the rest state. With true a hub with nothing current
// comes to rest in idle, with false it has no rest state to go to and keeps the state it is in.
state::DeviceState paired_device(bool confirmed) {
  return {.server = "https://band.example",
          .device_name = "PC",
          .device_id = "d1",
          .band_id = "b1",
          .band_name = "The Larks",
          .paired = true,
          .band_confirmed = confirmed};
}

// The kind alone decides whether the state moves too. The fixed default message makes two problems
// of one kind compare equal, which the publish-once checks rely on.
Problem problem(std::string kind, std::string message = "m") {
  return {std::move(kind), std::move(message), std::nullopt, std::nullopt};
}

TEST(StatusHub, FreshHubHoldsTheInitialSnapshot) {
  // The three slashes separate two stored forms of the address: the device record keeps the text
  // as given, the server base drops all of them.
  auto hub = new_status_hub("https://band.example///");
  // Compares the whole snapshot, runner version included, so a version bump or a new key that is
  // written while unset changes this text. Unset records differ: `current`, `last`, `pairing` and
  // `problem` appear as null, while others such as `share` and `setup` have no key at all.
  EXPECT_EQ(dump_compact(serialize_snapshot(hub->get_snapshot())),
            R"({"current":null,"device":{"band_confirmed":false,"band_name":"","key_fingerprint":null,)"
            R"("name":"","paired":false,"revoked":false,"server":"https://band.example///"},"last":null,)"
            R"("pairing":null,"paused":false,"problem":null,"runner_version":"0.3.12",)"
            R"("state":"unpaired","t":"snapshot","v":1,"watch":[]})");
  EXPECT_EQ(hub->server_base(), "https://band.example");
  EXPECT_EQ(new_status_hub("///")->server_base(), "");
  EXPECT_FALSE(hub->paused_signal().get());
}

TEST(StatusHub, SettersCalledTwiceWithTheSameValuePublishOnce) {
  SoundInfo sound;
  sound.tracks = {{0, "Vox", SoundTrackState::Good}};
  // An ordinary number, equal to itself, so the second identical report stays silent. NaN would
  // not, as the next test shows.
  sound.tracks[0].peak_db = -6.0f;
  SessionNote note{.program = "ardour", .name = "Gig", .state = "found", .key = "k"};
  struct Case {
    const char* name;
    std::function<void(StatusHub&)> set;
  } cases[] = {
      {"state", [](StatusHub& h) { h.set_state(RunnerState::Idle); }},
      {"ardour folder", [](StatusHub& h) { h.set_ardour_folder("/home/u/Practice"); }},
      {"share", [](StatusHub& h) { h.set_share(ShareInfo{"https://s", "Join"}); }},
      {"session note", [&](StatusHub& h) { h.set_session_note(note); }},
      {"program link", [](StatusHub& h) { h.set_program_link(LinkInfo{.connected = true}); }},
      {"sound check", [&](StatusHub& h) { h.set_sound_check(sound); }},
      {"take key", [](StatusHub& h) { h.set_take_key(TakeKey{"F9", "file"}); }},
      {"bitwig", [](StatusHub& h) { h.set_bitwig(BitwigInfo{.ask_trial = true}); }},
      {"problem of another kind", [](StatusHub& h) { h.set_problem(problem("file")); }},
  };
  // A new hub for each case, so that a value stored by one setter cannot hide or add an event in
  // the next.
  for (const auto& c : cases) {
    Fixture f;
    c.set(*f.hub);
    // Exactly one event also shows that a "file" problem brings no state event with it, and that
    // idle differs from the initial unpaired state.
    EXPECT_EQ(f.events().size(), 1u) << c.name;
    c.set(*f.hub);
    EXPECT_EQ(f.events().size(), 0u) << c.name;
  }
}

TEST(StatusHub, CompareSettersPublishChangesAndAbsence) {
  Fixture f;
  // Absent compared with absent is no change, so clearing a record that was never set is silent.
  f.hub->set_share(std::nullopt);
  EXPECT_EQ(f.events(), Lines{});

  f.hub->set_take_key(TakeKey{"F9", "file"});
  f.hub->set_take_key(std::nullopt);
  // The removal is published as an event without the `take_key` key, not with a null value.
  EXPECT_EQ(f.events(), (Lines{R"({"t":"take_key","take_key":{"how":"file","key":"F9"}})",
                               R"({"t":"take_key"})"}));
  EXPECT_FALSE(f.hub->get_snapshot().take_key);

  SoundInfo sound;
  sound.tracks = {{0, "Vox", SoundTrackState::Listening}};
  sound.tracks[0].peak_db = -12.0f;
  f.hub->set_sound_check(sound);
  sound.tracks[0].peak_db = -11.5f;  // only one level changed
  f.hub->set_sound_check(sound);
  // One event for absent to present and one for -12.0 to -11.5: the comparison reaches down to a
  // single field of a single track.
  EXPECT_EQ(f.events().size(), 2u);

  sound.tracks[0].peak_db = std::nanf("");  // never equal: published every time
  f.hub->set_sound_check(sound);
  f.hub->set_sound_check(sound);
  EXPECT_EQ(f.events().size(), 2u);
}

TEST(StatusHub, SetupEventsGoOutOnEveryCall) {
  Fixture f;
  f.hub->set_setup_choice("bitwig");  // no report yet: event, snapshot unchanged
  EXPECT_EQ(f.events(), Lines{R"({"chosen":"bitwig","t":"setup"})"});
  EXPECT_FALSE(f.hub->get_snapshot().setup);

  // The type is qualified because inside a TEST body a plain `Setup` finds the member function of
  // that name that gtest declares in `testing::Test` to catch a misspelt `SetUp`.
  lk::status::Setup report{.detected = {{"bitwig", "Bitwig Studio", {"e"}, {}}},
                           .recipes = {{.id = "bitwig"}, {.id = "ardour"}}};
  f.hub->set_setup_report(report);
  f.hub->set_setup_report(report);
  // The same report twice gives two events, as nothing is compared. The choice made before the
  // report existed was not kept, so `chosen` is null.
  EXPECT_EQ(f.events(), (Lines{R"({"chosen":null,"t":"setup"})", R"({"chosen":null,"t":"setup"})"}));

  f.hub->set_setup_choice("ardour");
  EXPECT_EQ(f.events(), Lines{R"({"chosen":"ardour","t":"setup"})"});
  EXPECT_EQ(f.hub->get_snapshot().setup->chosen, "ardour");

  EXPECT_TRUE(f.hub->has_setup_recipe("ardour"));
  EXPECT_FALSE(f.hub->has_setup_recipe("Ardour"));
  EXPECT_TRUE(f.hub->is_program_detected("bitwig"));
  // "ardour" has a recipe but was not detected; the two lists are searched separately.
  EXPECT_FALSE(f.hub->is_program_detected("ardour"));
  EXPECT_EQ(f.hub->bitwig_project_folders(), std::vector<std::string>{});
}

TEST(StatusHub, ReadersWithoutASetupReport) {
  auto hub = new_status_hub("");
  EXPECT_FALSE(hub->has_setup_recipe("bitwig"));
  EXPECT_FALSE(hub->is_program_detected("bitwig"));
  EXPECT_TRUE(hub->bitwig_project_folders().empty());
  // "bitwig" stands second on purpose: the folders must come from the entry with that id, not from
  // the first one.
  hub->set_setup_report({.detected = {{"reaper", "Reaper", {}, {"/r"}}, {"bitwig", "Bitwig", {}, {"/a", "/b"}}}});
  EXPECT_EQ(hub->bitwig_project_folders(), (std::vector<std::string>{"/a", "/b"}));
}

TEST(StatusHub, WatchListChangesTheSnapshotWithoutAnEvent) {
  Fixture f;
  // Only path and kind reach the snapshot; the third value of the watch entry is not shown to
  // clients.
  f.hub->set_watch_list({{"/home/u/Music", "dawproject", false}});
  EXPECT_EQ(f.events(), Lines{});
  EXPECT_EQ(f.hub->get_snapshot().watch, (std::vector<WatchEntry>{{"/home/u/Music", "dawproject"}}));
}

// ---- state rules ----

TEST(StatusHub, PairedWhilePausedGoesIdleThenPaused) {
  Fixture f;
  f.hub->set_pairing({"ABCD", "https://band.example/pair", "2024-05-01T10:15:00Z"});
  f.hub->set_paused(true);  // state pairing: not touched
  f.events();
  f.hub->set_paired("The Larks");
  // The state passes through idle even though uploads are paused, so clients get two state events:
  // pairing to idle, then idle to paused.
  EXPECT_EQ(f.events(), (Lines{R"({"band_name":"The Larks","t":"paired"})", kIdle, kPaused}));
  auto snap = f.hub->get_snapshot();
  EXPECT_FALSE(snap.pairing);
  EXPECT_TRUE(snap.device.paired && snap.device.band_confirmed);
  EXPECT_EQ(f.hub->get_band_name(), "The Larks");

  f.hub->set_paired("The Larks");  // published every time
  // The hub was already paused, yet both state events come again, because finishing a pairing goes
  // to idle first and that is a real change from paused.
  EXPECT_EQ(f.events(), (Lines{R"({"band_name":"The Larks","t":"paired"})", kIdle, kPaused}));
}

TEST(StatusHub, PauseAndResume) {
  Fixture f;
  auto paused = f.hub->paused_signal();

  // During an upload the flag changes but the state waits for the upload's pause point.
  f.hub->set_state(RunnerState::Uploading);
  f.events();
  f.hub->set_paused(true);
  EXPECT_EQ(f.events(), Lines{});
  EXPECT_TRUE(f.hub->get_snapshot().paused);
  // Reading also marks the value as seen. Without that, the later check for a new raise could be
  // satisfied by an older one.
  EXPECT_TRUE(paused.get_and_mark_seen());

  // Paired but not confirmed, nothing current: the rest state keeps paused.
  f.hub->set_device(paired_device(false), std::nullopt, "https://band.example");
  // Set directly, because pausing during an upload left the state at uploading and the step below
  // needs a hub that really is paused.
  f.hub->set_state(RunnerState::Paused);
  f.events();
  f.hub->set_paused(false);
  EXPECT_EQ(f.events(), Lines{});
  EXPECT_EQ(f.hub->get_snapshot().state, RunnerState::Paused);
  EXPECT_FALSE(paused.get_and_mark_seen());

  // Every call raises the signal, even with an unchanged flag.
  f.hub->set_paused(false);
  EXPECT_TRUE(paused.has_changed());

  // Confirmed: idle <-> paused.
  f.hub->set_device(paired_device(true), std::nullopt, "https://band.example");
  // The flag is already false, but the state was left at paused above. What counts for leaving
  // paused is the state, not a change of the flag, so this call moves it to idle.
  f.hub->set_paused(false);
  EXPECT_EQ(f.events(), Lines{kIdle});
  f.hub->set_state(RunnerState::Detected);
  f.events();
  f.hub->set_paused(true);
  EXPECT_EQ(f.events(), Lines{kPaused});
  // Resuming goes to the rest state, not back to the detected state that was interrupted.
  f.hub->set_paused(false);
  EXPECT_EQ(f.events(), Lines{kIdle});
}

TEST(StatusHub, ProblemsMoveTheState) {
  Fixture f;
  // Paired and confirmed, so that clearing a problem has idle to fall back to; otherwise the state
  // would stay where the problem put it.
  f.hub->set_device(paired_device(true), std::nullopt, "https://band.example");
  f.hub->set_state(RunnerState::Idle);
  f.events();
  const std::string network = R"({"action":null,"kind":"network","message":"m","retry_at":null,"t":"problem"})";

  f.hub->set_problem(problem("network"));
  f.hub->set_problem(problem("network"));
  // Two calls, two events: the second finds both the problem and the waiting state already in
  // place.
  EXPECT_EQ(f.events(), (Lines{network, kWaiting}));

  f.hub->set_problem(problem("plan", "Plan full"));
  // A new problem replaces the old one directly, with no clear event between them, and the state
  // goes from waiting to error.
  EXPECT_EQ(f.events(),
            (Lines{R"({"action":null,"kind":"plan","message":"Plan full","retry_at":null,"t":"problem"})", kError}));

  f.hub->clear_problem();  // a holding kind removed while in error: rest state
  EXPECT_EQ(f.events(), (Lines{kClear, kIdle}));
  f.hub->clear_problem();
  EXPECT_EQ(f.events(), Lines{});

  f.hub->set_problem(problem("server"));
  f.events();
  f.hub->clear_problem();  // waiting_network: rest state
  EXPECT_EQ(f.events(), (Lines{kClear, kIdle}));

  // Error held by something else than the problem: a "file" problem leaves the state.
  f.hub->set_state(RunnerState::Error);
  f.hub->set_problem(problem("file"));
  f.events();
  f.hub->clear_problem();
  EXPECT_EQ(f.events(), Lines{kClear});
  EXPECT_EQ(f.hub->get_snapshot().state, RunnerState::Error);
}

TEST(StatusHub, ProblemRetryTimeIsPublishedEveryCall) {
  Fixture f;
  // Without a problem there is nothing to attach the time to, so the call does nothing.
  f.hub->set_problem_retry_at(60);
  EXPECT_EQ(f.events(), Lines{});
  f.hub->set_problem(problem("server"));
  f.events();
  f.hub->set_problem_retry_at(60);
  f.hub->set_problem_retry_at(60);
  // 60 seconds after the Unix epoch is 00:01:00 on 1 January 1970, written in UTC.
  const std::string line =
      R"({"action":null,"kind":"server","message":"m","retry_at":"1970-01-01T00:01:00Z","t":"problem"})";
  EXPECT_EQ(f.events(), (Lines{line, line}));
  EXPECT_EQ(f.hub->get_problem()->retry_at, "1970-01-01T00:01:00Z");
}

TEST(StatusHub, RevokedPublishesEveryCall) {
  Fixture f;
  f.hub->set_device(paired_device(true), "0a1b:2c3d:4e5f:6789", "https://band.example");
  f.hub->set_revoked();
  const std::string problem_line =
      R"({"action":"pair_again","kind":"revoked","message":"This computer was removed from the band. )"
      R"(Connect it again to resume uploads.","retry_at":null,"t":"problem"})";
  // The order is part of the check: problem, state, then `revoked`. The repeated call below lacks
  // only the state line, since the state is revoked already.
  EXPECT_EQ(f.events(), (Lines{problem_line, R"({"state":"revoked","t":"state"})", R"({"t":"revoked"})"}));
  f.hub->set_revoked();
  EXPECT_EQ(f.events(), (Lines{problem_line, R"({"t":"revoked"})"}));
  EXPECT_TRUE(f.hub->get_snapshot().device.revoked);
}

TEST(StatusHub, PairingFlow) {
  Fixture f;
  PairingInfo info{"ABCD", "https://band.example/pair", "2024-05-01T10:15:00Z"};
  const std::string pairing_line =
      R"({"expires_at":"2024-05-01T10:15:00Z","t":"pairing","user_code":"ABCD","verification_uri":"https://band.example/pair"})";
  f.hub->set_pairing_notice("ignored without a pairing");
  EXPECT_EQ(f.events(), Lines{});

  f.hub->set_pairing(info);
  f.hub->set_pairing(info);  // every call; the state event only once
  EXPECT_EQ(f.events(), (Lines{R"({"state":"pairing","t":"state"})", pairing_line, pairing_line}));

  f.hub->set_pairing_notice("Still waiting");
  f.hub->set_pairing_notice("Still waiting");
  EXPECT_EQ(f.events().size(), 1u);
  f.hub->set_pairing_notice(std::nullopt);  // present -> absent is a change
  // With the notice gone its key is left out, so the line equals the one published before any
  // notice was set.
  EXPECT_EQ(f.events(), Lines{pairing_line});

  // The trailing slash shows which address is used: the device record takes this argument, not the
  // server inside the device state, while the server base drops the slash.
  f.hub->set_device_approved(paired_device(false), "https://band.example/", "0a1b:2c3d:4e5f:6789");
  EXPECT_EQ(f.events(),
            (Lines{R"({"band_name":"The Larks","expires_at":"2024-05-01T10:15:00Z","t":"pairing",)"
                   R"("user_code":"ABCD","verification_uri":"https://band.example/pair"})",
                   R"({"state":"awaiting_band_confirm","t":"state"})"}));
  auto d = f.hub->get_snapshot().device;
  EXPECT_EQ(d, (Device{"PC", "https://band.example/", true, false, false, "The Larks", "0a1b:2c3d:4e5f:6789"}));
  EXPECT_EQ(f.hub->server_base(), "https://band.example");

  // Already confirmed: device updated, state unchanged, no pairing record: no event.
  f.hub->clear_pairing();
  // Approval moves the state only for an unconfirmed band. With a confirmed one it stays at
  // awaiting_band_confirm until another call, such as `set_paired`, moves it.
  f.hub->set_device_approved(paired_device(true), "https://band.example", std::nullopt);
  EXPECT_EQ(f.events(), Lines{});
  EXPECT_TRUE(f.hub->get_snapshot().device.band_confirmed);
  EXPECT_EQ(f.hub->get_snapshot().state, RunnerState::AwaitingBandConfirm);
}

TEST(StatusHub, DeviceAndServerSettersPublishNothing) {
  Fixture f;
  f.hub->set_device(paired_device(true), "0a1b:2c3d:4e5f:6789", "https://other.example//");
  EXPECT_EQ(f.hub->server_base(), "https://other.example");
  f.hub->set_device(std::nullopt, "0a1b:2c3d:4e5f:6789", "https://x.example");
  // Without a device state only the server survives; the fingerprint passed in the same call is
  // discarded.
  EXPECT_EQ(f.hub->get_snapshot().device, (Device{.server = "https://x.example"}));
  EXPECT_EQ(f.hub->get_band_name(), std::nullopt);
  f.hub->set_server("https://y.example/");
  EXPECT_EQ(f.hub->get_snapshot().device.server, "https://y.example/");
  EXPECT_EQ(f.hub->server_base(), "https://y.example");
  EXPECT_EQ(f.events(), Lines{});

  f.hub->set_device(paired_device(true), std::nullopt, "https://band.example");
  f.hub->set_pairing({"c", "v", "e"});
  f.events();
  f.hub->set_unpaired("https://new.example/");
  // One event for three changes: dropping the pairing record and the device is visible only in the
  // snapshot.
  EXPECT_EQ(f.events(), Lines{R"({"state":"unpaired","t":"state"})"});
  auto snap = f.hub->get_snapshot();
  EXPECT_FALSE(snap.pairing);
  EXPECT_EQ(snap.device, (Device{.server = "https://new.example/"}));
  EXPECT_EQ(f.hub->server_base(), "https://band.example");  // left as it was
}

// ---- requests ----

TEST(StatusHub, RetryNeedsAProblemOrAWaitForTheNetwork) {
  Fixture f;
  // A new receiver counts the current value as seen, so it reports a change only after a raise
  // that follows this line.
  auto retry = f.hub->watch_signal(WakeSignal::Retry);
  f.hub->set_state(RunnerState::Idle);
  EXPECT_FALSE(f.hub->request_retry());
  EXPECT_FALSE(retry.has_changed());
  f.hub->set_state(RunnerState::WaitingNetwork);
  EXPECT_TRUE(f.hub->request_retry());
  EXPECT_TRUE(retry.has_changed());
  // Needed so that the last check proves a second raise instead of finding the first one still
  // unseen.
  retry.mark_seen();
  f.hub->set_state(RunnerState::Idle);
  f.hub->set_problem(problem("file"));
  EXPECT_TRUE(f.hub->request_retry());
  EXPECT_TRUE(retry.has_changed());
}

TEST(StatusHub, SessionSkipOnlyForAFoundSession) {
  auto hub = new_status_hub("");
  auto skip = hub->watch_signal(WakeSignal::SessionSkip);
  EXPECT_FALSE(hub->request_session_skip());
  // The match is exact: a capital letter or a trailing space is enough to refuse.
  for (const char* state : {"older", "firstrun", "Found", "found "}) {
    hub->set_session_note(SessionNote{.state = state});
    EXPECT_FALSE(hub->request_session_skip()) << state;
  }
  EXPECT_FALSE(skip.has_changed());
  hub->set_session_note(SessionNote{.state = "found"});
  EXPECT_TRUE(hub->request_session_skip());
  EXPECT_EQ(skip.poll_change(), async::WatchReceiver<std::uint64_t>::Change::Changed);
  // `poll_change` consumes the change, so one raise is reported once.
  EXPECT_EQ(skip.poll_change(), async::WatchReceiver<std::uint64_t>::Change::None);
}

TEST(StatusHub, QueuesAreTakenWholeInOrder) {
  auto hub = new_status_hub("");
  auto link = hub->watch_signal(WakeSignal::Link);
  auto sound = hub->watch_signal(WakeSignal::Sound);

  hub->queue_link_command(LinkCommand::SessionStart);
  hub->queue_link_command(LinkCommand::TakeToggle);
  // Two commands were queued but the receiver sees one change. A task must therefore take the
  // whole queue on each wake-up, not one item.
  EXPECT_EQ(link.poll_change(), async::WatchReceiver<std::uint64_t>::Change::Changed);  // one wake-up
  EXPECT_EQ(link.poll_change(), async::WatchReceiver<std::uint64_t>::Change::None);
  EXPECT_EQ(hub->take_link_commands(), (std::vector{LinkCommand::SessionStart, LinkCommand::TakeToggle}));
  EXPECT_TRUE(hub->take_link_commands().empty());

  hub->queue_bitwig_request(TrialAnswer{true});
  hub->queue_bitwig_request(ExportName{"Gig"});
  // Bitwig requests share the link signal but have their own queue. The earlier change was
  // consumed above, so this one comes from these two requests.
  EXPECT_TRUE(link.has_changed());
  EXPECT_EQ(hub->take_bitwig_requests(), (std::vector<BitwigRequest>{TrialAnswer{true}, ExportName{"Gig"}}));

  hub->queue_sound_check_command(SoundCommand::Skip, 7);
  hub->queue_sound_check_command(SoundCommand::Confirm, 0);
  EXPECT_TRUE(sound.has_changed());
  EXPECT_EQ(hub->take_sound_commands(),
            (std::vector<SoundCommand>{{SoundCommand::Skip, 7}, {SoundCommand::Confirm, 0}}));

  // Watches the rescan signal only. The raise at the end shows that this receiver does notice one,
  // which gives the check before it its meaning.
  auto any = hub->watch_signal(WakeSignal::Rescan);
  hub->queue_older_decision({OlderDecision::Kind::Send, std::vector<std::string>{"a", "b"}, true});
  hub->queue_older_decision({OlderDecision::Kind::Skip, std::vector<std::string>{"c"}});
  EXPECT_EQ(hub->take_older_decisions(),
            (std::vector<OlderDecision>{{OlderDecision::Kind::Send, std::vector<std::string>{"a", "b"}, true},
                                        {OlderDecision::Kind::Skip, std::vector<std::string>{"c"}}}));
  EXPECT_FALSE(any.has_changed());
  hub->raise_signal(WakeSignal::Rescan);
  EXPECT_TRUE(any.has_changed());
}

TEST(StatusHub, EventsWithoutAReceiverAreDroppedAndALaggingReceiverIsTold) {
  auto hub = new_status_hub("");
  hub->set_state(RunnerState::Idle);  // nobody listens: dropped
  auto [snap, rx] = hub->subscribe_events();
  // The event was dropped, but the change is in the snapshot, so a late subscriber loses nothing.
  EXPECT_EQ(snap.state, RunnerState::Idle);
  // The numbered messages keep the problems different; equal ones would be published once and the
  // channel would never overflow. A "file" problem moves no state, so 300 calls give exactly 300
  // events.
  for (int i = 0; i < 300; ++i) hub->set_problem(problem("file", std::to_string(i)));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, async::BroadcastRecv<Event>::Kind::Lagged);
  // 300 events in a channel of 256 leave the oldest 44 overwritten. The receiver learns that
  // number first, before any event.
  EXPECT_EQ(first->missed, 300u - kEventCapacity);
}

}  // namespace
}  // namespace lk::status
