#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include "common/async/blocking.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/async/task_group.hpp"
#include "testing/async.hpp"

namespace lk::async {
namespace {

using lk::testing::Driver;
using lk::testing::run_async;
using namespace std::chrono_literals;

TEST(Watch, TellsChangedFromClosedAndFoldsSeveralSendsIntoOne) {
  auto [tx, rx] = watch_channel(0);
  EXPECT_EQ(rx.poll_change(), WatchReceiver<int>::Change::None);
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.poll_change(), WatchReceiver<int>::Change::Changed);
  EXPECT_EQ(rx.get(), 2);
  EXPECT_EQ(rx.poll_change(), WatchReceiver<int>::Change::None);

  auto late = tx.subscribe();  // has seen 2
  auto copy = tx;
  tx.send(3);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.poll_change(), WatchReceiver<int>::Change::Changed);  // a copy still sends
  { auto gone = std::move(copy); }
  // The unseen change comes before the close.
  EXPECT_EQ(late.poll_change(), WatchReceiver<int>::Change::Changed);
  EXPECT_EQ(late.poll_change(), WatchReceiver<int>::Change::Closed);
  EXPECT_EQ(rx.poll_change(), WatchReceiver<int>::Change::Closed);
  EXPECT_EQ(rx.get(), 3);
}

TEST(Watch, WaitingReceiverWakesOnChangeAndOnClose) {
  auto [tx, rx] = watch_channel(std::string("a"));
  std::optional<WatchSender<std::string>> sender(std::move(tx));
  Driver d;
  std::vector<bool> seen;
  auto waiter = [](WatchReceiver<std::string>& rx, std::vector<bool>& seen) -> asio::awaitable<void> {
    seen.push_back(co_await changed(rx));
    seen.push_back(co_await changed(rx));
  };
  bool done = false;
  d.spawn(waiter(rx, seen), &done);
  d.settle();
  EXPECT_TRUE(seen.empty());
  sender->send("b");
  d.settle();
  EXPECT_EQ(seen, std::vector<bool>{true});
  sender.reset();
  d.settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(Broadcast, ReceiverFarBehindIsToldHowManyItMissedThenGetsTheNewest) {
  auto [tx, rx] = broadcast_channel<int>(256);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(tx.send(i), 1u);  // never waits for the reader
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, BroadcastRecv<int>::Kind::Lagged);
  EXPECT_EQ(first->missed, 44u);
  for (int i = 44; i < 300; ++i) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r && r->kind == BroadcastRecv<int>::Kind::Value);
    EXPECT_EQ(*r->value, i);
  }
  EXPECT_FALSE(rx.try_recv());
  { auto gone = std::move(tx); }
  auto last = rx.try_recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, BroadcastRecv<int>::Kind::Closed);
}

TEST(Broadcast, SubscriberSeesOnlyLaterValuesAndNothingIsKeptWithoutReceivers) {
  auto [tx, rx] = broadcast_channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  auto a = tx.subscribe();
  tx.send(2);
  auto b = a;  // same position: also sees 2
  auto c = tx.subscribe();
  tx.send(3);
  EXPECT_EQ(*a.try_recv()->value, 2);
  EXPECT_EQ(*b.try_recv()->value, 2);
  EXPECT_EQ(*c.try_recv()->value, 3);
}

TEST(Broadcast, ConcurrentSenderAndWaitingReceiverAccountForEveryValue) {
  constexpr int kTotal = 20000;
  auto [tx, rx] = broadcast_channel<int>(256);
  auto reader = [](BroadcastReceiver<int> rx) -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
    std::uint64_t got = 0, missed = 0;
    int last = -1;
    for (;;) {
      auto r = co_await recv(rx);
      if (r.kind == BroadcastRecv<int>::Kind::Closed) break;
      if (r.kind == BroadcastRecv<int>::Kind::Lagged) {
        missed += r.missed;
        continue;
      }
      EXPECT_GT(*r.value, last);
      last = *r.value;
      ++got;
    }
    co_return std::pair{got, missed};
  };
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kTotal; ++i) tx.send(i);
  });
  auto [got, missed] = run_async(reader(std::move(rx)), 2);
  sender.join();
  EXPECT_EQ(got + missed, static_cast<std::uint64_t>(kTotal));
}

