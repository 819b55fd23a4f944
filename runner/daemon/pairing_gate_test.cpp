/*
 * Drives the gate's wait with a manual clock, so ticks come due only as a test advances time. Each
 * test spawns gate_rounds on a Driver, feeds commands, time or a task result, and lets the
 * coroutines settle before it reads the recorded kinds. The select starts at a random branch, so
 * the tests check counts and the last event, not the order of competing ones.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "runner/daemon/pairing_gate.hpp"
#include "testing/async.hpp"

namespace lk::daemon {
namespace {

using lk::testing::Driver;
using namespace std::chrono_literals;
using Event = GateEvent<std::string, int>;
using Kind = Event::Kind;

// Stands in for a pairing task: it ends with the number sent, or with -1 if the channel closes
// first.
asio::awaitable<int> pairing_until(async::MpscReceiver<int>& finish) {
  auto v = co_await async::recv(finish);
  co_return v.value_or(-1);
}

// The gate's loop in small: every event is recorded; the loop ends on stop or after `rounds`.
struct Gate {
  async::ManualClock clock;
  async::StopSignal stop = async::make_stop_signal();
  async::Interval tick{clock, 2s};
  // Optional so that a test can destroy the sender and thereby close the channel.
  std::optional<async::MpscSender<std::string>> commands_tx;
  std::optional<async::MpscReceiver<std::string>> commands;
  std::vector<Kind> seen;
  Gate() {
    auto [tx, rx] = async::mpsc_channel<std::string>();
    commands_tx.emplace(std::move(tx));
    commands.emplace(std::move(rx));
  }
};

// A running task and allowed ticks exclude each other here: ticks are allowed only while `pairing`
// is null. The task must outlive the loop or its result, as only a pointer is held.
asio::awaitable<void> gate_rounds(Gate& g, async::JoinHandle<int>* pairing, int rounds,
                                  std::optional<Result<int>>* pairing_result) {
  for (int i = 0; i < rounds; ++i) {
    auto ev = co_await select_pairing_gate_event<std::string, int>(g.stop.receiver, g.tick, *g.commands, pairing,
                                                                   /*tick_allowed=*/pairing == nullptr);
    EXPECT_TRUE(ev) << ev.error().to_string();
    if (!ev) co_return;
    g.seen.push_back(ev->kind);
    if (ev->kind == Kind::Stop) co_return;
    if (ev->kind == Kind::Pairing) {
      if (pairing_result) *pairing_result = std::move(*ev->pairing);
      // The result has been taken, so the finished task is not awaited again, and ticks are
      // allowed from the next round on.
      pairing = nullptr;
    }
  }
}

TEST(PairingGate, NeverReportsATickWhileAPairingTaskRuns) {
  Gate g;
  std::optional<async::MpscSender<int>> finish_tx;
  auto [ftx, frx] = async::mpsc_channel<int>();
  finish_tx.emplace(std::move(ftx));
  std::optional<Result<int>> result;
  auto body = [](Gate& g, async::MpscReceiver<int>& frx, std::optional<Result<int>>& result) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = async::spawn(ex, pairing_until(frx));
    // 1000 rounds is far above the 50 commands and one result sent below, so the loop is still
    // waiting when the stop is raised.
    co_await gate_rounds(g, &task, 1000, &result);
  };
  Driver d;
  bool done = false;
  d.spawn(body(g, frx, result), &done);
  for (int i = 0; i < 50; ++i) {
    g.clock.advance(2s);  // ticks would be due, but are not to be reported
    g.commands_tx->send("pair_start");
    d.settle();
  }
  // Counted before the task finishes, because its result would allow ticks again.
  EXPECT_EQ(std::count(g.seen.begin(), g.seen.end(), Kind::Tick), 0);
  EXPECT_EQ(std::count(g.seen.begin(), g.seen.end(), Kind::Command), 50);
  finish_tx->send(7);
  d.settle();
  // The outer optional says that the pairing event came, the inner Result that the task succeeded;
  // hence the double dereference below.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, 7);
  raise_stop(*g.stop.sender);
  d.settle();
  EXPECT_TRUE(done);
}

TEST(PairingGate, WithoutATaskThereIsNoPairingResultAndTicksArrive) {
  Gate g;
  Driver d;
  bool done = false;
  d.spawn(gate_rounds(g, nullptr, 200, nullptr), &done);
  for (int i = 0; i < 20; ++i) {
    g.commands_tx->send("confirm_band");
    d.settle();
    g.clock.advance(2s);
    d.settle();
  }
  EXPECT_EQ(std::count(g.seen.begin(), g.seen.end(), Kind::Pairing), 0);
  EXPECT_GT(std::count(g.seen.begin(), g.seen.end(), Kind::Tick), 0);
  EXPECT_EQ(std::count(g.seen.begin(), g.seen.end(), Kind::Command), 20);
  raise_stop(*g.stop.sender);
  d.settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(g.seen.back(), Kind::Stop);
}

// If the closed channel kept completing with empty commands, it could use up the ten rounds at
// once. That no Command is seen and the loop is not done shows that the branch stays out of the
// race.
TEST(PairingGate, ClosedCommandChannelStillDeliversTicksAndStop) {
  Gate g;
  g.commands_tx.reset();  // every sender gone
  Driver d;
  bool done = false;
  d.spawn(gate_rounds(g, nullptr, 10, nullptr), &done);
  d.settle();
  // A baseline, since the interval may already have ticked before the clock moves.
  const auto ticks_at_start = g.seen.size();
  g.clock.advance(2s);
  d.settle();
  EXPECT_GT(g.seen.size(), ticks_at_start);
  EXPECT_EQ(std::count(g.seen.begin(), g.seen.end(), Kind::Command), 0);
  EXPECT_FALSE(done);
  raise_stop(*g.stop.sender);
  d.settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(g.seen.back(), Kind::Stop);
}

// `ftx` stays alive and sends nothing, so the task cannot end by itself with -1; only the abort
// can finish it.
TEST(PairingGate, AnAbortedPairingTaskIsReportedAsAnError) {
  Gate g;
  auto [ftx, frx] = async::mpsc_channel<int>();
  std::optional<Result<int>> result;
  auto body = [](Gate& g, async::MpscReceiver<int>& frx, std::optional<Result<int>>& result) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = async::spawn(ex, pairing_until(frx));
    task.abort();
    co_await gate_rounds(g, &task, 1, &result);
  };
  Driver d;
  d.spawn(body(g, frx, result));
  d.settle();
  // The event must arrive even though the task failed: the optional is filled, and the Result
  // inside it holds the error.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string(), "task was cancelled");
}

}  // namespace
}  // namespace lk::daemon
