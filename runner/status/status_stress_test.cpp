// Subscribing while another thread changes the state: the snapshot a subscriber gets, patched
// with the events its receiver gets, must end exactly at the final state (nothing missed), and
// every event must change the patched copy (nothing seen twice). Meant to run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runner/status/status.hpp"

namespace lk::status {
namespace {

constexpr int kRounds = 60;
constexpr int kChanges = 120;  // two events each, within the channel's 256
constexpr std::size_t kMaxSubscribers = 80;

struct Subscription {
  Snapshot snapshot;
  async::BroadcastReceiver<Event> rx;
};

TEST(StatusHubConcurrency, SubscriberSeesOldSnapshotAndEventOrNewSnapshot) {
  std::size_t mid_stream = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto hub = new_status_hub("");
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 1; i <= kChanges; ++i) {
        hub->set_problem({"file", std::to_string(i), std::nullopt, std::nullopt});
        hub->set_state(i % 2 ? RunnerState::Idle : RunnerState::Detected);
      }
      done = true;
    });

    std::vector<Subscription> subs;
    go = true;
    while (!done.load() && subs.size() < kMaxSubscribers) {
      auto [snap, rx] = hub->subscribe_events();
      subs.push_back({std::move(snap), std::move(rx)});
    }
    writer.join();

    const Snapshot final_snapshot = hub->get_snapshot();
    for (auto& sub : subs) {
      Snapshot seen = sub.snapshot;
      if (seen.problem && seen.problem != final_snapshot.problem) ++mid_stream;
      while (auto r = sub.rx.try_recv()) {
        ASSERT_EQ(r->kind, async::BroadcastRecv<Event>::Kind::Value) << "round " << round;
        const Event& e = *r->value;
        if (auto* p = std::get_if<ProblemEvent>(&e)) {
          ASSERT_NE(seen.problem, p->problem) << "event already in the snapshot, round " << round;
          seen.problem = p->problem;
        } else if (auto* s = std::get_if<StateEvent>(&e)) {
          ASSERT_NE(seen.state, s->state) << "event already in the snapshot, round " << round;
          seen.state = s->state;
        } else {
          FAIL() << "unexpected event " << event_tag(e);
        }
      }
      ASSERT_EQ(seen.problem, final_snapshot.problem) << "events missed, round " << round;
      ASSERT_EQ(seen.state, final_snapshot.state) << "events missed, round " << round;
    }
  }
  // How often the race was really hit (subscriptions taken in the middle of the stream).
  RecordProperty("mid_stream_subscriptions", static_cast<int>(mid_stream));
}

}  // namespace
}  // namespace lk::status
