// The view refresh step by step: a manual clock, a recording shell, snapshots set by hand.
#include "gui/app/refresh.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/app/app_rig_testing.hpp"
#include "gui/app/ui_state.hpp"
#include "testing/fake_runner.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

using namespace std::chrono_literals;
using testing_rig::AppRig;
using testing_rig::snapshot_of;
using testing::kPairedDevice;

const std::string kIdle = R"({"runner_version":"0.3.12",)" + kPairedDevice + R"(,"state":"idle"})";
const std::string kUnpaired = R"({"runner_version":"0.3.12","device":{"name":"","server":""},"state":"unpaired"})";
const std::string kPairing =
    R"({"runner_version":"0.3.12","device":{"name":"Band Room","server":""},"state":"pairing","pairing":{"user_code":"ABCD-1234","verification_uri":"https://band.example/pair"}})";
// Says `paired` is true while the state still waits for the band. It counts as not yet connected:
// ConnectedBandOnceAndOnlyAfterUnpaired has only this snapshot between two idle ones and still
// expects the celebration.
const std::string kConfirm =
    R"({"runner_version":"0.3.12","device":{"name":"Band Room","server":"https://band.example","paired":true},"state":"awaiting_band_confirm","pairing":{"user_code":"ABCD-1234","verification_uri":"https://band.example/pair","band_name":"The Larks"}})";

std::string screen_of(const std::string& view_json) { return nlohmann::json::parse(view_json)["screen"]; }

// `clock` must stay declared before `rig`: members are built in declaration order, and the rig is
// constructed from the clock.
class Refresh : public ::testing::Test {
 protected:
  // The refresh does its work on the calling thread, so flags and recorded shell calls can be
  // checked as soon as this returns.
  void show(const std::string& snapshot) {
    rig.sh.snapshot->store(snapshot_of(snapshot));
    refresh(rig.app);
  }
  std::string last_screen() { return screen_of(rig.shell.payloads("view").back()); }

  async::ManualClock clock;
  AppRig rig{clock};
};

TEST_F(Refresh, WithoutSnapshotTheViewStillGoesOut) {
  refresh(rig.app);
  EXPECT_EQ(rig.shell.count("view"), 1u);
  EXPECT_EQ(last_screen(), "offline");
  EXPECT_FALSE(rig.sh.seen_unpaired.load());
  EXPECT_FALSE(rig.sh.known_server.load());
  ASSERT_TRUE(rig.sh.last_view.load());
  EXPECT_EQ(view_json(*rig.sh.last_view.load()), rig.shell.payloads("view").back());
}

TEST_F(Refresh, ConnectedBandOnceAndOnlyAfterUnpaired) {
  show(kIdle);
  EXPECT_FALSE(rig.sh.just_connected_band.load());  // paired from the start: no celebration
  EXPECT_EQ(rig.sh.known_server.load(), "https://band.example");
  show(kConfirm);
  show(kIdle);
  EXPECT_EQ(rig.sh.just_connected_band.load(), "The Larks");
  EXPECT_EQ(last_screen(), "connected");
  rig.sh.just_connected_band.store(std::nullopt);  // celebrate_continue
  // Same snapshot as the one that celebrated: clearing the band must not let the refresh note it a
  // second time.
  show(kIdle);
  EXPECT_FALSE(rig.sh.just_connected_band.load());
  // The server stays known while the runner is away.
  rig.sh.snapshot->store(std::nullopt);
  refresh(rig.app);
  EXPECT_EQ(rig.sh.known_server.load(), "https://band.example");
}

// The first mismatched refresh starts the grace period and later ones measure against it: at 0 s
// and 19 s the flag stays off, at exactly 20 s it goes on. Time alone changes nothing; a refresh
// has to run to notice it.
TEST_F(Refresh, RestartNeededAfterTwentySeconds) {
  const std::string older = R"({"runner_version":"0.3.11",)" + kPairedDevice + R"(,"state":"idle"})";
  show(older);
  EXPECT_FALSE(rig.sh.window_outdated.load());
  clock.advance(19s);
  show(older);
  EXPECT_FALSE(rig.sh.window_outdated.load());
  clock.advance(1s);
  show(older);
  EXPECT_TRUE(rig.sh.window_outdated.load());
  show(kIdle);  // in step again
  EXPECT_FALSE(rig.sh.window_outdated.load());
  EXPECT_FALSE(rig.sh.outdated_since.load());
}

