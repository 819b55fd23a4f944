/*
 * Checks how pairing progress reaches the status hub, at two levels. The HubProgress tests call
 * its operations directly on a fresh hub with a fixed time source and compare the stored record or
 * the published events. The PairingTask tests build a TaskRun, which joins a fake service, a
 * manual clock and a hub into one task input, then adjust the input or script the poll replies and
 * call run(). Both have to be set before run(), since the task goes from start to end inside that
 * call.
 */
#include "runner/api/pair_hub.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/async/clock.hpp"
#include "runner/status/event.hpp"
#include "runner/status/event_drain_testing.hpp"
#include "testing/async.hpp"
#include "testing/fake_pairing.hpp"
#include "testing/fake_service.hpp"
#include "testing/hermetic.hpp"

namespace lk::api {
namespace {

using lk::testing::FakePairing;
using lk::testing::FakeService;
using lk::testing::Reply;
using status::PairingInfo;
using namespace std::chrono_literals;

// One fixed instant instead of the system time, so expiry texts compare exactly: a lifetime of 600
// ends at 1'700'000'600.
constexpr std::int64_t kNow = 1'700'000'000;

std::shared_ptr<status::StatusHub> hub() { return status::new_status_hub("https://band.example/"); }

// The pairing events published so far.
std::vector<PairingInfo> pairing_events(async::BroadcastReceiver<status::Event>& rx) {
  std::vector<PairingInfo> out;
  // Events of other kinds are dropped, so the size of the result counts pairing events alone.
  for (const auto& e : status::testing::drain_events(rx))
    if (const auto* p = std::get_if<status::PairingEvent>(&e)) out.push_back(p->pairing);
  return out;
}

TEST(HubProgress, DeviceCodeRecord) {
  for (bool renewed : {false, true}) {
    auto h = hub();
    HubProgress progress(*h, renewed, [] { return kNow; });
    progress.code_ready("ABCD-1234", "https://band.example/pair", "https://band.example/pair?c=ABCD1234", 600);
    const auto snap = h->get_snapshot();
    ASSERT_TRUE(snap.pairing);
    // The link with the code in it, the third argument above, has no place in the record; only the
    // plain page is kept.
    const PairingInfo expected{"ABCD-1234", "https://band.example/pair", status::timestamp_text(kNow + 600),
                               std::nullopt, std::nullopt,
                               renewed ? std::optional<std::string>("renewed") : std::nullopt};
    EXPECT_EQ(*snap.pairing, expected);
    EXPECT_EQ(snap.state, status::RunnerState::Pairing);
  }
}

TEST(HubProgress, SetupTokenRecordHasNoUserCodeAndNoBandName) {
  auto h = hub();
  HubProgress progress(*h, false, [] { return kNow; });
  // A band name is passed in, yet the record compared below has none: the hub's pairing record
  // leaves it out.
  progress.confirm_ready("K7Q-29", "https://band.example/devices", std::string("The Wrens"), 300);
  const PairingInfo expected{"", "https://band.example/devices", status::timestamp_text(kNow + 300), std::nullopt,
                             std::string("K7Q-29"), std::nullopt};
  EXPECT_EQ(h->get_snapshot().pairing, expected);
}

TEST(HubProgress, NoticesAndWhatTheyPublish) {
  for (bool renewed : {false, true}) {
    SCOPED_TRACE(renewed);
    auto h = hub();
    HubProgress progress(*h, renewed, [] { return kNow; });
    // The reads below dereference the record, so one has to be published first.
    progress.code_ready("ABCD-1234", "https://p", "https://p", 600);
    // Subscribing after code_ready keeps that call's event out of the count at the end, which
    // covers only the four notices that changed something.
    auto [snap, rx] = h->subscribe_events();
    progress.notice_changed({PairingNotice::Kind::Offline, {}});
    EXPECT_EQ(h->get_snapshot().pairing->notice, "offline");
    progress.notice_changed({PairingNotice::Kind::Cleared, {}});
    EXPECT_EQ(h->get_snapshot().pairing->notice, renewed ? std::optional<std::string>("renewed") : std::nullopt);
    progress.notice_changed({PairingNotice::Kind::Reason, "band_paused"});
    EXPECT_EQ(h->get_snapshot().pairing->notice, "band_paused");
    progress.notice_changed({PairingNotice::Kind::Cleared, {}});
    progress.notice_changed({PairingNotice::Kind::Cleared, {}});  // unchanged: nothing published
    EXPECT_EQ(pairing_events(rx).size(), 4u);
  }
}

TEST(HubProgress, ExpiryNeverOverflowsAndKeepsFourDigitYears) {
  EXPECT_EQ(expires_at_text(kNow, 600), status::timestamp_text(kNow + 600));
  // A time before 1970 counts as 0, so -5 with 60 seconds gives 00:01:00 and not 00:00:55.
  EXPECT_EQ(expires_at_text(-5, 60), "1970-01-01T00:01:00Z");
  EXPECT_EQ(expires_at_text(kNow, std::numeric_limits<std::uint64_t>::max()), "9999-12-31T23:59:59Z");
  EXPECT_EQ(expires_at_text(std::numeric_limits<std::int64_t>::max(), 1), "9999-12-31T23:59:59Z");
}

// Members are initialised in declared order, so svc exists before pairing is built from it. The
// poll hook captures this, so a TaskRun has to stay where it was constructed.
struct TaskRun {
  FakeService svc;
  FakePairing pairing{svc};
  async::ManualClock clock;
  std::shared_ptr<status::StatusHub> h = hub();
  PairingTaskInput input;
  std::vector<std::optional<std::string>> notices;  // the record's notice at each poll

