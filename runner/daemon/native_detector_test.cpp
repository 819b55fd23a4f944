/*
 * Drives the native-session detector through whole passes on an artificial clock and checks what
 * it sends, stores, publishes and logs. A rig supplies a temporary home, a real state database, a
 * status hub, a counting session reader and a report starter that records fingerprints without
 * running a task. The usual path is a pass at 0 s to find files, one at 30 s once they have
 * settled, a hand-made server answer, then passes at 32 s and later for the hold and the decision.
 * The last tests run the report task itself against a fake web service and check how each reply
 * fills the shared holders.
 */
#include "runner/daemon/native_detector.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "runner/daemon/known_report.hpp"
#include "runner/status/status.hpp"
#include "common/json/json.hpp"
#include "runner/api/session.hpp"
#include "runner/state/keystore.hpp"
#include "testing/async.hpp"
#include "testing/fake_service.hpp"
#include "testing/hermetic.hpp"
#include "testing/log_capture.hpp"

namespace lk::daemon {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lk::testing::make_temp_dir;
using lk::testing::write_file;

// The wall clock at offset zero. Session ages are set relative to it, so the results don't depend
// on the day the tests run.
constexpr std::int64_t kDetectorNow = 1'800'000'000;

// Sets access and modification time to whole seconds. The assertion ends this helper alone, so
// after a failure the calling test goes on with the file's old time.
void detector_set_mtime(const fs::path& p, std::int64_t secs) {
  const timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A home with Reaper sessions in "REAPER Media", a reader that keys each session by its file
// name, a hub with a server document, and a report starter that records its calls.
struct DetectorRig {
  fs::path home = make_temp_dir("home");
  // Built from `home`, so it has to stay declared after it: members are initialized in declaration
  // order.
  fs::path media = home / "REAPER Media";
  state::StateDb db = *state::open_state_db(make_temp_dir("db") / "state.db");
  status::StatusHub hub{"https://example.test"};
  // Passes are given as offsets from this instant, which keeps the monotonic clock and the wall
  // clock in step.
  Instant t0{std::chrono::hours(1000)};
  std::vector<std::vector<std::string>> reports;
  // What the starter reports back. False plays a report that could not be started; the
  // fingerprints are recorded in `reports` either way.
  bool start_ok = true;
  bool busy = false;
  int reads = 0;  // session files read by the scan

  // By default the server takes sessions and can say which fingerprints it knows. Tests pass empty
  // lists to remove one of these abilities.
  DetectorRig(std::vector<std::string> kinds = {"session"}, std::vector<std::string> caps = {"session_known"}) {
    api::Meta meta;
    meta.upload_kinds = std::move(kinds);
    meta.capabilities = std::move(caps);
    hub.set_server_meta(meta);
  }

  // The default save time is 100 seconds before the test's present, which counts as recent. The
  // explicit time is needed because writing the file stamps it with the real clock.
  fs::path add(const std::string& name, std::int64_t saved = kDetectorNow - 100) {
    const fs::path p = media / name / (name + ".rpp");
    write_file(p, "<REAPER_PROJECT>");
    detector_set_mtime(p, saved);
    return p;
  }

  // Each call builds new in-memory state over the same home, database and hub, so a second call on
  // one rig acts as a restart. The empty timings give the defaults: settle 30 s, hold 10 s,
  // rediscover 20 s.
  NativeSessionDetector detector() { return new_native_sessions(home, 0, {}, db, hub, kDetectorNow); }

  // Runs one pass at `t0 + at`. The in-flight set is new and empty on each call, so no earlier
  // upload holds a session back, and no watched folders are given.
  std::vector<FoundSession> pass(NativeSessionDetector& d, std::chrono::nanoseconds at) {
    NativePassInputs in;
    in.now = t0 + at;
    // The cast drops fractions of a second: at 3 s + 1 ns the monotonic clock has moved past 3 s
    // while the wall clock still reads 3 s.
    in.now_unix = kDetectorNow + std::chrono::duration_cast<std::chrono::seconds>(at).count();
    in.db = db;
    in.hub = &hub;
    in.in_flight = std::make_shared<upload::InFlightSet>();
    in.busy = busy;
    // The holders are ignored and no task runs, so nothing here clears `running`. A test must call
    // `answer` or clear the flag itself before another report can start.
    in.start_report = [this](std::vector<std::string> fps, ReportHolders) {
      reports.push_back(fps);
      return start_ok;
    };
    // The fingerprint comes from the file name, not the content. A session saved again therefore
    // keeps its fingerprint, and an answer already given for it still holds.
    in.reader = [this](const fs::path& p) -> Result<upload::SessionFile> {
      ++reads;
      upload::SessionFile f;
      f.name = session_display_name(p);
      f.key = "fp-" + f.name;
      f.program = upload::SessionProgram::Reaper;
      return f;
    };
    return run_native_sessions(d, in);
  }

  // The server's answer: none of these known; device_sent as given.
  static void answer(NativeSessionDetector& d, std::optional<bool> sent) {
    // Takes the place of the report task: it records the fingerprints as answered, sets
    // `device_sent` and clears `running`. Only the four names listed get an answer, so a test
    // using another name must extend the list or its session keeps waiting.
    std::lock_guard lock(d.shared.asked->mu);
    std::lock_guard lock2(d.shared.device_sent->mu);
    for (const auto& r : std::vector<std::string>{"fp-A", "fp-B", "fp-C", "fp-Jam"}) d.shared.asked->fingerprints.insert(r);
    d.shared.device_sent->value = sent;
    d.shared.running->store(false);
  }

  // Passes until every session has settled and the server has answered that it knows none.
  void settle_and_answer(NativeSessionDetector& d) {
    pass(d, 0s);
    pass(d, 30s);
    answer(d, false);
    pass(d, 32s);
  }

  // Gives "-" for a missing row and also for a failed query, otherwise the status with the error
  // after a slash, such as "failed/skipped by the user".
  std::string status_of(const fs::path& p) {
    auto row = state::get_file_row(db, "session:" + p.string());
    if (!row || !*row) return "-";
    return (*row)->status + ((*row)->last_error ? "/" + *(*row)->last_error : "");
  }
};

// Keeps the order in which the pass returned the sessions, so comparisons also check the sending
// order unless the test sorts first.
std::vector<std::string> names(const std::vector<FoundSession>& v) {
  std::vector<std::string> out;
  for (const auto& f : v) out.push_back(f.parsed->name);
  return out;
}

TEST(NativeDetector, FirstRunWithOneSessionSendsItAndEnds) {
  DetectorRig rig;
  rig.add("Jam");
  auto d = rig.detector();
  EXPECT_FALSE(d.first_run_done);
  EXPECT_TRUE(rig.pass(d, 0s).empty());
  EXPECT_TRUE(rig.pass(d, 30s).empty());  // settled: asks the server
  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.reports[0], std::vector<std::string>{"fp-Jam"});
  DetectorRig::answer(d, false);
  EXPECT_TRUE(rig.pass(d, 32s).empty());  // found, hold running
  EXPECT_TRUE(rig.pass(d, 42s).empty());  // Ready: held on the first run
  EXPECT_EQ(d.held_first_run.size(), 1u);
  EXPECT_TRUE(rig.pass(d, 50s).empty());  // less than the hold since it was held
  // The session was held at 42 s and the hold is 10 s, so 50 s is too early and 52 s is the first
  // pass here that may decide.
  EXPECT_EQ(names(rig.pass(d, 52s)), std::vector<std::string>{"Jam"});
  EXPECT_TRUE(d.first_run_done);
  auto row = state::get_file_row(rig.db, "firstrun:done");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "done");
  EXPECT_TRUE(rig.detector().first_run_done);  // a restart keeps it
}