// The clock never moves in this test, so the grace period cannot be what sets the flag.
TEST_F(Refresh, RestartNeededAtOnceWithAPackageManagerOrUnit) {
  show(R"({"runner_version":"0.3.11",)" + kPairedDevice +
       R"(,"state":"idle","update":{"status":"up_to_date","package_manager":"apt"}})");
  EXPECT_TRUE(rig.sh.window_outdated.load());
  AppRig other(clock);
  other.sh.update_unit.store("larkspire-update.service");
  other.sh.snapshot->store(snapshot_of(R"({"runner_version":"0.3.11",)" + kPairedDevice + R"(,"state":"idle"})"));
  refresh(other.app);
  EXPECT_TRUE(other.sh.window_outdated.load());
  // A newer program file on disk than the running window.
  AppRig third(clock);
  third.sh.installed_version.store("0.3.13");
  // No snapshot here: the mismatch comes from `installed_version` alone, 0.3.13 against the
  // window's 0.3.12.
  third.sh.update_unit.store("u");
  refresh(third.app);
  EXPECT_TRUE(third.sh.window_outdated.load());
}

TEST_F(Refresh, OneMessagePerCheck) {
  const auto with_checks = [&](int checks, bool ok) {
    return R"({"runner_version":"0.3.12",)" + kPairedDevice + R"(,"state":"idle","update":{"status":"up_to_date","checks":)" +
           std::to_string(checks) + R"(,"check_ok":)" + (ok ? "true" : "false") + "}}";
  };
  // A pending check holds the runner's check count and the time when it was asked. Count 1 against
  // 1 means no answer yet; 2 against 1 is the answer, and `check_ok` picks toast or notice.
  // Settling clears the pending check, so the repeated refresh stays silent.
  rig.sh.update_check.store(PendingCheck{1, clock.now()});
  show(with_checks(1, true));
  EXPECT_EQ(rig.shell.count("toast") + rig.shell.count("notice"), 0u);
  show(with_checks(2, true));
  show(with_checks(2, true));
  EXPECT_EQ(rig.shell.payloads("toast"), std::vector<std::string>{R"("Larkspire is up to date.")"});
  EXPECT_FALSE(rig.sh.update_check.load());

  rig.sh.update_check.store(PendingCheck{2, clock.now()});
  show(with_checks(3, false));
  show(with_checks(3, false));
  const std::string failed = R"("Couldn't reach the Larkspire website to check. Try again in a minute.")";
  EXPECT_EQ(rig.shell.payloads("notice"), std::vector<std::string>{failed});
  EXPECT_EQ(rig.sh.check_failed_at.load(), clock.now());

  // No answer within 45 s is a failure too.
  rig.sh.update_check.store(PendingCheck{3, clock.now()});
  // The limit is exclusive, unlike the 20 s grace: 45 s after asking still waits, 46 s gives up.
  // The count stays at 3, so the `check_ok` of true belongs to an earlier check and must not
  // settle this one.
  clock.advance(45s);
  show(with_checks(3, true));
  EXPECT_EQ(rig.shell.count("notice"), 1u);
  clock.advance(1s);
  show(with_checks(3, true));
  show(with_checks(3, true));
  EXPECT_EQ(rig.shell.count("notice"), 2u);
}

TEST_F(Refresh, AttentionOncePerEntry) {
  show(kPairing);
  show(kConfirm);  // moving between such screens does not bring the window up again
  EXPECT_EQ(rig.shell.count("show"), 1u);
  // The idle snapshot leaves the group of attention screens, so the next pairing counts as a new
  // entry.
  show(kIdle);
  show(kPairing);
  EXPECT_EQ(rig.shell.count("show"), 2u);
}

TEST_F(Refresh, ShellWorkIsQueuedInStepOrder) {
  rig.sh.has_tray = true;
  rig.sh.restarted = true;
  show(kPairing);
  std::vector<std::string> order;
  for (const auto& r : rig.shell.all()) order.push_back(r.what);
  EXPECT_EQ(order, (std::vector<std::string>{"toast", "tray", "show", "view"}));
  EXPECT_EQ(rig.shell.payloads("toast"), std::vector<std::string>{R"("Larkspire 0.3.12 is running")"});
  show(kPairing);
  EXPECT_EQ(rig.shell.count("toast"), 1u);
}