  TaskRun() {
    const auto root = lk::testing::make_temp_dir("task");
    input.env.dirs = {root / "config", root / "data"};
    input.env.clock = &clock;
    input.env.host_name_override = "pc";
    input.server = svc.url();
    input.hub = h;
    input.unix_seconds = [] { return kNow; };
    pairing.on_poll([this](const lk::testing::LoggedRequest&) {
      auto snap = h->get_snapshot();
      // The marker text tells a poll that came before any record was published from one whose
      // record simply has no notice.
      notices.push_back(snap.pairing ? snap.pairing->notice : std::optional<std::string>("<no record>"));
    });
  }

  PairOutcome run() {
    auto out = lk::testing::run_async_ticking(pairing_task(input), clock, 1s);
    return out;
  }
};

TEST(PairingTask, AMissingTokenFileEndsAtOnceWithoutTouchingTheHub) {
  TaskRun t;
  t.input.token_file = lk::testing::make_temp_dir() / "gone.txt";
  auto out = t.run();
  ASSERT_FALSE(out);
  // A null failure() means the error is not one of the named pairing failures: the task ended
  // before the flow began.
  EXPECT_EQ(out.error().failure(), nullptr);
  EXPECT_EQ(out.error().to_string(),
            "token file " + t.input.token_file->string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(t.h->get_snapshot().pairing);
  EXPECT_TRUE(t.svc.requests().empty());
}

TEST(PairingTask, SetupTokenFromAFileIsConsumedAndItsRecordPublished) {
  TaskRun t;
  t.input.token_file = lk::testing::make_temp_dir() / "token.txt";
  t.input.consume_token_file = true;
  lk::testing::write_file(*t.input.token_file, "tok-9\n");
  t.pairing.script_polls({Reply::json(R"({"status":"approved","device_id":"d","band_id":"b","band_name":"The Wrens"})")});
  auto out = t.run();
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(*t.input.token_file));
  const auto pairing = t.h->get_snapshot().pairing;
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->user_code, "");
  EXPECT_EQ(pairing->verification_uri, t.svc.url() + "/devices");
  EXPECT_EQ(pairing->confirm_code, "K7Q-29");
  EXPECT_EQ(pairing->band_name, std::nullopt);
}

TEST(PairingTask, OfflineNoticeComesAndGoesAndReasonsFollowTheServer) {
  for (bool renewed : {false, true}) {
    SCOPED_TRACE(renewed);
    TaskRun t;
    t.input.renewed = renewed;
    // The first broken poll changes nothing, the second sets "offline", the reason replaces that
    // with its own word, and the plain pending falls back to the resting notice.
    t.pairing.script_polls({FakePairing::broken(), FakePairing::broken(),
                            Reply::json(R"({"status":"pending","reason":"band_paused"})"),
                            Reply::json(R"({"status":"pending"})"), Reply::json(R"({"status":"denied"})")});
    auto out = t.run();
    ASSERT_FALSE(out);
    ASSERT_TRUE(out.error().failure());
    EXPECT_EQ(*out.error().failure(), PairFailure::Declined);
    const std::optional<std::string> rest = renewed ? std::optional<std::string>("renewed") : std::nullopt;
    // Seen at each poll, before its reply: the notice left by the replies before it.
    EXPECT_EQ(t.notices, (std::vector<std::optional<std::string>>{rest, rest, "offline", "band_paused", rest}));
    // The denial ends the task but does not remove its record from the hub.
    EXPECT_EQ(t.h->get_snapshot().pairing->notice, rest);
  }
}

TEST(PairingTask, PrintsNothingToTheConsole) {
  TaskRun t;
  t.pairing.script_polls({Reply::json(R"({"status":"approved","device_id":"d","band_id":"b","band_name":"n"})")});
  // Text already buffered has to leave before descriptor 1 is redirected, or it would land in the
  // captured file and fail the test.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const auto captured = lk::testing::make_temp_dir() / "stdout";
  const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  auto out = t.run();
  // Flushed while descriptor 1 still points at the file, so anything the run left in the stdio
  // buffer is captured rather than shown later.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  // Checked only after the console is back, so a failure message is not written into the file.
  ASSERT_TRUE(out);
  EXPECT_EQ(lk::testing::read_file(captured), "");
  EXPECT_EQ(t.h->get_snapshot().pairing->user_code, "ABCD-1234");
}

}  // namespace
}  // namespace lk::api