TEST(NativeDetector, FirstRunWithThreeSessionsAsksAndAnswersApply) {
  DetectorRig rig;
  const fs::path a = rig.add("A"), b = rig.add("B"), c = rig.add("C");
  auto d = rig.detector();
  rig.settle_and_answer(d);
  rig.pass(d, 42s);
  EXPECT_EQ(d.awaiting_answer.size(), 3u);
  rig.pass(d, 50s);
  EXPECT_EQ(rig.hub.session_note(), std::nullopt);  // still counting
  rig.pass(d, 52s);
  auto note = rig.hub.session_note();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->state, "firstrun");
  ASSERT_EQ(note->items.size(), 3u);
  // The items come in key order. Keys derive from paths under a random temporary directory, so the
  // test compares neighbours instead of expecting A, B, C.
  EXPECT_LT(note->items[0].key, note->items[1].key);
  EXPECT_LT(note->items[1].key, note->items[2].key);

  // older_send of B with skip_rest: B is sent, A and C are skipped; the first run ends.
  const std::string key_b = session_path_id(b);
  // The answer waits in the hub until the next pass applies it. The key "nope" matches no waiting
  // session and must not disturb the valid one beside it.
  rig.hub.queue_older_decision({status::OlderDecision::Kind::Send, std::vector<std::string>{key_b, "nope"}, true});
  EXPECT_EQ(names(rig.pass(d, 54s)), std::vector<std::string>{"B"});
  EXPECT_TRUE(d.first_run_done);
  EXPECT_TRUE(d.awaiting_answer.empty());
  EXPECT_EQ(rig.status_of(a), "failed/skipped by the user");
  EXPECT_EQ(rig.status_of(c), "failed/skipped by the user");
  EXPECT_EQ(rig.hub.session_note(), std::nullopt);
}

