// The running service with the program link on, for tests that meet the real Bitwig extension
// in the fake Bitwig host: `run_service` on a paired hermetic home (band "The Wrens") with
// Bitwig among the detected programs, a fake web service, and manual clocks that move only
// while the service waits (`ticks`: each clock moves by its step whenever it has a timer armed,
// every 5 ms of real time; the link's own limits and the extension run on real time).
//
// Test targets that include it link lk_daemon, lk_fake_service, lk_fake_bitwig_host and
// lk_fake_bitwig_host_paths, and depend on lk_extension_java_tests. One test thread drives it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runner/daemon/paired_device_testing.hpp"
#include "runner/daemon/service.hpp"
#include "runner/ipc/pipe_rig_testing.hpp"
#include "runner/setup/detect.hpp"
#include "runner/state/device.hpp"
#include "runner/state/dirs.hpp"
#include "runner/state/keystore.hpp"
#include "runner/status/status.hpp"
#include "testing/async.hpp"
#include "testing/fake_bitwig_host.hpp"
#include "testing/fake_service.hpp"
#include "testing/hermetic.hpp"

namespace lk::daemon::testing {

inline constexpr const char* kLinkRigDeviceId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

class LinkServiceRig {
 public:
  LinkServiceRig() {
    namespace fs = std::filesystem;
    dirs = *state::dirs_for_name("larkspire");
    fs::create_directories(dirs.config);
    fs::create_directories(dirs.data);
    testing::save_paired_device(svc, dirs, kLinkRigDeviceId);

    auto given = std::make_shared<setup::DetectionResult>();
    given->detected = {{.id = "bitwig", .name = "Bitwig Studio", .evidence = {"told by the test"}}};
    timings.home = lk::testing::sandbox().home;
    timings.program_detection = GivenPrograms{given};
    timings.program_link = true;
    timings.notifier = [](status::Notification) {};
    env.clock = &clock;
    env.host_name_override = "rehearsal-pc";
    env.attach = [this](const ServiceHandles& h) {
      std::lock_guard lock(mu_);
      hub_ = h.hub;
    };
  }
  ~LinkServiceRig() {
    if (thread_.joinable()) {
      async::raise_stop(*stop_.sender);
      thread_.join();
    }
    ticking_ = false;
    if (ticker_.joinable()) ticker_.join();
  }
  LinkServiceRig(const LinkServiceRig&) = delete;
  LinkServiceRig& operator=(const LinkServiceRig&) = delete;

  void start() {
    ticking_ = true;
    ticker_ = std::thread([this] {
      while (ticking_) {
        for (auto& [c, step] : ticks) {
          if (c->pending_timers() > 0) c->advance(step);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto done = std::make_shared<std::promise<Result<std::uint32_t>>>();
    result_ = done->get_future();
    thread_ = std::thread([this, done] {
      done->set_value(lk::testing::run_async(run_service(timings, dirs, stop_.sender, stop_.receiver, env), 2));
    });
  }
  Result<std::uint32_t> stop_and_finish() {
    async::raise_stop(*stop_.sender);
    if (thread_.joinable()) thread_.join();
    return result_.get();
  }

  // The hub's snapshot, once the service has made its hub.
  std::optional<status::Snapshot> snapshot() {
    std::lock_guard lock(mu_);
    if (!hub_) return std::nullopt;
    return hub_->get_snapshot();
  }
  std::optional<status::LinkInfo> link() {
    auto s = snapshot();
    return s ? s->program_link : std::nullopt;
  }
  std::optional<status::SoundInfo> sound() {
    auto s = snapshot();
    return s ? s->sound_check : std::nullopt;
  }
  // Wait until the published record satisfies `pred`; the last record seen is kept.
  template <class P>
  bool link_until(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return lk::testing::eventually(
        [&] {
          last = link();
          return last && pred(*last);
        },
        limit);
  }
  template <class P>
  bool sound_until(P pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return lk::testing::eventually(
        [&] {
          last_sound = sound();
          return last_sound && pred(*last_sound);
        },
        limit);
  }

  lk::testing::FakeService svc;
  state::RunnerDirs dirs;
  ServiceTimings timings = default_service_timings();
  async::ManualClock clock;
  ServiceEnv env;
  std::vector<std::pair<async::ManualClock*, async::Clock::duration>> ticks{{&clock, std::chrono::milliseconds(500)}};
  std::optional<status::LinkInfo> last;
  std::optional<status::SoundInfo> last_sound;

 private:
  std::mutex mu_;
  std::shared_ptr<status::StatusHub> hub_;
  async::StopSignal stop_ = async::make_stop_signal();
  std::thread thread_;
  std::future<Result<std::uint32_t>> result_;
  std::atomic<bool> ticking_{false};
  std::thread ticker_;
};

// The fake Bitwig host with the built extension.
inline lk::testing::FakeBitwigHostSetup link_host_setup() {
  return {LK_JAVA, std::string(LK_STUB_CLASSES) + ":" + LK_FAKE_HOST_CLASSES, LK_EXTENSION_ARCHIVE, {}};
}

// One control line to the host; its result lines.
inline std::vector<std::string> host_control(lk::testing::FakeBitwigHostProcess& host, const std::string& line) {
  auto r = host.command(line);
  EXPECT_TRUE(r) << line << ": " << host.last_error();
  return r.value_or(std::vector<std::string>{});
}

// One request line through the runner's pipe; its reply line.
inline std::string pipe_request(const std::string& line) {
  auto client = ipc::testing::Client::connect();
  client.send(line + "\n");
  return client.line().value_or("");
}

}  // namespace lk::daemon::testing