TEST(Oneshot, DeliversOnceAndShowsADroppedEnd) {
  {
    auto [tx, rx] = oneshot_channel<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("hello")); });
    auto got = run_async(recv(rx));
    t.join();
    EXPECT_EQ(got, "hello");
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    std::thread t([tx = std::move(tx)]() mutable {});  // dropped without sending
    auto got = run_async(recv(rx));
    t.join();
    EXPECT_FALSE(got);
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Mpsc, ManyProducersNeverWaitAndEveryValueArrivesInProducerOrder) {
  constexpr int kProducers = 4, kEach = 2000;
  auto [tx, rx] = mpsc_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, tx]() mutable {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.send({p, i}));
    });
  { auto gone = std::move(tx); }
  auto reader = [](MpscReceiver<std::pair<int, int>> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto v = co_await recv(rx)) {
      EXPECT_EQ(v->second, next[v->first]);
      ++next[v->first];
    }
    co_return next;  // the queue closed only after every producer finished
  };
  auto counts = run_async(reader(std::move(rx)), 3);
  for (auto& t : producers) t.join();
  EXPECT_EQ(counts, std::vector<int>(kProducers, kEach));
}

TEST(Mpsc, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = mpsc_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
}

TEST(Semaphore, TryAcquireAndWaitForARelease) {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem.try_acquire());
  Driver d;
  std::optional<Permit> got;
  auto waiter = [](Semaphore& sem, std::optional<Permit>& got) -> asio::awaitable<void> { got = co_await acquire(sem); };
  d.spawn(waiter(sem, got));
  d.settle();
  EXPECT_FALSE(got);
  held.reset();
  d.settle();
  EXPECT_TRUE(got.has_value());
  EXPECT_EQ(sem.available(), 0u);
  got.reset();
  EXPECT_EQ(sem.available(), 1u);

  sem.close();
  EXPECT_FALSE(sem.try_acquire());
  auto after_close = run_async(acquire(sem));
  EXPECT_FALSE(after_close);
}

