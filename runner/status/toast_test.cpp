// Desktop notifications with a recording sink and a manual clock.
#include "runner/status/toast.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runner/status/desktop_notify.hpp"
#include "runner/status/problems.hpp"
#include "testing/async.hpp"
#include "testing/hermetic.hpp"
#include "testing/log_capture.hpp"

namespace lk::status {
namespace {

using namespace std::chrono_literals;
using lk::testing::Driver;
using Titles = std::vector<std::string>;

// Fixed wall-clock second handed to the toast tasks, so a retry time written as kNow plus an
// offset gives the same minute count on every run.
constexpr std::int64_t kNow = 1'700'000'000;

// Runs the toast tasks against a hub, with a sink that appends to `shown`. The sink captures
// `this` and the tasks hold the address of `clock`, so the fixture has to stay where it was built
// until the tasks have ended.
struct ToastFixture {
  async::ManualClock clock;
  std::shared_ptr<StatusHub> hub = new_status_hub("https://band.example");
  std::vector<Notification> shown;
  Driver d;
  std::optional<async::JoinHandle<void>> task;

  // Settling here gives the spawned tasks a turn before the test sends its first event.
  ToastFixture() {
    task.emplace(spawn_toast_tasks(
        d.ctx.get_executor(), hub, [this](Notification n) { shown.push_back(std::move(n)); },
        kProblemNotificationDelay, ToastClocks{&clock, [] { return kNow; }}));
    d.settle();
  }
  // Abort first, then settle: the cancellation has to run while the clock and `shown`, which the
  // tasks use, are still alive.
  ~ToastFixture() {
    task->abort();
    d.settle();
  }
  // Puts the event straight on the hub's channel instead of calling one of its setters, so a test
  // can feed the toast tasks an event on its own.
  void send(Event e) {
    hub->events().send(std::move(e));
    d.settle();
  }
  // Moving the clock makes timers due; the settle then lets the woken tasks run, so a test can
  // check `shown` right afterwards.
  void advance(async::Clock::duration t) {
    clock.advance(t);
    d.settle();
  }
  // Titles shown since the last look.
  Titles titles() {
    // Reading also empties `shown`, which is why tests call this with the result unused: it drops
    // earlier notifications so that the next check sees new ones alone.
    Titles out;
    for (auto& n : shown) out.push_back(n.title);
    shown.clear();
    return out;
  }
};

DoneEvent done(std::string file) { return DoneEvent{.file = std::move(file)}; }

// The title depends on which fields are set: tracks give "Song ready" with the file name, a song
// count gives "Session ready" with singular or plural, and a message replaces the title even when
// a count is present.
TEST(Toast, DoneTitlesAndOncePerFile) {
  ToastFixture f;
  f.send(DoneEvent{.file = "Song A", .tracks = 12});
  ASSERT_EQ(f.shown.size(), 1u);
  EXPECT_EQ(f.shown[0], (Notification{"Song ready: Song A", "Your band can play along."}));
  f.titles();
  f.send(DoneEvent{.file = "Song A", .tracks = 12});
  EXPECT_EQ(f.titles(), Titles{});

  // Each event names a new file, since a repeated name would be held back by the once-per-file
  // rule checked above.
  f.send(done("b"));
  f.send(DoneEvent{.file = "c", .songs = 1});
  f.send(DoneEvent{.file = "d", .songs = 3});
  f.send(DoneEvent{.file = "e", .songs = 3, .message = "Mixed down."});
  EXPECT_EQ(f.titles(), (Titles{"Session ready", "Session ready: 1 song", "Session ready: 3 songs", "Mixed down."}));
}

TEST(Toast, FailedRevokedPairedOnceOrEveryTime) {
  ToastFixture f;
  f.send(FailedEvent{"a", "Bad file."});
  f.send(FailedEvent{"a", "Bad file."});
  ASSERT_EQ(f.shown.size(), 1u);
  EXPECT_EQ(f.shown[0], (Notification{"Couldn't process a", "Bad file."}));
  f.titles();

  // A second revocation adds no title.
  f.send(RevokedEvent{});
  f.send(RevokedEvent{});
  EXPECT_EQ(f.titles(), Titles{"This computer was removed from the band"});

  // Both pairings notify. The band name is inserted as it is, so an empty one leaves a title that
  // ends in a space.
  f.send(PairedEvent{"The Larks"});
  f.send(PairedEvent{""});
  EXPECT_EQ(f.titles(), (Titles{"Larkspire is connected to The Larks", "Larkspire is connected to "}));
}

TEST(Toast, JoinCounts) {
  ToastFixture f;
  // The join titles take the band name from the hub, so it is paired first; whatever the pairing
  // itself shows is then dropped.
  f.hub->set_paired("The Larks");
  f.d.settle();
  f.titles();
  // Traced: 0 is silent, 1 notifies, the repeated 1 is silent, 3 notifies with the plural wording,
  // 0 is silent again, and the last 3 notifies because the count had gone back to zero.
  for (std::uint32_t n : {0u, 1u, 1u, 3u, 0u, 3u}) f.send(PendingJoinsEvent{n});
  EXPECT_EQ(f.titles(), (Titles{"1 person wants to join The Larks", "3 people want to join The Larks",
                                "3 people want to join The Larks"}));
}

TEST(Toast, RequiredUpdateOncePerMinimumVersion) {
  ToastFixture f;
  auto required = [](std::optional<std::string> min) {
    UpdateInfo u;
    u.status = "required";
    u.min_version = std::move(min);
    return UpdateEvent{u};
  };
  // Three notifications are expected from six events: one for 0.4.0, one for 0.5.0 and one for the
  // missing minimum, which counts as a key of its own. The repeats and the "available" status add
  // nothing.
  f.send(required("0.4.0"));
  f.send(required("0.4.0"));
  f.send(UpdateEvent{UpdateInfo{.status = "available"}});
  f.send(required("0.5.0"));
  f.send(required(std::nullopt));
  f.send(required(std::nullopt));
  ASSERT_EQ(f.shown.size(), 3u);
  EXPECT_EQ(f.shown[0], (Notification{"Update Larkspire",
                                      "Uploads are paused until it is updated. Your files are safe on this computer."}));
  // The hub's own update problem does not notify a second time.
  f.hub->set_update_required("0.6.0");
  f.d.settle();
  // An hour is the longest problem wait, so a waiting problem task would have fired by now. The
  // four titles are the three from above, not yet dropped, plus one for 0.6.0.
  f.advance(1h);
  EXPECT_EQ(f.titles().size(), 4u);
}

TEST(Toast, GuideAndBitwigNoticesOncePerNumber) {
  ToastFixture f;
  LinkInfo link;
  // The number in the guide is the key: sending guide 1 twice shows it once, and guide 2 is new. A
  // link without a guide, or no link at all, shows nothing.
  link.guide = LinkGuide{1, "Press record."};
  f.send(LinkEvent{link});
  f.send(LinkEvent{link});
  f.send(LinkEvent{LinkInfo{}});
  f.send(LinkEvent{std::nullopt});
  link.guide = LinkGuide{2, "Press stop."};
  f.send(LinkEvent{link});
  BitwigInfo bw;
  // This notice brings its own title, whereas a guide is shown under the product name.
  bw.toast = BwToast{1, "Saved", "Gig saved."};
  f.send(BitwigEvent{bw});
  f.send(BitwigEvent{bw});
  ASSERT_EQ(f.shown.size(), 3u);
  EXPECT_EQ(f.shown[0], (Notification{"Larkspire", "Press record."}));
  EXPECT_EQ(f.shown[1], (Notification{"Larkspire", "Press stop."}));
  EXPECT_EQ(f.shown[2], (Notification{"Saved", "Gig saved."}));
}

TEST(Toast, PlanKeysClearedOnlyByDoneOrDuplicate) {
  ToastFixture f;
  f.hub->set_problem(plan_problem("Your trial ended."));
  f.d.settle();
  f.advance(9s);
  EXPECT_EQ(f.shown.size(), 0u);
  f.advance(1s);  // other kinds than server and network wait at most 10 s
  ASSERT_EQ(f.shown.size(), 1u);
  EXPECT_EQ(f.shown[0], (Notification{"Uploads on hold", "Your trial ended."}));
  f.titles();

  // Starts a fresh problem stretch and runs it through its whole 10 s wait. The settle between
  // clear and set matters: it lets the tasks see the problem gone before the next one arrives.
  auto stretch = [&](Problem p) {
    f.hub->clear_problem();
    f.d.settle();
    f.hub->set_problem(p);
    f.d.settle();
    f.advance(10s);
  };
  stretch(plan_problem("again"));
  stretch(storage_problem("full"));
  f.send(FailedEvent{"x", "m"});  // a failure does not forget the plan keys
  // Drops the titles of the storage stretch and the failure, so the empty list below speaks for
  // the repeated plan problem alone.
  f.titles();
  stretch(plan_problem("again"));
  EXPECT_EQ(f.titles(), Titles{});

  // A duplicate forgets the keys, so the storage problem, already raised once above, notifies
  // again.
  f.send(DuplicateEvent{"y", std::nullopt, std::nullopt});
  stretch(storage_problem("full"));
  EXPECT_EQ(f.titles(), Titles{"Your band's storage is full"});
  f.send(done("z"));
  f.titles();
  stretch(plan_problem("again"));
  EXPECT_EQ(f.titles(), Titles{"Uploads on hold"});
}

TEST(Toast, NetworkProblemWaitsTheFullDelayAndAClearCancelsIt) {
  ToastFixture f;
  f.hub->set_problem(problem_for_kind("network", std::nullopt));
  f.d.settle();
  // One second short of the 3600 s delay; the next second completes it, which pins the boundary
  // exactly.
  f.advance(3599s);
  EXPECT_EQ(f.shown.size(), 0u);
  f.advance(1s);
  ASSERT_EQ(f.shown.size(), 1u);
  EXPECT_EQ(f.shown[0], (Notification{"Upload paused: no internet", "Trying again soon. Nothing is lost."}));
  f.titles();

  // A second problem in the same stretch starts nothing.
  f.hub->set_problem(problem_for_kind("server", std::nullopt));
  f.d.settle();
  // Longer than a full delay, so a wait started by the second problem would have shown up here.
  f.advance(2h);
  EXPECT_EQ(f.titles(), Titles{});

  f.hub->clear_problem();
  f.d.settle();
  f.hub->set_problem(problem_for_kind("server", std::nullopt));
  f.d.settle();
  // Far less than the hour, so the problem task is still asleep when the problem is cleared.
  f.advance(100s);
  f.hub->clear_problem();
  f.d.settle();
  EXPECT_EQ(f.clock.pending_timers(), 0u);  // the sleeping task was cancelled
  EXPECT_EQ(f.titles(), Titles{});

  // Problems are keyed by the current upload's file: another file is notified again.
  f.hub->begin_upload("b", 1);
  f.hub->set_problem(problem_for_kind("server", std::nullopt));
  f.d.settle();
  f.advance(3599s);
  EXPECT_EQ(f.titles(), Titles{});
  f.advance(1s);
  EXPECT_EQ(f.titles(), Titles{"Upload paused: server unavailable"});
}

TEST(Toast, AbortingTheTasksEndsAWaitingProblemTaskToo) {
  ToastFixture f;
  f.hub->set_problem(problem_for_kind("server", std::nullopt));
  f.d.settle();
  ASSERT_EQ(f.clock.pending_timers(), 1u);  // the problem task waits its hour
  // The handle covers the problem task as well as the main ones. The fixture's destructor aborts
  // it once more, so a second abort has to be harmless.
  f.task->abort();
  f.d.settle();
  EXPECT_EQ(f.clock.pending_timers(), 0u);  // nothing keeps the runtime busy after the service
}

TEST(Toast, ProblemKeyedByTheCurrentFile) {
  ToastFixture f;
  f.hub->set_paired("The Larks");
  f.hub->begin_upload("Gig.dawproject", 10);
  f.d.settle();
  f.titles();
  f.hub->set_problem(file_problem("Permission denied (os error 13)", "Gig", "Takes"));
  f.d.settle();
  f.advance(10s);
  f.hub->clear_problem();
  f.d.settle();
  f.hub->set_problem(file_problem("Permission denied (os error 13)", "Gig", "Takes"));
  f.d.settle();
  f.advance(10s);
  EXPECT_EQ(f.titles(), Titles{"Upload paused: file problem"});  // same file: once

  // A new upload changes the current file and with it the key, so the next problem may notify.
  f.hub->begin_upload("Other.dawproject", 10);
  f.hub->clear_problem();
  f.d.settle();
  f.hub->set_problem(Problem{"config", "m", std::nullopt, "add_folder"});
  f.d.settle();
  f.advance(10s);
  EXPECT_EQ(f.titles(), Titles{"Upload paused: setup problem"});
}

// Seconds are rounded up to whole minutes with a minimum of one: 60 gives 1, 61 gives 2, and a
// time already past (-500) still reads 1 minute. Without a retry time the body says "soon".
TEST(Toast, RetryTimeBodies) {
  struct Case {
    std::optional<std::int64_t> offset;
    std::string body;
  } cases[] = {
      {30, "Trying again in 1 minute. Nothing is lost."},
      {60, "Trying again in 1 minute. Nothing is lost."},
      {61, "Trying again in 2 minutes. Nothing is lost."},
      {3600, "Trying again in 60 minutes. Nothing is lost."},
      {-500, "Trying again in 1 minute. Nothing is lost."},
      {std::nullopt, "Trying again soon. Nothing is lost."},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, because the same kind of problem for the same file notifies
    // once.
    ToastFixture f;
    std::optional<std::int64_t> at;
    if (c.offset) at = kNow + *c.offset;
    f.hub->set_problem(Problem{"disk_full", "m", at ? std::optional(timestamp_text(*at)) : std::nullopt, "check_folder"});
    f.d.settle();
    // The manual clock moves but the wall clock stays at kNow, so an offset of 61 is still 61
    // seconds away when the body is written.
    f.advance(10s);
    ASSERT_EQ(f.shown.size(), 1u);
    EXPECT_EQ(f.shown[0], (Notification{"Upload paused: problem", c.body})) << c.offset.value_or(0);
  }
}

TEST(Toast, UpdateAndRevokedProblemsStartNoTask) {
  ToastFixture f;
  f.hub->set_revoked();
  f.d.settle();
  EXPECT_EQ(f.clock.pending_timers(), 0u);
  EXPECT_EQ(f.titles(), Titles{"This computer was removed from the band"});
}

TEST(ParseRetryTime, OnlyTheTimestampForm) {
  EXPECT_EQ(parse_retry_time("2024-03-01T12:00:00Z"), 1'709'294'400);
  EXPECT_EQ(parse_retry_time("1970-01-01T00:00:00Z"), 0);
  // Round trip through the writer on a leap day, 2000-02-29.
  EXPECT_EQ(parse_retry_time(timestamp_text(951'782'400)), 951'782'400);
  // One second before the epoch, so -1 is a real result and not a failure mark.
  EXPECT_EQ(parse_retry_time(timestamp_text(-1)), -1);
  EXPECT_EQ(parse_retry_time("2024/03/01T12:00:00Z"), 1'709'294'400);  // separators are not examined
  // The year is read as a signed number, so "+024" means 24.
  EXPECT_EQ(parse_retry_time("+024-03-01T12:00:00Z"), parse_retry_time("0024-03-01T12:00:00Z"));
  EXPECT_FALSE(parse_retry_time("2024-03-01 12:00:00Z"));
  EXPECT_FALSE(parse_retry_time("2024-03-01T12:00:00"));
  EXPECT_FALSE(parse_retry_time("2024-03-01T12:0x:00Z"));
  EXPECT_FALSE(parse_retry_time("2024-03-01T12:+:00Z"));

  EXPECT_EQ(parse_decimal_int("-12", 0, 3), -12);
  EXPECT_EQ(parse_decimal_int("+7", 0, 2), 7);
  // The lowest 64-bit value has a magnitude one above the highest, so it cannot be read as a
  // positive number and then negated.
  EXPECT_EQ(parse_decimal_int("-9223372036854775808", 0, 20), INT64_MIN);
  EXPECT_FALSE(parse_decimal_int("9223372036854775808", 0, 19));
  EXPECT_FALSE(parse_decimal_int("", 0, 0));
  EXPECT_FALSE(parse_decimal_int("-", 0, 1));
  EXPECT_FALSE(parse_decimal_int("1 ", 0, 2));
}

TEST(DesktopNotification, WithoutASessionBusIsADebugLineAndNothingElse) {
  // Nothing exists at this socket path inside the sandbox, so the connection to the bus has to
  // fail.
  const auto nobus = "unix:path=" + (lk::testing::sandbox().root / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", nobus.c_str(), 1);
  ::unsetenv("DISPLAY");
  lk::testing::LoggerCapture log({"larkspire::toast"});

  EXPECT_FALSE(show_desktop_notification({"Song ready: a", "Your band can play along."}));
  send_desktop_notification({"Song ready: a", "Your band can play along."});
  const auto lines = log.lines();
  // The two calls together leave one log line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("debug larkspire::toast: desktop notification not shown: ")) << lines[0];
}

}  // namespace
}  // namespace lk::status