// Sessions held on a first run stay questions after an answer about another one ended it: the
// scan offering them again does not send them; a new version is sent.
TEST(NativeDetector, HeldSessionsAwaitTheAnswerAfterTheFirstRunEnds) {
  DetectorRig rig;
  const fs::path a = rig.add("A"), b = rig.add("B");
  rig.add("C");
  auto d = rig.detector();
  rig.settle_and_answer(d);
  rig.pass(d, 42s);
  rig.pass(d, 52s);
  ASSERT_EQ(rig.hub.session_note()->state, "firstrun");
  // With `skip_rest` false the answer covers A alone. It still ends the first run, though nothing
  // was sent, and leaves B and C waiting.
  rig.hub.queue_older_decision({status::OlderDecision::Kind::Skip, std::vector<std::string>{session_path_id(a)}, false});
  EXPECT_TRUE(rig.pass(d, 54s).empty());
  EXPECT_TRUE(d.first_run_done);
  // These 64 seconds span several 10 s holds, so the scan offers B and C again more than once
  // after the first run is over. Sending either would go around the unanswered question.
  for (auto t = 56s; t <= 120s; t += 2s) EXPECT_TRUE(rig.pass(d, t).empty()) << t.count();
  EXPECT_EQ(d.awaiting_answer.size(), 2u);
  EXPECT_EQ(rig.hub.session_note()->state, "older");

  write_file(b, "<REAPER_PROJECT>\n");  // saved again
  // The new time is 200 seconds after the first save and the file is one byte longer, so both
  // parts of the version, size and save time, differ.
  detector_set_mtime(b, kDetectorNow + 100);
  std::vector<std::string> sent;
  // The 48 seconds leave room for the new version's 30 s settle and 10 s hold. Collecting across
  // all passes also shows that B is sent once, not again on a later offer.
  for (auto t = 122s; t <= 170s; t += 2s) {
    for (const auto& f : rig.pass(d, t)) sent.push_back(f.parsed->name);
  }
  EXPECT_EQ(sent, std::vector<std::string>{"B"});
  EXPECT_EQ(d.awaiting_answer.size(), 1u);
}

TEST(NativeDetector, OlderDecisionsWithAndWithoutKeys) {
  struct Case {
    status::OlderDecision decision;
    std::vector<std::string> sent;
    std::size_t still_awaiting;
  };
  // Missing keys mean all waiting sessions, while a list that is present but empty means none.
  // Confusing the two would turn "send nothing" into "send everything", which the second case
  // guards against. Unknown keys leave both sessions waiting.
  const std::vector<Case> cases{
      {{status::OlderDecision::Kind::Send, std::nullopt, false}, {"A", "B"}, 0},
      {{status::OlderDecision::Kind::Send, std::vector<std::string>{}, false}, {}, 2},
      {{status::OlderDecision::Kind::Skip, std::nullopt, false}, {}, 0},
      {{status::OlderDecision::Kind::Skip, std::vector<std::string>{"nope"}, false}, {}, 2},
  };
  for (const auto& c : cases) {
    DetectorRig rig;
    (void)state::upsert_file(rig.db, "firstrun:done", 0, 0);
    (void)state::mark_done(rig.db, "firstrun:done", std::nullopt);
    // Nine and eight days old with the first run already recorded as done, so both are put to the
    // user as older sessions instead of being sent.
    const fs::path a = rig.add("A", kDetectorNow - 9 * 86400), b = rig.add("B", kDetectorNow - 8 * 86400);
    auto d = rig.detector();
    rig.pass(d, 0s);
    rig.pass(d, 30s);
    DetectorRig::answer(d, false);
    rig.pass(d, 32s);
    ASSERT_EQ(d.awaiting_answer.size(), 2u);
    EXPECT_EQ(rig.hub.session_note()->state, "older");
    rig.hub.queue_older_decision(c.decision);
    auto sent = names(rig.pass(d, 34s));
    // Sorted because this test checks which sessions are sent, not their order.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(d.awaiting_answer.size(), c.still_awaiting);
    if (c.decision.kind == status::OlderDecision::Kind::Skip && !c.decision.keys) {
      EXPECT_EQ(rig.status_of(a), "failed/skipped by the user");
    }
  }
}