TEST(ManualClockTest, SleepEndsExactlyAtItsDeadline) {
  ManualClock clock;
  Driver d;
  bool done = false;
  d.spawn(sleep_for(clock, 2s), &done);
  d.settle();
  EXPECT_EQ(clock.pending_timers(), 1u);
  clock.advance(1999ms);
  d.settle();
  EXPECT_FALSE(done);
  clock.advance(1ms);
  d.settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST(SystemClockTest, ShortSleepEnds) {
  const auto start = system_clock().now();
  run_async(sleep_for(system_clock(), 5ms));
  EXPECT_GE(system_clock().now() - start, 5ms);
}

// The clock's thread waits for the earliest deadline; cancelling that timer meanwhile must not
// leave the wait reading the erased entry (AddressSanitizer catches it when it does).
TEST(SystemClockTest, CancellingTheTimerItWaitsForIsSafe) {
  struct Counter final : Waker {
    std::atomic<int> woken{0};
    void wake() override { ++woken; }
  };
  auto waker = std::make_shared<Counter>();
  for (int i = 0; i < 5; ++i) {
    // Far enough ahead that a loaded machine still cancels first.
    const auto id = system_clock().wake_at(system_clock().now() + 500ms, waker);
    std::this_thread::sleep_for(2ms);
    system_clock().cancel(id);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(waker->woken, 0);
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

TEST(RunBlocking, ValuesResultsAndExceptionsComeBackAsValues) {
  const auto caller = std::this_thread::get_id();
  auto body = [](std::thread::id caller) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = co_await run_blocking([caller] { return std::this_thread::get_id() != caller; });
    out.push_back(a && *a ? "other thread" : "same thread");
    auto b = co_await run_blocking([] { return parse_positive(-1); });
    out.push_back(b ? "ok" : b.error().to_string());
    auto c = co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    out.push_back(c ? "ok" : c.error().to_string());
    auto d = co_await run_blocking_dedicated([] {});
    out.push_back(d ? "ok" : d.error().to_string());
    co_return out;
  };
  EXPECT_EQ(run_async(body(caller)),
            (std::vector<std::string>{"other thread", "not positive", "blocking work failed: disk on fire", "ok"}));
}

asio::awaitable<Result<int>> blocked_work(std::shared_future<void> release, int& state) {
  // `state` belongs to the caller: the work may use it because the caller waits for the work.
  // (The lambda is named first: g++ 12 destroys one written inside the co_await twice.)
  auto work = [release, &state] {
    release.wait();
    state = 1;
    return 5;
  };
  co_return co_await run_blocking(std::move(work));
}

TEST(RunBlocking, ACancelledCallerStillWaitsForTheWork) {
  std::promise<void> gate;
  std::shared_future<void> release = gate.get_future().share();
  int state = 0;
  Driver d;
  std::optional<JoinHandle<Result<int>>> task;
  task.emplace(spawn(d.ctx.get_executor(), blocked_work(release, state)));
  d.settle();
  task->abort();
  d.settle();
  std::optional<TaskOutcome<Result<int>>> out;
  EXPECT_EQ(task->receiver().try_recv(out), OneshotReceiver<TaskOutcome<Result<int>>>::State::Pending);
  gate.set_value();
  while (task->receiver().try_recv(out) == OneshotReceiver<TaskOutcome<Result<int>>>::State::Pending) {
    d.ctx.restart();
    d.ctx.run_one_for(std::chrono::milliseconds(50));
  }
  // Let the pool thread finish handing the result over before the context goes.
  d.ctx.restart();
  d.ctx.run();
  EXPECT_EQ(state, 1);
  ASSERT_TRUE(out && out->value);
  EXPECT_EQ(**out->value, 5);  // no wait followed, so the work's value still came back
}

// Started work runs while the caller waits on something else, and a job dropped unwaited still
// runs to its end.
TEST(StartBlocking, RunsAlongsideTheCallerAndToItsEndWhenDropped) {
  std::promise<void> gate;
  std::shared_future<void> release = gate.get_future().share();
  auto dropped_ran = std::make_shared<std::promise<void>>();
  std::future<void> dropped_done = dropped_ran->get_future();
  auto body = [](std::shared_future<void> release, std::promise<void>& gate,
                 std::shared_ptr<std::promise<void>> dropped_ran) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto held = [release] {
      release.wait();
      return parse_positive(3);
    };
    auto job = start_blocking(std::move(held));
    // The job waits for the gate, which only this later work opens: both run at once.
    auto opener = [&gate] { gate.set_value(); };
    auto opened = co_await run_blocking(std::move(opener));
    out.push_back(opened ? "opened" : opened.error().to_string());
    auto got = co_await job.wait();
    out.push_back(got ? std::to_string(*got) : got.error().to_string());
    {
      auto unwaited = [dropped_ran] { dropped_ran->set_value(); };
      auto dropped = start_blocking(std::move(unwaited));
    }
    co_return out;
  };
  EXPECT_EQ(run_async(body(release, gate, dropped_ran)), (std::vector<std::string>{"opened", "3"}));
  EXPECT_EQ(dropped_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A lane runs its jobs one at a time, in the order handed over, all on one thread that is not
// the caller's; dropping it lets the jobs already handed over finish.
TEST(BlockingLane, RunsJobsInOrderOnOneThreadAndFinishesThemWhenDropped) {
  auto lane = std::make_unique<BlockingLane>();
  auto body = [](BlockingLane& lane) -> asio::awaitable<std::vector<std::thread::id>> {
    std::vector<std::thread::id> ran;
    std::vector<BlockingJob<Result<std::thread::id>>> jobs;
    for (int i = 0; i < 5; ++i) {
      auto where = [] { return std::this_thread::get_id(); };
      jobs.push_back(start_blocking(lane, std::move(where)));
    }
    for (auto& job : jobs) {
      auto id = co_await job.wait();
      if (id) ran.push_back(*id);
    }
    auto last = [] { return std::this_thread::get_id(); };
    auto again = co_await run_blocking(lane, std::move(last));
    if (again) ran.push_back(*again);
    co_return ran;
  };
  const auto ran = run_async(body(*lane));
  ASSERT_EQ(ran.size(), 6u);
  EXPECT_NE(ran[0], std::this_thread::get_id());
  for (const auto& id : ran) EXPECT_EQ(id, ran[0]);

  // Order, and the end of a dropped lane: the first job holds the thread until the lane is gone.
  std::promise<void> gate;
  std::shared_future<void> release = gate.get_future().share();
  auto order = std::make_shared<std::vector<int>>();
  auto last_ran = std::make_shared<std::promise<void>>();
  std::future<void> done = last_ran->get_future();
  lane->post([release, order] {
    release.wait();
    order->push_back(1);
  });
  lane->post([order] { order->push_back(2); });
  lane->post([order, last_ran] {
    order->push_back(3);
    last_ran->set_value();
  });
  lane.reset();
  gate.set_value();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));
}

asio::awaitable<int> wait_then(MpscReceiver<int>& rx) {
  auto v = co_await recv(rx);
  co_return v.value_or(-1);
}

TEST(Spawn, JoinGivesTheOutputOrTheCancellation) {
  auto body = []() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> out;
    auto [tx, rx] = mpsc_channel<int>();
    auto [tx2, rx2] = mpsc_channel<int>();
    auto finishing = spawn(ex, wait_then(rx));
    auto aborted = spawn(ex, wait_then(rx2));
    tx.send(7);
    auto r1 = co_await join(finishing);
    out.push_back(r1 ? std::to_string(*r1) : r1.error().to_string());
    aborted.abort();
    auto r2 = co_await join(aborted);
    out.push_back(r2 ? std::to_string(*r2) : r2.error().to_string());
    co_return out;
  };
  EXPECT_EQ(run_async(body(), 2), (std::vector<std::string>{"7", "task was cancelled"}));
}

