// The window's runner connection against the runner's real pipe server: a status hub and the
// pipe server on the hermetic data folder's socket, the window's task on its own runtime.
#include <gtest/gtest.h>

#include <thread>

#include "common/platform/pipe_name.hpp"
#include "gui/client/connection.hpp"
#include "runner/ipc/pipe_rig_testing.hpp"
#include "testing/async.hpp"

namespace lk {
namespace {

using namespace std::chrono_literals;

struct Window {
  async::ManualClock clock;
  lk::testing::Driver driver;
  std::shared_ptr<gui::SnapshotSlot> slot = std::make_shared<gui::SnapshotSlot>();
  std::shared_ptr<gui::AppHandleCell> cell = std::make_shared<gui::AppHandleCell>();
  std::mutex mutex;
  std::vector<std::optional<gui::Snapshot>> published;
  std::optional<gui::RequestSender> tx;
  std::map<int, gui::Reply> outcomes;

  Window() {
    cell->set(gui::AppHandle{slot, [this] {
                               std::lock_guard lock(mutex);
                               published.push_back(slot->load());
                             }});
    auto [s, r] = async::mpsc_channel<gui::RequestEnvelope>();
    tx.emplace(std::move(s));
    // The window finds the socket by itself, as the shell will.
    driver.spawn(gui::run_pipe_client(platform::default_pipe_name(), gui::client_identifier(), std::move(r), cell,
                                      clock));
  }
  ~Window() {
    tx.reset();
    driver.settle();
  }
  template <class Pred>
  bool settle_until(Pred done) {
    for (int i = 0; i < 10000; ++i) {
      driver.settle();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::optional<gui::Snapshot> last() {
    std::lock_guard lock(mutex);
    return published.empty() ? std::nullopt : published.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return published.size();
  }
};

asio::awaitable<void> call_into(Window* w, int n, gui::RunnerRequest r) {
  gui::RequestSender sender = *w->tx;
  gui::Reply out = co_await gui::call(sender, std::move(r), w->clock);
  w->outcomes.emplace(n, std::move(out));
}

TEST(WindowAndRunner, TheWindowFollowsTheRunnerAndItsAnswers) {
  auto runner = std::make_unique<ipc::testing::PipeRig>();
  Window w;
  ASSERT_TRUE(w.settle_until([&] { return w.last().has_value(); }));
  EXPECT_EQ(w.last()->state, "unpaired");

  w.driver.spawn(call_into(&w, 1, gui::request::Pause{}));
  w.driver.spawn(call_into(&w, 2, gui::request::WatchAdd{"   ", false}));
  ASSERT_TRUE(w.settle_until([&] { return w.outcomes.size() == 2; }));
  EXPECT_TRUE(w.outcomes.at(1).has_value());
  EXPECT_TRUE(runner->hub->get_snapshot().paused);
  ASSERT_FALSE(w.outcomes.at(2).has_value());
  EXPECT_EQ(w.outcomes.at(2).error(), "That needs a \"path\" (the full path of a folder).");  // the runner's own

  // The runner stops: the window shows none; it comes back: the window reconnects by itself.
  runner.reset();
  ASSERT_TRUE(w.settle_until([&] { return w.count() > 0 && !w.last(); }));
  runner = std::make_unique<ipc::testing::PipeRig>();
  ASSERT_TRUE(w.settle_until([&] {
    w.clock.advance(1s);
    return w.last().has_value();
  }));
  EXPECT_EQ(w.last()->state, "unpaired");
}

}  // namespace
}  // namespace lk