TEST(NativeDetector, AlreadySentFromARowAndDeletedAwaitingSession) {
  DetectorRig rig;
  upload::KnownSessions scratch;
  // The fingerprint goes into the database and into a throwaway set. The detector is created
  // afterwards, so it can know "fp-Jam" only by loading the stored row.
  upload::mark_session_fingerprint(rig.db, scratch, "fp-Jam");
  const fs::path jam = rig.add("Jam");
  const fs::path old = rig.add("A", kDetectorNow - 9 * 86400);
  auto d = rig.detector();
  EXPECT_TRUE(d.shared.known->fingerprints.contains("fp-Jam"));
  rig.pass(d, 0s);
  rig.pass(d, 30s);
  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.reports[0], std::vector<std::string>{"fp-A"});  // Jam is not asked about
  // A known fingerprint settles the session at once: its row becomes "done" with no report and no
  // upload.
  EXPECT_EQ(rig.status_of(jam), "done");
  DetectorRig::answer(d, false);
  rig.pass(d, 32s);
  EXPECT_EQ(d.awaiting_answer.size(), 1u);
  fs::remove(old);
  rig.pass(d, 34s);
  EXPECT_TRUE(d.awaiting_answer.empty());
  // A deleted file drops out of the question without a row, so it isn't recorded as skipped or
  // failed.
  EXPECT_EQ(rig.status_of(old), "-");
}

TEST(NativeDetector, ServerWithoutSessionKindShowsTheProblem) {
  DetectorRig rig({}, {"session_known"});
  (void)state::upsert_file(rig.db, "firstrun:done", 0, 0);
  (void)state::mark_done(rig.db, "firstrun:done", std::nullopt);
  rig.add("Jam");
  auto d = rig.detector();
  rig.settle_and_answer(d);
  // The hold ended at 42 s and the session is complete, yet it stays unsent because the server
  // lists no session kind. It isn't a question for the user either, so the note is "problem" and
  // nothing awaits an answer.
  EXPECT_TRUE(rig.pass(d, 42s).empty());
  auto note = rig.hub.session_note();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->state, "problem");
  EXPECT_EQ(note->message,
            "'Jam' is saved, but your band's website can't take saved Reaper sessions yet. Larkspire will send it as "
            "soon as it can; until then, export a DAWproject or upload in the browser.");
  EXPECT_TRUE(d.awaiting_answer.empty());
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A complete session the server does not take is offered after every hold (about every 12 s)
// for as long as it waits; it is read once and logged once per version of the file.
TEST(NativeDetector, ASessionTheServerDoesNotTakeIsReadAndLoggedOncePerVersion) {
  lk::testing::LoggerCapture log({"larkspire::native"});
  DetectorRig rig({}, {"session_known"});
  (void)state::upsert_file(rig.db, "firstrun:done", 0, 0);
  (void)state::mark_done(rig.db, "firstrun:done", std::nullopt);
  const fs::path jam = rig.add("Jam");
  auto d = rig.detector();
  rig.settle_and_answer(d);
  const std::string line =
      "info larkspire::native: Jam: not sent yet; this server has not said it takes saved sessions";
  for (int s = 34; s <= 120; s += 2) EXPECT_TRUE(rig.pass(d, std::chrono::seconds(s)).empty()) << s;
  EXPECT_EQ(rig.hub.session_note()->state, "problem");
  EXPECT_EQ(rig.reads, 1);
  EXPECT_EQ(count_of(log.lines(), line), 1u);

  // Saved again: a new version, read and logged once more.
  detector_set_mtime(jam, kDetectorNow + 121);
  // Only the save time moved, the bytes are the same, and that alone makes a new version. The loop
  // runs far past the 40 s of settle and hold, so repeated offers of this version are covered too.
  for (int s = 122; s <= 240; s += 2) EXPECT_TRUE(rig.pass(d, std::chrono::seconds(s)).empty()) << s;
  EXPECT_EQ(rig.reads, 2);
  EXPECT_EQ(count_of(log.lines(), line), 2u);
}