// Held on the blocking pool until `release`, then waiting for a value that never comes: it
// ends only when aborted, and never before its held work is done. `state`: 1 once the work is
// done, 2 once the abort ended it.
asio::awaitable<void> held_then_waiting(std::shared_future<void> release, std::atomic<int>& state) {
  auto work = [release] { release.wait(); };
  co_await run_blocking(std::move(work));
  state = 1;
  auto [tx, rx] = mpsc_channel<int>();
  try {
    co_await recv(rx);
  } catch (...) {
    state = 2;
    throw;
  }
}

// Adds up its feed until the feed closes.
asio::awaitable<void> adding_up(MpscReceiver<int> rx, std::atomic<int>& sum, std::atomic<bool>& ended) {
  while (auto v = co_await recv(rx)) sum += *v;
  ended = true;
}

// Steps the driver by hand until `done` holds (the blocking pool wakes it from its own thread).
template <class P>
bool step_until(Driver& d, P done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < limit) {
    d.ctx.restart();
    d.ctx.run_one_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(TaskGroup, AbortsAllButTheJoinOnesAndWaitsForAllButTheAbortOnes) {
  std::promise<void> gate_a, gate_b;
  std::atomic<int> a{0}, b{0}, sum{0};
  std::atomic<bool> c_ended{false};
  auto [tx, rx] = mpsc_channel<int>();
  std::optional<MpscSender<int>> feed(std::move(tx));
  Driver d;
  const auto ex = d.ctx.get_executor();
  TaskGroup group;
  group.spawn(ex, held_then_waiting(gate_a.get_future().share(), a), TaskGroup::End::Abort);
  group.spawn(ex, held_then_waiting(gate_b.get_future().share(), b), TaskGroup::End::AbortAndJoin);
  group.spawn(ex, adding_up(std::move(rx), sum, c_ended), TaskGroup::End::Join);
  EXPECT_EQ(group.size(), 3u);
  d.settle();

  group.abort_all();
  feed->send(7);
  feed.reset();  // the third task ends on its own once its feed is closed
  bool joined = false;
  d.spawn(group.join_all(), &joined);
  d.settle();
  EXPECT_FALSE(joined);  // the second task's held work is still under way

  gate_b.set_value();
  ASSERT_TRUE(step_until(d, [&] { return joined; }));
  EXPECT_EQ(b, 2);  // aborted, and waited for to its end
  EXPECT_EQ(sum, 7);  // not aborted: it read its feed to the end
  EXPECT_TRUE(c_ended);
  EXPECT_EQ(a, 0);  // not waited for: its work is still held

  gate_a.set_value();
  EXPECT_TRUE(step_until(d, [&] { return a == 2; }));  // aborted all the same
  d.ctx.restart();
  d.ctx.run();
}

TEST(Shutdown, DestroyingTheContextEndsSuspendedWaitsWithoutLeaks) {
  auto [tx, rx] = watch_channel(0);
  auto waiter = [](WatchReceiver<int> rx) -> asio::awaitable<void> { co_await changed(rx); };
  {
    Driver d;
    d.spawn(waiter(rx));
    d.spawn(waiter(rx));
    d.settle();
  }
  // Sending now finds no waiter left to resume (LeakSanitizer checks the frames were freed).
  tx.send(1);
}

}  // namespace
}  // namespace lk::async
