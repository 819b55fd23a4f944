// The pause and retry waits of the upload pipeline, on a manual clock.
#include "runner/status/waits.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"
#include "runner/status/event_drain_testing.hpp"
#include "testing/async.hpp"

namespace lk::status {
namespace {

using namespace std::chrono_literals;
using lk::testing::Driver;
using Lines = std::vector<std::string>;

// A hub, a stop signal and a manual clock, with helpers that start a wait as a task and store its
// result in an optional. While that optional is empty, the wait is still running.
struct Fixture {
  async::ManualClock clock;
  std::shared_ptr<StatusHub> hub = new_status_hub("https://band.example");
  async::StopSignal stop = async::make_stop_signal();
  // Subscribed while the fixture is built, so `events()` can report what the hub publishes during
  // the test.
  async::BroadcastReceiver<Event> rx = hub->subscribe_events().second;
  Driver d;

  Lines events() { return testing::drain_event_lines(rx); }
  void retry_wait(async::Clock::duration wait, std::optional<RetryWaitEnd>& out) {
    // The lambda captures nothing and takes all it needs as parameters. The coroutine goes on
    // after `body` is gone, and captures would die with that object; the references point to the
    // fixture and to the test's own result.
    auto body = [](async::Clock::duration w, StatusHub& h, async::StopReceiver& s, async::Clock& c,
                   std::optional<RetryWaitEnd>& o) -> asio::awaitable<void> {
      o = co_await wait_retry_or_timeout(w, h, s, c);
    };
    d.spawn(body(wait, *hub, stop.receiver, clock, out));
    d.settle();
  }
  void pause_wait(std::optional<bool>& out) {
    auto body = [](StatusHub& h, async::StopReceiver& s, std::optional<bool>& o) -> asio::awaitable<void> {
      o = co_await wait_while_paused(h, s);
    };
    d.spawn(body(*hub, stop.receiver, out));
    d.settle();
  }
  void request_retry() {
    // A problem whose action is "retry" is set first, and the next line insists that the hub
    // accepts the request, so a refused one cannot pass for an ignored one.
    hub->set_problem(Problem{"network", "m", std::nullopt, "retry"});
    ASSERT_TRUE(hub->request_retry());
    d.settle();
  }
};

const std::string kPaused = R"({"state":"paused","t":"state"})";

TEST(RetryWait, ElapsesAfterTheWholeWait) {
  Fixture f;
  std::optional<RetryWaitEnd> end;
  f.retry_wait(5s, end);
  // One millisecond short of the five seconds; the next one ends the wait.
  f.clock.advance(4999ms);
  f.d.settle();
  EXPECT_FALSE(end);
  f.clock.advance(1ms);
  f.d.settle();
  EXPECT_EQ(end, RetryWaitEnd::Elapsed);
}

TEST(RetryWait, RetryAfterTheStartEndsItButNotOneBefore) {
  Fixture f;
  f.request_retry();  // before the call: ignored
  std::optional<RetryWaitEnd> end;
  f.retry_wait(5s, end);
  f.clock.advance(1s);
  f.d.settle();
  EXPECT_FALSE(end);
  f.request_retry();
  EXPECT_EQ(end, RetryWaitEnd::RetryRequested);
}

TEST(RetryWait, StopEndsItAndAnEarlierStopEndsItAtOnce) {
  Fixture f;
  std::optional<RetryWaitEnd> end;
  f.retry_wait(5s, end);
  async::raise_stop(*f.stop.sender);
  f.d.settle();
  EXPECT_EQ(end, RetryWaitEnd::StopRequested);

  end.reset();
  // The stop signal stays raised, so a wait that begins afterwards ends without the clock moving.
  f.retry_wait(5s, end);
  EXPECT_EQ(end, RetryWaitEnd::StopRequested);
  EXPECT_EQ(f.clock.pending_timers(), 0u);  // the timer went with the wait
}

TEST(PauseWait, NotPausedReturnsAtOnceWithoutEvents) {
  Fixture f;
  std::optional<bool> end;
  f.pause_wait(end);
  EXPECT_EQ(end, false);
  EXPECT_EQ(f.events(), Lines{});
}

TEST(PauseWait, PausedDuringAnUploadAndResumed) {
  Fixture f;
  f.hub->set_paired("The Larks");
  f.hub->begin_upload("a", 10);
  f.hub->begin_chunks(2, 0, 0);
  f.hub->set_paused(true);  // the state stays uploading until the pause point
  EXPECT_EQ(f.hub->get_snapshot().state, RunnerState::Uploading);
  // Drops the events of the setup, so the check below sees what the wait itself publishes.
  f.events();
  std::optional<bool> end;
  f.pause_wait(end);
  EXPECT_FALSE(end);
  EXPECT_EQ(f.events(), Lines{kPaused});

  f.hub->set_paused(false);
  f.d.settle();
  EXPECT_EQ(end, false);
  EXPECT_EQ(f.events(), Lines{R"({"state":"uploading","t":"state"})"});  // one event, from set_paused
}

TEST(PauseWait, StopWhilePausedKeepsThePausedState) {
  Fixture f;
  f.hub->set_paired("The Larks");
  f.hub->set_paused(true);
  std::optional<bool> end;
  f.pause_wait(end);
  f.hub->set_paused(true);  // a repeated pause is a change but still paused: keeps waiting
  f.d.settle();
  EXPECT_FALSE(end);
  async::raise_stop(*f.stop.sender);
  f.d.settle();
  EXPECT_EQ(end, true);
  EXPECT_EQ(f.hub->get_snapshot().state, RunnerState::Paused);
}

TEST(PauseWait, ResumeWhileNotConfirmedStaysPaused) {
  Fixture f;
  f.hub->set_device_approved(state::DeviceState{.band_name = "The Larks", .paired = true}, "https://b", std::nullopt);
  f.hub->set_paused(true);
  std::optional<bool> end;
  f.pause_wait(end);
  EXPECT_EQ(f.hub->get_snapshot().state, RunnerState::Paused);
  // Drops everything up to the pause, so the empty list at the end proves that the resume
  // published no state change.
  f.events();
  f.hub->set_paused(false);
  f.d.settle();
  // The wait ends because the pause signal was lowered, not because the state changed: the caller
  // goes on while the hub still shows "paused".
  EXPECT_EQ(end, false);
  EXPECT_EQ(f.hub->get_snapshot().state, RunnerState::Paused);
  EXPECT_EQ(f.events(), Lines{});
}

TEST(ChangeOrStopWait, ChangeCloseAndStop) {
  async::StopSignal stop = async::make_stop_signal();
  auto [tx, rx] = async::watch_channel<int>(0);
  // Held by pointer so that the test can destroy the sender midway, which closes the channel.
  auto tx_ptr = std::make_unique<async::WatchSender<int>>(std::move(tx));
  Driver d;
  std::optional<ChangeOrStop> end;
  auto body = [](async::WatchReceiver<int>& r, async::StopReceiver& s,
                 std::optional<ChangeOrStop>& o) -> asio::awaitable<void> {
    o = co_await select_stop_or_change(r, s);
  };
  d.spawn(body(rx, stop.receiver, end));
  d.settle();
  EXPECT_FALSE(end);
  tx_ptr->send(1);
  d.settle();
  EXPECT_EQ(end, ChangeOrStop::Changed);

  end.reset();
  // The same receiver is used again. The first wait marked the value 1 as seen, so this one
  // reports the close and not the old change.
  d.spawn(body(rx, stop.receiver, end));
  tx_ptr.reset();
  d.settle();
  EXPECT_EQ(end, ChangeOrStop::Closed);

  // A new channel is needed, as the closed one would compete with the stop. Its sender stays alive
  // in `tx2`, which leaves the stop as the one branch that can win.
  auto [tx2, rx2] = async::watch_channel<int>(0);
  end.reset();
  async::raise_stop(*stop.sender);
  d.spawn(body(rx2, stop.receiver, end));
  d.settle();
  EXPECT_EQ(end, ChangeOrStop::StopRequested);
}

}  // namespace
}  // namespace lk::status