// On a first run with two sessions, both wait for the user's answer; offered again after every
// hold, neither is read or logged again while unchanged.
TEST(NativeDetector, SessionsHeldOnTheFirstRunAreReadAndLoggedOncePerVersion) {
  lk::testing::LoggerCapture log({"larkspire::native"});
  DetectorRig rig;
  rig.add("A");
  rig.add("B");
  auto d = rig.detector();
  rig.settle_and_answer(d);
  for (int s = 34; s <= 120; s += 2) EXPECT_TRUE(rig.pass(d, std::chrono::seconds(s)).empty()) << s;
  EXPECT_TRUE(d.ask_first_run);
  // One read for each of the two sessions, although the loop offers them again after each hold.
  EXPECT_EQ(rig.reads, 2);
  for (const char* name : {"A", "B"})
    EXPECT_EQ(count_of(log.lines(), fmt::format("info larkspire::native: {}: found on a first run; held until "
                                                "everything found is counted",
                                                name)),
              1u)
        << name;
}

// A server that can't say what it knows is never asked. The fingerprints are marked as answered
// and `device_sent` becomes false in the same pass, since a first run would otherwise wait for a
// reply that can't come.
TEST(NativeDetector, WithoutTheCapabilityNothingWaitsForTheServer) {
  DetectorRig rig({"session"}, {});
  rig.add("Jam");
  auto d = rig.detector();
  rig.pass(d, 0s);
  rig.pass(d, 30s);
  EXPECT_TRUE(rig.reports.empty());
  EXPECT_EQ(d.shared.device_sent->value, false);
  EXPECT_TRUE(d.shared.asked->fingerprints.contains("fp-Jam"));
}

TEST(NativeDetector, NoDocumentKeepsFingerprintsWaiting) {
  DetectorRig rig;
  // This hub has no server document, unlike the rig's own. Until one arrives the detector can't
  // tell whether the server answers such reports, so it neither asks nor counts the fingerprint as
  // answered.
  status::StatusHub bare{"https://example.test"};
  rig.add("Jam");
  auto d = new_native_sessions(rig.home, 0, {}, rig.db, bare, kDetectorNow);
  NativePassInputs in;
  in.db = rig.db;
  in.hub = &bare;
  // The comma expression records a test failure and still returns the bool the starter type
  // requires.
  in.start_report = [&](std::vector<std::string>, ReportHolders) { return ADD_FAILURE(), true; };
  in.reader = [](const fs::path&) -> Result<upload::SessionFile> {
    upload::SessionFile f;
    f.key = "fp";
    return f;
  };
  in.now = rig.t0;
  run_native_sessions(d, in);
  in.now = rig.t0 + 30s;
  run_native_sessions(d, in);
  EXPECT_EQ(d.fingerprints_to_ask, std::set<std::string>{"fp"});
}

TEST(NativeDetector, ReportsOfAtMost400OneAtATimeTwoSecondsApart) {
  DetectorRig rig;
  auto d = rig.detector();
  // 450 fingerprints against a limit of 400 per report split into 400 and 50. The second count
  // also shows that a started report takes its fingerprints off the waiting set.
  for (int i = 0; i < 450; ++i) d.fingerprints_to_ask.insert(fmt::format("f{:03}", i));
  rig.pass(d, 0s);
  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.reports[0].size(), 400u);
  EXPECT_TRUE(d.shared.running->load());
  rig.pass(d, 3s);  // still running
  EXPECT_EQ(rig.reports.size(), 1u);
  d.shared.running->store(false);
  // The 2 s spacing after the first report had already passed at 3 s, so the running flag was all
  // that held the second one back.
  rig.pass(d, 3s + 1ns);
  EXPECT_EQ(rig.reports.size(), 2u);
  EXPECT_EQ(rig.reports[1].size(), 50u);

  // A starter that fails clears the flag and keeps the fingerprints.
  DetectorRig other;
  other.start_ok = false;
  auto e = other.detector();
  e.fingerprints_to_ask.insert("x");
  other.pass(e, 0s);
  EXPECT_FALSE(e.shared.running->load());
  EXPECT_EQ(e.fingerprints_to_ask, std::set<std::string>{"x"});
}

