/*
 * Tests the stop signal, the waits that race it against a timer, a wake channel or another
 * awaitable, and the exit code stored ahead of a stop. Most tests spawn a coroutine on a Driver
 * and settle it into its wait, then change one thing (advance the clock, send, drop a sender) and
 * settle again before checking. Results come back through locals passed by reference, so those
 * locals must outlive the coroutine's last write.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "common/async/stop.hpp"
#include "testing/async.hpp"

namespace lk::async {
namespace {

using lk::testing::Driver;
using lk::testing::run_async;
using namespace std::chrono_literals;

TEST(StopSignalTest, WaitStartedAfterTheStopCompletesAtOnce) {
  auto stop = make_stop_signal();
  raise_stop(*stop.sender);
  // For this receiver poll_change gives None, so a wait that looked for a change alone would hang;
  // it has to look at the value.
  auto late = stop.sender->subscribe();  // has already "seen" the true value
  Driver d;
  bool a = false, b = false;
  d.spawn(wait_for_stop(stop.receiver), &a);
  d.spawn(wait_for_stop(late), &b);
  d.settle();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(StopSignalTest, FalseOrEverySenderGoneIsNeverAStop) {
  auto stop = make_stop_signal();
  Driver d;
  bool done = false;
  d.spawn(wait_for_stop(stop.receiver), &done);
  d.settle();
  // Sending raises the version and wakes the waiter even though the value was false already, so
  // the wait must look again and go back to sleep.
  stop.sender->send(false);
  d.settle();
  EXPECT_FALSE(done);
  stop.sender.reset();
  d.settle();
  EXPECT_FALSE(done);
  // Shows that the reset dropped the last sender, so the check above did cover a closed channel.
  EXPECT_TRUE(stop.receiver.is_closed());
}

TEST(StopSignalTest, EveryWaitingReceiverIsWokenByTheStop) {
  auto stop = make_stop_signal();
  // The copy has its own seen version, and two waits must not share one receiver object.
  auto rx2 = stop.receiver;
  // The lambda captures nothing and takes its state as parameters: a coroutine frame keeps its
  // parameters, but not the captures of the lambda object.
  auto body = [](StopReceiver& a, StopReceiver& b, std::shared_ptr<StopSender> tx) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto wa = spawn(ex, wait_for_stop(a));
    auto wb = spawn(ex, wait_for_stop(b));
    // Nothing makes the two tasks reach their wait first, so the stop may come before or after it;
    // both orders must end the wait.
    raise_stop(*tx);
    auto ra = co_await join(wa);
    auto rb = co_await join(wb);
    co_return static_cast<int>(ra.has_value()) + static_cast<int>(rb.has_value());
  };
  EXPECT_EQ(run_async(body(stop.receiver, rx2, stop.sender), 3), 2);
}

TEST(UntilStopped, SleepOrStopAndBothReadyGiveEitherOverManyRuns) {
  ManualClock clock;
  {
    auto stop = make_stop_signal();
    Driver d;
    std::optional<SleepEnd> end;
    auto body = [](ManualClock& c, StopReceiver& s, std::optional<SleepEnd>& end) -> asio::awaitable<void> {
      end = co_await until_stopped(c, 10s, s);
    };
    d.spawn(body(clock, stop.receiver, end));
    d.settle();
    clock.advance(10s);
    d.settle();
    EXPECT_EQ(end, SleepEnd::Elapsed);
    d.spawn(body(clock, stop.receiver, end));
    end.reset();
    d.settle();
    // The clock has not moved since this second wait began, so the stop is what ends it.
    raise_stop(*stop.sender);
    d.settle();
    EXPECT_EQ(end, SleepEnd::Stopped);
  }
  auto stop = make_stop_signal();
  raise_stop(*stop.sender);
  int elapsed = 0, stopped = 0;
  // With a zero sleep and a raised stop, both sides are ready at the first look, and the pick must
  // not favour one side for good. If each side had an even chance, 200 runs would miss one with a
  // chance of 2 to the power of -199.
  for (int i = 0; i < 200; ++i) {
    const SleepEnd e = run_async(until_stopped(clock, 0s, stop.receiver));
    (e == SleepEnd::Elapsed ? elapsed : stopped)++;
  }
  EXPECT_GT(elapsed, 0);
  EXPECT_GT(stopped, 0);
}

// Counts how many of these coroutines are alive, so a test can see the raced operation end.
struct Alive {
  explicit Alive(int& n) : n(n) { ++n; }
  // The implicit copy constructor does not count up, so a copied guard would leave the count one
  // too low.
  ~Alive() { --n; }
  int& n;
};

asio::awaitable<std::string> slow_answer(ManualClock& clock, int& alive) {
  // The guard sits in the coroutine frame: it counts up when the body starts to run, not at the
  // call, and down on return, exception or destruction of the frame.
  Alive guard(alive);
  co_await sleep_for(clock, 5s);
  co_return "answer";
}

asio::awaitable<void> failing_op() {
  throw std::runtime_error("boom");
  // Never reached, but it makes this function a coroutine. Without it the throw would leave the
  // call itself, before until_stopped had an awaitable to run.
  co_return;
}

TEST(UntilStopped, AnyAwaitableGivesItsOutputOrTheStopAndNeverOutlivesTheCall) {
  ManualClock clock;
  int alive = 0;
  auto stop = make_stop_signal();
  Driver d;
  std::optional<std::expected<std::string, Stopped>> out;
  auto body = [](ManualClock& c, int& alive, StopReceiver& s,
                 std::optional<std::expected<std::string, Stopped>>& out) -> asio::awaitable<void> {
    out = co_await until_stopped(slow_answer(c, alive), s);
  };

  d.spawn(body(clock, alive, stop.receiver, out));
  d.settle();
  clock.advance(5s);
  d.settle();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "answer");

  out.reset();
  d.spawn(body(clock, alive, stop.receiver, out));
  d.settle();
  // One, not two, shows that the first run's operation is gone and the second is under way, so the
  // zero below is the stop's doing.
  EXPECT_EQ(alive, 1);
  raise_stop(*stop.sender);
  d.settle();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::unexpected(Stopped{}));
  EXPECT_EQ(alive, 0);  // the raced operation was cancelled and has ended

  // The awaitable's own exception comes through as if awaited directly.
  auto fresh = make_stop_signal();
  // The earlier signal is already raised and would compete with the exception, so this check needs
  // one that is not.
  EXPECT_THROW(run_async(until_stopped(failing_op(), fresh.receiver)), std::runtime_error);
}

struct WakeCase {
  const char* name;
  int action;  // 0 advance clock, 1 send on wake, 2 drop wake senders, 3 raise stop, 4 drop stop senders
  // Empty means that the wait must still be pending after the action.
  std::optional<WakeEnd> expect;
};

TEST(WaitStopWakeOrTimer, ReportsWhatCameFirst) {
  const WakeCase cases[] = {
      {"timer", 0, WakeEnd::Elapsed},
      {"wake", 1, WakeEnd::Woken},
      {"wake closed", 2, WakeEnd::WakeClosed},
      {"stop", 3, WakeEnd::Stopped},
      {"stop closed is no stop", 4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto stop = make_stop_signal();
    auto [wtx, wrx] = watch_channel<std::uint64_t>(0);
    // Held in an optional so that a case can drop the last sender. Moving leaves wtx without state
    // and the sender count at 1, so reset takes it to 0 and closes the channel.
    std::optional<WatchSender<std::uint64_t>> wake(std::move(wtx));
    Driver d;
    std::optional<WakeEnd> end;
    auto body = [](StopReceiver& s, WatchReceiver<std::uint64_t>& w, ManualClock& clock,
                   std::optional<WakeEnd>& end) -> asio::awaitable<void> {
      end = co_await wait_stop_wake_or_timer(s, w, clock, 30s);
    };
    d.spawn(body(stop.receiver, wrx, clock, end));
    d.settle();
    EXPECT_FALSE(end);
    switch (c.action) {
      case 0: clock.advance(30s); break;
      case 1: wake->send(1); break;
      case 2: wake.reset(); break;
      case 3: raise_stop(*stop.sender); break;
      case 4: stop.sender.reset(); break;
    }
    d.settle();
    EXPECT_EQ(end, c.expect);
    // Reached when closing the stop channel rightly ended nothing. The clock has not moved in that
    // case, so the full 30s are still to run.
    if (!end) {
      clock.advance(30s);  // still waiting, and the timer still works
      d.settle();
      EXPECT_EQ(end, WakeEnd::Elapsed);
    }
  }
}

// The main loop's side: wait for the stop, then read the cell.
asio::awaitable<void> main_loop_end(StopReceiver& stop, ExitCodeCell cell, Clock& clock,
                                    std::optional<std::pair<std::uint32_t, Clock::time_point>>& seen) {
  co_await wait_for_stop(stop);
  // The time is taken together with the code, so the test can measure the pause before the stop.
  seen.emplace(cell->load(), clock.now());
}

TEST(ExitCode, StoreIsSeenOnlyAfterThePauseAndTheStop) {
  ManualClock clock;
  auto stop = make_stop_signal();
  auto cell = make_exit_code_cell();
  Driver d;
  std::optional<std::pair<std::uint32_t, Clock::time_point>> seen;
  const auto start = clock.now();
  d.spawn(main_loop_end(stop.receiver, cell, clock, seen));
  d.spawn(end_with_code(cell, 3, stop.sender, clock));
  d.settle();
  EXPECT_EQ(cell->load(), 3u);  // stored first...
  EXPECT_FALSE(seen);           // ...but nothing stops yet
  EXPECT_FALSE(stop.receiver.get());
  // One millisecond short of the 300ms pause, to pin the exact moment of the stop.
  clock.advance(299ms);
  d.settle();
  EXPECT_FALSE(seen);
  clock.advance(1ms);
  d.settle();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, 3u);
  EXPECT_EQ(seen->second - start, 300ms);

  // The last store wins; a stop that is already raised stays raised.
  d.spawn(end_with_code(cell, 42, stop.sender, clock));
  d.settle();
  clock.advance(300ms);
  d.settle();
  // Read from the cell directly, because main_loop_end has already returned with code 3 and will
  // not look again.
  EXPECT_EQ(cell->load(), 42u);
  EXPECT_TRUE(stop.receiver.get());
}

}  // namespace
}  // namespace lk::async
