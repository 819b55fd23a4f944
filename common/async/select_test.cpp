/*
 * Exercises select over real channels: a ready branch that loses must keep its item, disabled
 * branches must end the select, and a sleeping select must resume on a change. The coroutines
 * build fresh branches over receivers that the test owns. Afterwards the tests compare what the
 * coroutine reported with the values sent, and in places with what try_recv still finds in the
 * queues.
 */
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/select.hpp"
#include "testing/async.hpp"

namespace lk::async {
namespace {

using lk::testing::Driver;
using lk::testing::run_async;

struct Tally {
  std::vector<int> from_a, from_b;
};

// Needs an item for every win: a closed, empty queue would also win here, but with an empty take()
// that must not be dereferenced.
asio::awaitable<Tally> take_rounds(MpscReceiver<int>& a, MpscReceiver<int>& b, int rounds) {
  Tally t;
  for (int i = 0; i < rounds; ++i) {
    RecvBranch<int> ba(a), bb(b);
    const std::size_t won = co_await select(ba, bb);
    if (won == 0) t.from_a.push_back(*ba.take());
    else t.from_b.push_back(*bb.take());
  }
  co_return t;
}

TEST(Select, TwoAlwaysReadyBranchesAreBothTakenAndNothingIsLost) {
  constexpr int kRounds = 1000;
  auto [ta, ra] = mpsc_channel<int>();
  auto [tb, rb] = mpsc_channel<int>();
  // Each queue alone could serve all 1000 rounds, so both branches stay ready throughout. The
  // ranges 0-999 and 1000-1999 do not overlap, so a value tells its queue.
  for (int i = 0; i < kRounds; ++i) {
    ta.send(i);
    tb.send(kRounds + i);
  }
  Tally t = run_async(take_rounds(ra, rb, kRounds));
  // The random start decides each round evenly, so the chance that one queue never wins is about 2
  // in 2^1000.
  EXPECT_GT(t.from_a.size(), 0u);
  EXPECT_GT(t.from_b.size(), 0u);
  EXPECT_EQ(t.from_a.size() + t.from_b.size(), static_cast<std::size_t>(kRounds));
  // Each queue gave its items in order with no gap: a select never took an item it did not
  // report. What the rounds left behind is exactly the rest.
  for (std::size_t i = 0; i < t.from_a.size(); ++i) EXPECT_EQ(t.from_a[i], static_cast<int>(i));
  for (std::size_t i = 0; i < t.from_b.size(); ++i) EXPECT_EQ(t.from_b[i], kRounds + static_cast<int>(i));
  std::optional<int> v;
  for (std::size_t i = t.from_a.size(); i < kRounds; ++i) {
    ASSERT_EQ(ra.try_recv(v), MpscReceiver<int>::State::Value);
    EXPECT_EQ(*v, static_cast<int>(i));
  }
  for (std::size_t i = t.from_b.size(); i < kRounds; ++i) {
    ASSERT_EQ(rb.try_recv(v), MpscReceiver<int>::State::Value);
    EXPECT_EQ(*v, kRounds + static_cast<int>(i));
  }
  // Pending rather than Closed, because ta and tb are still alive.
  EXPECT_EQ(ra.try_recv(v), MpscReceiver<int>::State::Pending);
  EXPECT_EQ(rb.try_recv(v), MpscReceiver<int>::State::Pending);
}

asio::awaitable<std::multiset<int>> drain_both(MpscReceiver<int>& a, MpscReceiver<int>& b) {
  std::multiset<int> got;
  for (;;) {
    // A queue whose senders are gone and that is empty disables its branch.
    RecvBranch<int> ba(a, true), bb(b, true);
    const std::size_t won = co_await select(ba, bb);
    if (won == kAllDisabled) break;
    if (won == 0) got.insert(*ba.take());
    else got.insert(*bb.take());
  }
  co_return got;
}

TEST(Select, ConcurrentSendersAcrossThreadsEveryItemExactlyOnce) {
  constexpr int kEach = 3000;
  auto [ta, ra] = mpsc_channel<int>();
  auto [tb, rb] = mpsc_channel<int>();
  // The move leaves ta without state, so the thread holds the only sender and its destruction
  // closes the queue. A sender kept here would leave drain_both waiting forever.
  std::thread pa([tx = std::move(ta)]() mutable {
    for (int i = 0; i < kEach; ++i) tx.send(i);
  });
  std::thread pb([tx = std::move(tb)]() mutable {
    for (int i = 0; i < kEach; ++i) tx.send(kEach + i);
  });
  auto got = run_async(drain_both(ra, rb), 3);
  pa.join();
  pb.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * kEach));
  int expect = 0;
  // A multiset iterates in ascending order, so matching 0 to 5999 exposes duplicates and gaps
  // however the threads interleaved.
  for (int v : got) EXPECT_EQ(v, expect++);
}

TEST(Select, EveryBranchDisabledEndsTheSelect) {
  auto [tx, rx] = mpsc_channel<int>();
  { auto gone = std::move(tx); }
  auto body = [](MpscReceiver<int>& rx) -> asio::awaitable<std::size_t> {
    RecvBranch<int> closed(rx, true);
    NeverBranch never;
    // Reports Disabled without polling `never`, whose Pending would keep the select asleep.
    MaybeBranch off(never, false);
    co_return co_await select(closed, off);
  };
  EXPECT_EQ(run_async(body(rx)), kAllDisabled);
}

TEST(Select, WaitsUntilABranchBecomesReady) {
  auto [tx, rx] = mpsc_channel<int>();
  auto [wtx, wrx] = watch_channel(0);
  Driver d;
  // 99 is no branch index, so it shows that the select has not returned yet.
  std::size_t won = 99;
  auto body = [](MpscReceiver<int>& rx, WatchReceiver<int>& w, std::size_t& won) -> asio::awaitable<void> {
    RecvBranch<int> r(rx);
    ChangedBranch<int> c(w);
    won = co_await select(r, c);
  };
  d.spawn(body(rx, wrx, won));
  d.settle();
  EXPECT_EQ(won, 99u);
  wtx.send(5);
  d.settle();
  EXPECT_EQ(won, 1u);
  std::optional<int> v;
  EXPECT_EQ(rx.try_recv(v), MpscReceiver<int>::State::Pending);  // the other branch took nothing
}

}  // namespace
}  // namespace lk::async