// `kUnpaired` carries an empty name and server, so the request has to fall back to the computer's
// name and the built-in server.
TEST_F(Refresh, FirstPairFormPairsByItselfOnce) {
  rig.sh.computer_name = "Mia's Linux computer";
  show(kUnpaired);
  ASSERT_EQ(last_screen(), "pair_form");
  show(kUnpaired);
  // Exactly one request, with the built-in server and the computer's name.
  std::optional<RequestEnvelope> env;
  // The request arrives asynchronously, so this polls for up to 500 × 10 ms = 5 s instead of
  // expecting it at once.
  for (int i = 0; i < 500 && rig.requests().try_recv(env) != RequestReceiver::State::Value; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(env);
  EXPECT_EQ(write_request(env->request, std::nullopt),
            R"({"cmd":"pair_start","device_name":"Mia's Linux computer","server":"https://larkspire.app"})" "\n");
  env->reply.send(std::unexpected(std::string("This computer is already paired.")));
  ASSERT_TRUE(rig.shell.wait_for("notice", 1));
  EXPECT_EQ(rig.shell.payloads("notice"), std::vector<std::string>{R"("This computer is already paired.")"});
  std::this_thread::sleep_for(50ms);
  std::optional<RequestEnvelope> more;
  EXPECT_NE(rig.requests().try_recv(more), RequestReceiver::State::Value);
}

TEST_F(Refresh, FirstPairFormUsesTheRunnersServerAndName) {
  show(R"({"device":{"name":"Drum Room","server":"https://band.example"},"state":"unpaired"})");
  std::optional<RequestEnvelope> env;
  for (int i = 0; i < 500 && rig.requests().try_recv(env) != RequestReceiver::State::Value; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(env);
  EXPECT_EQ(write_request(env->request, std::nullopt),
            R"({"cmd":"pair_start","device_name":"Drum Room","server":"https://band.example"})" "\n");
  env->reply.send(Reply{});
}

TEST_F(Refresh, StartAtLoginOnceAfterPairing) {
  int started = 0;
  rig.app.hooks.report_start_at_login = [&] { ++started; };
  show(kIdle);
  EXPECT_EQ(started, 0);  // paired before this run saw it unpaired
  // Pairing then idle takes the count to 1; the repeated idle and the second full pairing must
  // leave it there.
  show(kPairing);
  show(kIdle);
  show(kIdle);
  show(kPairing);
  show(kIdle);
  EXPECT_EQ(started, 1);
}

TEST_F(Refresh, FirstFinishedSessionIsSavedOnce) {
  rig.sh.ui_state_path = testing::sandbox().state_home / "larkspire" / "window.json";
  const std::string done = R"({"runner_version":"0.3.12",)" + kPairedDevice +
                           R"(,"state":"idle","last":{"file":"a.wav","outcome":"done"}})";
  show(done);
  EXPECT_TRUE(load_ui_state(rig.sh.ui_state_path).first_practice_seen);
  // With the file gone, a second write would show up as a new file.
  std::filesystem::remove(*rig.sh.ui_state_path);
  show(done);
  EXPECT_FALSE(std::filesystem::exists(*rig.sh.ui_state_path));
}

TEST_F(Refresh, EveryThirtySeconds) {
  asio::co_spawn(rig.ctx, periodic_refresh(rig.app), asio::detached);
  // The timer must be armed before the clock moves. Otherwise the loop would start its 30 s after
  // the jump, and the view expected at 29 + 1 s would not come.
  for (int i = 0; i < 500 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.shell.count("view"), 0u);
  clock.advance(1s);
  ASSERT_TRUE(rig.shell.wait_for("view", 1));
  // The view goes out before the loop arms its next timer, so wait for that again.
  for (int i = 0; i < 500 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.advance(30s);
  ASSERT_TRUE(rig.shell.wait_for("view", 2));
  rig.ctx.stop();  // the timer loop never ends on its own; nothing else runs on this context
}

// Under the one-refresh-at-a-time rule, racing refreshes push their views in build order: the
// runner versions the page sees never go back, and the last view pushed is the one kept.
TEST_F(Refresh, RacingRefreshesPushViewsInBuildOrder) {
  std::mutex store_order;
  int version = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        {
          // Numbering and storing happen under one lock, so stored versions only rise. The refresh
          // runs outside it, which is what lets the four threads race.
          std::lock_guard lock(store_order);
          ++version;
          rig.sh.snapshot->store(snapshot_of(R"({"runner_version":"0.0.)" + std::to_string(version) + R"(",)" +
                                             kPairedDevice + R"(,"state":"idle"})"));
        }
        refresh(rig.app);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto views = rig.shell.payloads("view");
  ASSERT_EQ(views.size(), 200u);
  int previous = 0;
  for (const auto& v : views) {
    const std::string rv = nlohmann::json::parse(v)["runner_version"];
    // Drops the leading "0.0.", so "0.0.137" gives 137.
    const int n = std::stoi(rv.substr(4));
    // Equal is allowed: if 7 and 8 are stored before either thread refreshes, both views show 8.
    EXPECT_GE(n, previous);
    previous = n;
  }
  // The thread that stored 200 refreshes afterwards, so the last view must carry it.
  EXPECT_EQ(previous, 200);
  EXPECT_EQ(view_json(*rig.sh.last_view.load()), views.back());
}

}  // namespace
}  // namespace lk::gui
