// Upload progress, rate, throttle and results of the status hub, on a manual clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"
#include "runner/status/event_drain_testing.hpp"
#include "runner/status/status.hpp"

namespace lk::status {
namespace {

using namespace std::chrono_literals;
using lk::json::dump_compact;
using Lines = std::vector<std::string>;

// The hub holds a pointer to `clock` and its wall clock reads `unix_now` through `this`, so both
// are declared before `hub` and the fixture must stay where it was built. Time moves only when a
// test advances `clock`, which makes throttle limits exact.
struct UploadFixture {
  async::ManualClock clock;
  std::int64_t unix_now = 1'700'000'000;
  std::shared_ptr<StatusHub> hub =
      new_status_hub("https://band.example/", HubClocks{&clock, [this] { return unix_now; }});
  async::BroadcastReceiver<Event> rx = hub->subscribe_events().second;

  // Draining consumes: each call returns what was queued since the previous one, so a test can
  // check one step at a time.
  std::vector<Event> raw() { return testing::drain_events(rx); }
  Lines events() { return testing::drain_event_lines(rx); }
  // Goes through `raw()`, so events of other types queued at that moment are dropped and a later
  // `events()` will not show them.
  std::vector<ProgressEvent> progress() {
    std::vector<ProgressEvent> out;
    for (const auto& e : raw())
      if (auto* p = std::get_if<ProgressEvent>(&e)) out.push_back(*p);
    return out;
  }
  // Throws away the events that pairing causes, so the test's first check starts from an empty
  // queue.
  void pair() {
    hub->set_paired("The Larks");
    raw();
  }
};

const std::string kUploadIdle = R"({"state":"idle","t":"state"})";
const std::string kUploadPaused = R"({"state":"paused","t":"state"})";
const std::string kUploading = R"({"state":"uploading","t":"state"})";

TEST(UploadRate, TwoMillionBytesPerSecondAndItsEta) {
  UploadFixture f;
  f.hub->begin_upload("Song.dawproject", 5'000'001);
  f.hub->begin_chunks(10, 0, 0);
  f.hub->record_upload_rate(1'000'000, 500ms, f.clock.now());
  auto c = *f.hub->get_snapshot().current;
  EXPECT_EQ(c.chunk, 1u);
  EXPECT_FALSE(c.rate_bps);  // one sample: no estimate yet
  EXPECT_FALSE(c.eta_s);

  // Two samples of 1,000,000 bytes in 0.5 s leave 3,000,001 bytes: 2 s at 2,000,000 B/s.
  f.hub->record_upload_rate(1'000'000, 500ms, f.clock.now());
  c = *f.hub->get_snapshot().current;
  EXPECT_EQ(c.bytes_sent, 2'000'000u);
  EXPECT_EQ(c.rate_bps, 2'000'000u);
  // 3,000,001 / 2,000,000 is just over 1.5 s; rounding down would give 1.
  EXPECT_EQ(c.eta_s, 2u);
}

TEST(UploadRate, OnlyTheLastEightSamplesCount) {
  UploadFixture f;
  f.hub->begin_upload("a", 100'000'000);
  f.hub->begin_chunks(100, 0, 0);
  // One slow chunk first, then eight at 1,000,000 bytes per 0.5 s: the slow one drops out.
  f.hub->record_upload_rate(1'000, 10s, f.clock.now());
  for (int i = 0; i < 8; ++i) f.hub->record_upload_rate(1'000'000, 500ms, f.clock.now());
  auto c = *f.hub->get_snapshot().current;
  EXPECT_EQ(c.chunk, 9u);
  EXPECT_EQ(c.bytes_sent, 8'001'000u);
  // The eight fast samples give 8,000,000 bytes in 4 s. With the slow one still counted it would
  // be 8,001,000 bytes in 14 s, or 571,500 B/s.
  EXPECT_EQ(c.rate_bps, 2'000'000u);
  // Division rounded up: 91,999,000 bytes are left, which is 45.9995 s at this rate, so 46. The
  // bytes of the dropped sample still count as sent.
  EXPECT_EQ(c.eta_s, (100'000'000u - 8'001'000u + 1'999'999u) / 2'000'000u);
}

TEST(UploadRate, ZeroTimeGivesNoEstimateAndCountersClamp) {
  UploadFixture f;
  f.hub->begin_upload("a", 1'000);
  f.hub->begin_chunks(0, 0, 0);
  f.hub->record_upload_rate(600, 1s, f.clock.now());
  f.hub->record_upload_rate(600, 1s, f.clock.now());
  auto c = *f.hub->get_snapshot().current;
  EXPECT_EQ(c.chunk, 1u);  // no chunk count known: at most 1
  // 600 + 600 is 1,200, held at the file size; with nothing left the estimate is 0 seconds rather
  // than absent.
  EXPECT_EQ(c.bytes_sent, 1'000u);
  EXPECT_EQ(c.eta_s, 0u);

  // Four chunks and 400 bytes are already there, so the two reports below lead to chunk 6.
  f.hub->begin_chunks(10, 4, 400);  // a resumed upload
  f.hub->record_upload_rate(0, 0s, f.clock.now());
  f.hub->record_upload_rate(0, 0s, f.clock.now());
  c = *f.hub->get_snapshot().current;
  EXPECT_EQ(c.chunk, 6u);
  // Also shows that begin_chunks forgets old samples: the two earlier ones would otherwise still
  // give 1,200 bytes in 2 s, a rate of 600.
  EXPECT_FALSE(c.rate_bps);
  EXPECT_FALSE(c.eta_s);

  // With 400 bytes already counted, plain unsigned addition would wrap round to 399.
  f.hub->record_upload_rate(~std::uint64_t{0}, 1s, f.clock.now());  // cannot wrap past the size
  EXPECT_EQ(f.hub->get_snapshot().current->bytes_sent, 1'000u);
}

TEST(UploadProgress, ThrottledToOneEventPer500Ms) {
  UploadFixture f;
  f.hub->begin_upload("a", 1'000'000);
  EXPECT_EQ(f.events(), Lines{kUploading});  // begin_upload sends no progress
  // The first report goes out although no time has passed since begin_upload: the throttle counts
  // from the last progress event, and there is none yet.
  f.hub->set_hash_progress(10, 1'000'000);
  f.clock.advance(100ms);
  f.hub->set_hash_progress(2'000'000, 1'000'000);  // within 500 ms: nothing
  auto p = f.progress();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].bytes_sent, 10u);
  // The throttle holds back events only; the snapshot takes every report at once.
  EXPECT_EQ(f.hub->get_snapshot().current->bytes_sent, 1'000'000u);  // clamped to the size

  // 100 ms + 400 ms is 500 ms since the event that was sent. The suppressed report in between did
  // not restart the wait.
  f.clock.advance(400ms);
  f.hub->set_hash_progress(20, 1'000'000);
  EXPECT_EQ(f.progress().size(), 1u);  // exactly 500 ms later goes out

  // begin_chunks lets the next one out at once; then 100 ms later nothing.
  f.hub->begin_chunks(4, 0, 0);
  // This event comes from begin_chunks itself, with no time passed since the last one, and the
  // next 500 ms count from it.
  EXPECT_EQ(f.progress().size(), 1u);
  f.clock.advance(100ms);
  f.hub->record_upload_rate(10, 1s, f.clock.now());
  f.clock.advance(100ms);
  f.hub->record_upload_rate(10, 1s, f.clock.now());
  EXPECT_EQ(f.progress().size(), 0u);
  // The three rate reports come 100, 200 and 500 ms after that event, so only the third is
  // published.
  f.clock.advance(300ms);
  f.hub->record_upload_rate(10, 1s, f.clock.now());
  p = f.progress();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].chunk, 3u);
  // The suppressed reports are included: 3 x 10 bytes in 3 x 1 s is 10 B/s, and (1,000,000 - 30) /
  // 10 is 99,997 s. The 20 bytes of hash progress are gone, because begin_chunks set the count to
  // 0.
  EXPECT_EQ(dump_compact(serialize_event(p[0])),
            R"({"bytes_sent":30,"chunk":3,"chunks":4,"eta_s":99997,"file":"a","phase":"upload",)"
            R"("rate_bps":10,"t":"progress"})");

  // A time before the last event counts as no time: nothing.
  f.hub->record_upload_rate(10, 100ms, f.clock.now() - 10s);
  EXPECT_EQ(f.progress().size(), 0u);
}

TEST(UploadProgress, OnlyWhileAnUploadIsCurrent) {
  UploadFixture f;
  f.hub->set_hash_progress(10, 100);
  f.hub->begin_chunks(4, 0, 0);
  f.hub->record_upload_rate(10, 1s, f.clock.now());
  EXPECT_EQ(f.progress().size(), 0u);
  EXPECT_FALSE(f.hub->get_snapshot().current);
  // The state moves to uploading even though there is no current record, so one cannot be inferred
  // from the other.
  EXPECT_EQ(f.hub->get_snapshot().state, RunnerState::Uploading);

  // A result ends the upload: later reports publish nothing.
  f.hub->begin_upload("a", 100);
  f.hub->record_upload_failed("a", "bad");
  f.raw();
  // Rules out the throttle as the cause of the silence checked next.
  f.clock.advance(1s);
  f.hub->set_hash_progress(10, 100);
  EXPECT_EQ(f.progress().size(), 0u);
}

TEST(UploadDetection, SettlingRecordAndItsState) {
  UploadFixture f;
  f.pair();
  f.hub->file_detected("a.dawproject", 5, std::nullopt);
  // The file event comes before the state change, and an unknown track count is left out of the
  // JSON instead of being written as null.
  EXPECT_EQ(f.events(), (Lines{R"({"file":"a.dawproject","size":5,"t":"detected"})",
                               R"({"state":"detected","t":"state"})"}));
  EXPECT_EQ(f.hub->get_snapshot().current->phase, UploadPhase::Settle);

  // The name must match the current record; another name changes nothing and publishes nothing.
  f.hub->forget_detected_file("other");
  EXPECT_EQ(f.events(), Lines{});
  f.hub->forget_detected_file("a.dawproject");
  EXPECT_EQ(f.events(), Lines{kUploadIdle});
  EXPECT_FALSE(f.hub->get_snapshot().current);

  // While another file uploads: the event only.
  f.hub->begin_upload("b", 10);
  f.raw();
  f.hub->file_detected("c", 7, 3);
  EXPECT_EQ(f.events(), Lines{R"({"file":"c","size":7,"t":"detected","tracks":3})"});
  EXPECT_EQ(f.hub->get_snapshot().current->file, "b");

  // While paused: the event only, no record.
  UploadFixture g;
  g.pair();
  g.hub->set_paused(true);
  g.raw();
  g.hub->file_detected("a", 1, std::nullopt);
  EXPECT_EQ(g.events().size(), 1u);
  EXPECT_FALSE(g.hub->get_snapshot().current);
}

TEST(UploadResults, DoneCarriesLinkCountAndClearsTheProblem) {
  UploadFixture f;
  f.pair();
  f.hub->begin_upload("Song.dawproject", 10);
  // Tracks and program are stored on the current record and come back in the done event, which is
  // not given them as arguments.
  f.hub->set_current_tracks(12);
  f.hub->set_current_program("bitwig");
  f.hub->set_problem(Problem{"server", "m", std::nullopt, "retry"});
  f.hub->set_pending_count(4);
  f.raw();
  f.hub->record_upload_done("Song.dawproject", "a b&c", 2, "Tuesday", std::nullopt);
  // The problem is cleared and the state goes idle before the done event is sent. In the link the
  // space becomes "+" and "&" becomes "%26", while `session_id` keeps its raw text.
  EXPECT_EQ(f.events(),
            (Lines{R"({"clear":true,"t":"problem"})", kUploadIdle,
                   R"({"count":4,"file":"Song.dawproject","practice_url":"https://band.example/?s=a+b%26c",)"
                   R"("program":"bitwig","session_id":"a b&c","songs":2,"t":"done","title":"Tuesday","tracks":12})"}));
  auto snap = f.hub->get_snapshot();
  EXPECT_FALSE(snap.current);
  // `finished_at` is the fixture's wall clock, 1,700,000,000, written as UTC.
  EXPECT_EQ(dump_compact(serialize_last(*snap.last)),
            R"({"count":4,"file":"Song.dawproject","finished_at":"2023-11-14T22:13:20Z",)"
            R"("outcome":"done","practice_url":"https://band.example/?s=a+b%26c","program":"bitwig",)"
            R"("session_id":"a b&c","songs":2,"title":"Tuesday","tracks":12})");

  // The count was taken: the next done has none; a duplicate leaves a new count in place.
  f.hub->record_upload_done("x", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(f.hub->get_snapshot().last->count);
  f.hub->set_pending_count(9);
  f.hub->record_upload_duplicate("y", "s1", "seen");
  auto last = *f.hub->get_snapshot().last;
  EXPECT_EQ(last.outcome, "duplicate");
  EXPECT_EQ(last.practice_url, "https://band.example/?s=s1");
  EXPECT_FALSE(last.count);
  f.hub->record_upload_done("z", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // The duplicate neither reported the 9 nor used it up, so this done gets it.
  EXPECT_EQ(f.hub->get_snapshot().last->count, 9u);
}

TEST(UploadResults, FailedWhilePaused) {
  UploadFixture f;
  f.pair();
  f.hub->set_paused(true);
  f.hub->begin_upload("a", 1);
  f.raw();
  f.hub->record_upload_failed("a", "Bad file.");
  // The result first sets the state to idle, then paused is announced again because the pause flag
  // is still set.
  EXPECT_EQ(f.events(), (Lines{R"({"file":"a","message":"Bad file.","t":"failed"})", kUploadIdle, kUploadPaused}));
  auto last = *f.hub->get_snapshot().last;
  EXPECT_EQ(last.outcome, "failed");
  EXPECT_FALSE(last.practice_url);
  EXPECT_FALSE(last.session_id);
}

TEST(UploadResults, RecordDoneFillsOnlyAnEmptyLast) {
  UploadFixture f;
  // Fills in the last result without an event and keeps only the file name of the path. The time
  // given is a leap day in a century year, a date that simple calendar arithmetic gets wrong.
  f.hub->record_done("/music/exports/Gig.dawproject", "s 1", 951'782'400);
  EXPECT_EQ(f.events(), Lines{});
  EXPECT_EQ(dump_compact(serialize_last(*f.hub->get_snapshot().last)),
            R"({"file":"Gig.dawproject","finished_at":"2000-02-29T00:00:00Z","outcome":"done",)"
            R"("practice_url":"https://band.example/?s=s+1","session_id":"s 1"})");
  f.hub->record_done("/other", std::nullopt, 0);
  EXPECT_EQ(f.hub->get_snapshot().last->file, "Gig.dawproject");

  UploadFixture g;
  g.hub->record_done("/", std::nullopt, 0);
  // A path without a last component is kept whole, so the name is not empty.
  EXPECT_EQ(g.hub->get_snapshot().last->file, "/");
  EXPECT_EQ(practice_link_for("", std::string("s")), std::nullopt);
  // A base without a final slash gets one. Each UTF-8 byte is escaped separately, and "~" is
  // escaped while "*" is not.
  EXPECT_EQ(practice_link_for("https://b", std::string("\xC3\xA9~*")), "https://b/?s=%C3%A9%7E*");
}

TEST(UploadResults, ClearCurrentAndPhases) {
  UploadFixture f;
  f.pair();
  f.hub->set_paused(true);
  f.hub->begin_upload("a", 1);
  f.raw();
  f.hub->clear_current();
  // Unlike a failed result, which announces paused again after idle.
  EXPECT_EQ(f.events(), Lines{kUploadIdle});  // the paused flag is not consulted
  EXPECT_TRUE(f.hub->get_snapshot().paused);

  f.hub->set_phase(UploadPhase::Ingest);  // nothing current: the state still follows
  EXPECT_EQ(f.events(), Lines{R"({"state":"ingesting","t":"state"})"});
}

}  // namespace
}  // namespace lk::status