TEST(NativeDetector, SkipWhileFoundSkipsOneSession) {
  DetectorRig rig;
  (void)state::upsert_file(rig.db, "firstrun:done", 0, 0);
  (void)state::mark_done(rig.db, "firstrun:done", std::nullopt);
  const fs::path a = rig.add("A");
  const fs::path b = rig.add("B");
  auto d = rig.detector();
  rig.settle_and_answer(d);
  // Two found sessions saved at the same time: the card shows the later one in the list.
  const auto card = rig.hub.session_note();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->state, "found");
  EXPECT_EQ(card->name, "B");
  EXPECT_EQ(card->key, session_path_id(b));
  // Both requests arrive before the next pass and count as one: B is skipped and A is left alone.
  rig.hub.request_session_skip();
  rig.hub.request_session_skip();
  rig.pass(d, 34s);
  // The session on the card is the one skipped, never the first one found.
  EXPECT_EQ(rig.status_of(b), "failed/skipped by the user");
  EXPECT_EQ(rig.status_of(a), "-");
  EXPECT_EQ(rig.hub.session_note()->name, "A");
  // A's hold has run since 32 s, and skipping B does not restart it, so A is ready by 44 s.
  EXPECT_EQ(names(rig.pass(d, 44s)), std::vector<std::string>{"A"});
  EXPECT_TRUE(rig.pass(d, 60s).empty());  // B stays skipped while unchanged
}

// The report against the fake web service.
struct ReportRig {
  lk::testing::FakeService svc;
  state::DeviceKey key = *state::generate_device_key();
  std::shared_ptr<api::DeviceClient> client;
  // `running` starts out true, as it is once a report has been started, so the test can see the
  // task clear it.
  ReportHolders h{std::make_shared<upload::KnownSessions>(), std::make_shared<upload::KnownSessions>(),
                  std::make_shared<DeviceSent>(), std::make_shared<std::atomic<bool>>(true)};
  ReportRig() {
    svc.register_device("00112233445566778899aabbccddeeff", key.public_key());
    // The client signs in with the same device id and key that were registered with the service
    // just before; the route under test is an authenticated one.
    client = std::make_shared<api::DeviceClient>(*api::new_api_client(svc.url()), "00112233445566778899aabbccddeeff", key);
  }
  void run() { lk::testing::run_async(report_native_sessions({"a", "b"}, client, h), 2); }
};

TEST(KnownReport, Replies) {
  struct Case {
    std::string body;
    int status;
    std::set<std::string> known;
    std::optional<bool> device_sent;
    bool asked;
  };
  // Valid JSON with wrong types still counts as an answer: bad entries are dropped, so ["a","x",3]
  // gives a and x, and a `device_sent` that isn't a boolean reads as false. A 404 also counts,
  // with nothing known. Unreadable text and a 500 leave `device_sent` empty and the fingerprints
  // unanswered.
  const std::vector<Case> cases{
      {R"({"known":["a","x",3],"device_sent":true})", 200, {"a", "x"}, true, true},
      {R"({"known":"a"})", 200, {}, false, true},
      {R"({"known":[],"device_sent":"true"})", 200, {}, false, true},
      {R"({"device_sent":1})", 200, {}, false, true},
      {R"(["a"])", 200, {}, false, true},
      {"not json", 200, {}, std::nullopt, false},
      {"{}", 404, {}, false, true},
      {"{}", 500, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ReportRig rig;
    rig.svc.route_authed("POST", "/api/v1/sessions/known", [&](const lk::testing::LoggedRequest& r) {
      // Fixes the exact request text, including the order of the fingerprints.
      EXPECT_EQ(r.body, R"({"fingerprints":["a","b"]})");
      return lk::testing::Reply::json(c.body, c.status);
    });
    rig.run();
    EXPECT_EQ(rig.h.known->fingerprints, c.known) << c.body;
    EXPECT_EQ(rig.h.device_sent->value, c.device_sent) << c.body;
    EXPECT_EQ(rig.h.asked->fingerprints.size(), c.asked ? 2u : 0u) << c.body;
    // Checked for failed replies too: a flag left set would block all later reports.
    EXPECT_FALSE(rig.h.running->load()) << c.body;
  }
}

}  // namespace
}  // namespace lk::daemon
