#include "runner/daemon/version_info.hpp"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runner/daemon/daemon_log.hpp"
#include "runner/status/status.hpp"
#include "runner/upload/upload_rig_testing.hpp"
#include "testing/async.hpp"
#include "testing/fake_service.hpp"

namespace lk::daemon {
namespace {

using namespace std::chrono_literals;
using lk::testing::FakeService;
using lk::testing::LoggedRequest;
using lk::testing::Reply;
using lk::upload::testing::LogCapture;

constexpr const char* kMetaPath = "/api/v1/meta";
const std::string kMetaNoLatest =
    R"({"server_version":"2.4.0","api_version":3,"min_runner_version":"0.1.0","capabilities":["share_link"],"upload_kinds":["stems"]})";
const std::string kMetaLatest =
    R"({"server_version":"2.5.0","api_version":3,"min_runner_version":"0.1.0","latest_runner":{"version":"0.3.12","notes":"","downloads":{},"sums_url":"","sig_url":""},"capabilities":[],"upload_kinds":[]})";

struct DebugLevel {
  DebugLevel() { daemon_log().set_level(spdlog::level::debug); }
  ~DebugLevel() { daemon_log().set_level(spdlog::level::info); }
};

TEST(FetchServerMeta, StoresAndLogsDocumentsAndKeepsOneOn404) {
  DebugLevel debug;
  LogCapture log;
  FakeService svc;
  svc.route("GET", kMetaPath, [](const LoggedRequest&) { return Reply::json(kMetaNoLatest); });
  auto client = *api::new_api_client(svc.url());
  auto hub = status::new_status_hub(svc.url());
  async::ManualClock clock;
  MetaEnv env{&clock, {}, {}};

  EXPECT_TRUE(lk::testing::run_async(fetch_server_meta(10s, client, hub, env), 2));
  EXPECT_TRUE(log.contains("info larkspire::daemon: server 2.4.0 (api 3), newest runner none"));
  ASSERT_TRUE(hub->cached_server_meta());
  EXPECT_TRUE(hub->server_accepts("stems"));

  svc.route("GET", kMetaPath, [](const LoggedRequest&) { return Reply::json(R"({"error":"nope"})", 404); });
  EXPECT_TRUE(lk::testing::run_async(fetch_server_meta(10s, client, hub, env), 2));
  EXPECT_TRUE(log.contains("debug larkspire::daemon: server publishes no version information; using the older detection"));
  ASSERT_TRUE(hub->cached_server_meta());
  EXPECT_EQ(hub->cached_server_meta()->server_version, "2.4.0");

  svc.route("GET", kMetaPath, [](const LoggedRequest&) { return Reply::json(kMetaLatest); });
  EXPECT_TRUE(lk::testing::run_async(fetch_server_meta(10s, client, hub, env), 2));
  EXPECT_TRUE(log.contains("server 2.5.0 (api 3), newest runner 0.3.12"));

  svc.route("GET", kMetaPath, [](const LoggedRequest&) { return Reply::json("{\"server_version\":1}"); });
  EXPECT_FALSE(lk::testing::run_async(fetch_server_meta(10s, client, hub, env), 2));
  EXPECT_TRUE(log.contains("debug larkspire::daemon: could not fetch the server's version information: "));
  EXPECT_EQ(hub->cached_server_meta()->server_version, "2.5.0");
}

TEST(FetchServerMeta, AbandonsASlowServerAtTheLimitOfTheInjectedClock) {
  DebugLevel debug;
  LogCapture log;
  FakeService svc;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  svc.route("GET", kMetaPath, [released](const LoggedRequest&) {
    released.wait();  // the server takes "30 s": until the test lets it go
    return Reply::json(kMetaNoLatest);
  });
  auto client = *api::new_api_client(svc.url());
  auto hub = status::new_status_hub(svc.url());
  async::ManualClock clock;

  std::atomic<bool> done{false};
  std::thread stepper([&] {
    while (!done) {
      if (clock.pending_timers() > 0 && svc.count("GET", kMetaPath) > 0) clock.advance(10s);
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool ok = lk::testing::run_async(fetch_server_meta(10s, client, hub, MetaEnv{&clock, {}, {}}), 2);
  done = true;
  stepper.join();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log.contains("fetching the server's version information timed out"));
  release.set_value();
  // The late reply is dropped: nothing is stored.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(hub->cached_server_meta());
}

TEST(ApplyServerMeta, RunsTheWindowCheckOnlyWithARunnerPath) {
  auto hub = status::new_status_hub("");
  std::atomic<int> calls{0};
  WindowProgramCheck check = [&](const std::string& path, const api::Meta&) {
    ++calls;
    EXPECT_EQ(path, "/opt/larkspire/larkspire");
    return status::WindowProgramAction::SwapIn;
  };
  lk::testing::run_async(apply_server_meta(hub, api::Meta{}, check), 2);
  EXPECT_EQ(calls, 0);
  hub->set_runner_path(status::RunnerPath{"/opt/larkspire/larkspire", 0});
  lk::testing::run_async(apply_server_meta(hub, api::Meta{}, check), 2);
  EXPECT_EQ(calls, 1);
}

TEST(VersionTimerWait, CapsWhileAnUpdateIsRequiredAndAddsUpToTenPercent) {
  struct Case {
    std::chrono::seconds period;
    bool required;
    double u;
    std::chrono::nanoseconds wait;
  };
  const Case cases[] = {
      {3600s, false, 0.0, 3600s},   {3600s, false, 0.5, 3780s}, {3600s, true, 0.0, 900s},
      {3600s, true, 0.999, 989'910'000'000ns}, {600s, true, 0.5, 630s}, {900s, true, 0.0, 900s},
  };
  for (const auto& c : cases) EXPECT_EQ(version_timer_wait(c.period, c.required, c.u), c.wait);
}

// A manual clock that tells a waiting test each time a timer is armed or cancelled, so that the
// test waits for the timer task to fall asleep instead of polling for it. It remembers the
// length of the timer armed last: the task waits for one thing at a time.
class NotifyingClock final : public async::Clock {
 public:
  explicit NotifyingClock(std::function<void()> changed) : changed_(std::move(changed)) {}
  time_point now() const override { return manual.now(); }
  TimerId wake_at(time_point deadline, async::WakerPtr w) override {
    {
      std::lock_guard lock(mu_);
      last_deadline_ = deadline;
      last_length_ = deadline - manual.now();
    }
    const TimerId id = manual.wake_at(deadline, std::move(w));
    changed_();
    return id;
  }
  void cancel(TimerId id) override {
    manual.cancel(id);
    changed_();
  }
  void advance(duration d) { manual.advance(d); }
  // Whether the timer armed last is still pending and was armed for `length`.
  bool last_armed_for(duration length) const {
    std::lock_guard lock(mu_);
    return last_length_ == length && manual.has_timer_at(last_deadline_);
  }

  async::ManualClock manual;

 private:
  std::function<void()> changed_;
  mutable std::mutex mu_;
  time_point last_deadline_{};
  duration last_length_{};
};

// The version timer against the fake service, on a manual monotonic clock and a wall clock
// that follows it (plus an offset a test may change). Every step waits on the events that
// show the timer asleep (a timer armed, a fetch served, a window check done), never on a
// count of real-time polls: on a loaded machine one fetch can take seconds.
class TimerRig {
 public:
  TimerRig() : client_(*api::new_api_client(svc.url())), hub(status::new_status_hub(svc.url())) {
    svc.route("GET", kMetaPath, [this](const LoggedRequest&) {
      {
        std::lock_guard lock(mu_);
        // The timer reads the wall clock last right before it fetches: that is the fetch's time,
        // however long the request takes to arrive.
        fetches_.push_back(last_wall_read_ - start_);
      }
      changed_.notify_all();
      return Reply::json(kMetaNoLatest);
    });
    hub->set_runner_path(status::RunnerPath{"/opt/larkspire/larkspire", 0});
  }
  ~TimerRig() { stop(); }

  void start(std::chrono::seconds period) {
    auto [tx, rx] = async::watch_channel<bool>(false);
    stop_tx_ = std::make_shared<async::StopSender>(std::move(tx));
    // The window check marks the end of each fetch, so the test never moves time mid-fetch.
    MetaEnv env{&clock,
                [this] {
                  std::lock_guard lock(mu_);
                  last_wall_read_ = clock.now();
                  return std::chrono::system_clock::time_point(last_wall_read_.time_since_epoch()) + offset_.load();
                },
                [this](const std::string&, const api::Meta&) {
                  note([this] { ++completed_; });
                  return status::WindowProgramAction::Nothing;
                }};
    asio::co_spawn(ctx_, run_version_timer(client_, period, hub, rx, env),
                   [this](std::exception_ptr) { note([this] { ended_ = true; }); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  // Advances in `step`s while the timer sleeps, until `total` passed or `fetches` fetches came.
  void run_for(std::chrono::nanoseconds total, std::size_t fetches, std::chrono::nanoseconds step = 5s) {
    const auto end = clock.now() + total;
    while (clock.now() < end && fetch_times().size() < fetches) {
      wait_asleep();
      clock.advance(step);
    }
    wait_asleep();
  }
  // Waits until the timer sleeps: a timer is armed, it is not a fetch's time limit, and every
  // request served has been handled. While a fetch is on its way to the server its time limit
  // is the timer armed last (and before that no timer is): time never moves under a fetch. (A
  // sleep of exactly the limit's 30 s would need a jitter of whole seconds: the jitter is drawn
  // to the nanosecond.)
  void wait_asleep() {
    std::unique_lock lock(mu_);
    // Only a hung timer task reaches this bound; the assertions that follow then fail.
    changed_.wait_for(lock, 120s, [this] {
      if (ended_) return true;
      return clock.manual.pending_timers() > 0 && !clock.last_armed_for(kTimerMetaLimit) &&
             completed_ == fetches_.size();
    });
  }
  // Waits until `n` fetches have been handled.
  void wait_fetches_done(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 120s, [&] { return ended_ || completed_ >= n; });
  }
  std::vector<std::chrono::nanoseconds> fetch_times() {
    std::lock_guard lock(mu_);
    return fetches_;
  }
  void shift_wall(std::chrono::seconds d) { offset_ = offset_.load() + d; }
  void stop() {
    if (stop_tx_) async::raise_stop(*stop_tx_);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  bool ended() const { return ended_; }

  FakeService svc;
  NotifyingClock clock{[this] { note([] {}); }};

 private:
  // Changes what the waits look at under the lock, then wakes them.
  template <class F>
  void note(F change) {
    {
      std::lock_guard lock(mu_);
      change();
    }
    changed_.notify_all();
  }

  api::ApiClient client_;

 public:
  std::shared_ptr<status::StatusHub> hub;

 private:
  asio::io_context ctx_;
  std::vector<std::thread> threads_;
  std::shared_ptr<async::StopSender> stop_tx_;
  std::atomic<std::chrono::system_clock::duration> offset_{std::chrono::hours(24 * 365 * 50)};
  async::Clock::time_point start_ = clock.now();
  async::Clock::time_point last_wall_read_ = start_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::chrono::nanoseconds> fetches_;
  // Changed under mu_ (so that a wait sees each change) and read anywhere.
  std::atomic<bool> ended_{false};
  std::atomic<std::size_t> completed_{0};
};

TEST(VersionTimer, FirstFetchComesWithinThePeriodPlusItsJitter) {
  struct Case {
    std::chrono::seconds period;
    bool required;
    std::chrono::seconds low, high;
  };
  const Case cases[] = {{3600s, false, 3600s, 3960s}, {3600s, true, 900s, 990s}, {600s, true, 600s, 660s}};
  for (const auto& c : cases) {
    TimerRig rig;
    if (c.required) rig.hub->set_update_required(std::string("9.9.9"));
    rig.start(c.period);
    rig.run_for(c.high + 10s, 1);
    auto times = rig.fetch_times();
    ASSERT_EQ(times.size(), 1u) << c.period.count();
    EXPECT_GE(times[0], c.low);
    EXPECT_LT(times[0], c.high + 5s);  // one step of the test's own clock
  }
}

TEST(VersionTimer, CheckUpdatesFetchesAtOnceAndCountsOnlyThatFetch) {
  TimerRig rig;
  rig.start(600s);
  rig.run_for(100s, 1);
  EXPECT_TRUE(rig.fetch_times().empty());
  rig.hub->raise_signal(status::WakeSignal::CheckUpdates);
  rig.wait_fetches_done(1);
  rig.wait_asleep();
  ASSERT_EQ(rig.fetch_times().size(), 1u);
  EXPECT_EQ(rig.hub->get_snapshot().update->checks, 1u);
  // The next fetch comes due by itself: no further check is counted.
  rig.run_for(700s, 2);
  EXPECT_EQ(rig.fetch_times().size(), 2u);
  EXPECT_EQ(rig.hub->get_snapshot().update->checks, 1u);
}

TEST(VersionTimer, FollowsTheWallClockBothWays) {
  {
    TimerRig rig;
    rig.start(600s);
    rig.run_for(300s, 1);
    rig.shift_wall(-3600s);  // set back: an hour later than it would have been
    rig.run_for(3600s + 300s + 120s, 1);
    auto times = rig.fetch_times();
    ASSERT_EQ(times.size(), 1u);
    EXPECT_GE(times[0], 600s + 3600s) << times[0].count();
  }
  {
    TimerRig rig;
    rig.start(3600s);
    rig.run_for(100s, 1);
    rig.shift_wall(7200s);  // set forward past the due time: noticed within one 60 s step
    rig.run_for(120s, 1);
    auto times = rig.fetch_times();
    ASSERT_EQ(times.size(), 1u);
    EXPECT_LE(times[0], 100s + 65s) << times[0].count();
  }
}

TEST(VersionTimer, StopDuringAWaitEndsWithoutAFetch) {
  TimerRig rig;
  rig.start(600s);
  rig.run_for(300s, 1);
  rig.stop();
  EXPECT_TRUE(rig.ended());
  EXPECT_TRUE(rig.fetch_times().empty());
}

}  // namespace
}  // namespace lk::daemon
