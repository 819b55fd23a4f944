// The soundcheck in the running service: `run_service` on a paired hermetic home with the
// program-link switch on and Bitwig among the detected programs, the real extension in the fake
// Bitwig host (a child process) holding three audio tracks, and a fake web service that runs
// check 7. The soundcheck task's clock is a manual one that moves 100 ms whenever the task
// sleeps; the rest of the service and the file times run on real time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/codec/base64.hpp"
#include "runner/daemon/service.hpp"
#include "runner/ipc/pipe_rig_testing.hpp"
#include "runner/setup/detect.hpp"
#include "runner/soundcheck/template_backup.hpp"
#include "runner/state/device.hpp"
#include "runner/state/dirs.hpp"
#include "runner/state/keystore.hpp"
#include "runner/status/status.hpp"
#include "testing/async.hpp"
#include "testing/fake_bitwig_host.hpp"
#include "testing/fake_service.hpp"
#include "testing/hermetic.hpp"

namespace lk::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lk::testing::LoggedRequest;
using lk::testing::Reply;
using lk::testing::write_file;

constexpr const char* kDeviceId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

template <class P>
bool soon(P pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A fresh folder that becomes the whole PATH (before any thread of the rig starts): no PipeWire
// tools unless a test puts stand-ins there.
fs::path sole_path_folder() {
  fs::path bin = lk::testing::make_temp_dir("bin");
  ::setenv("PATH", bin.c_str(), 1);
  return bin;
}

class SoundcheckRig {
 public:
  SoundcheckRig() {
    dirs = *state::dirs_for_name("larkspire");
    fs::create_directories(dirs.config);
    fs::create_directories(dirs.data);
    auto key = *state::generate_device_key();
    EXPECT_TRUE(state::create_device_key_file(state::device_key_path(dirs), key));
    svc.register_device(kDeviceId, key.public_key());
    state::DeviceState d;
    d.server = svc.url();
    d.device_name = "rehearsal-pc";
    d.device_id = kDeviceId;
    d.band_id = "band-1";
    d.band_name = "The Wrens";
    d.paired = true;
    d.band_confirmed = true;
    EXPECT_TRUE(state::save_device_state(d, state::device_state_path(dirs)));
    svc.route("GET", "/api/v1/meta", [](const LoggedRequest&) {
      return Reply::json(R"({"server_version":"2.4.0","api_version":3,"min_runner_version":"0.1.0",)"
                         R"("capabilities":["soundcheck"],"upload_kinds":[]})");
    });
    svc.route_authed("POST", "/api/v1/soundcheck/sync",
                     [](const LoggedRequest&) { return Reply::json(R"({"active":true,"check_id":7,"poll_ms":1000})"); });
    svc.route_authed("POST", "/api/v1/template/backup",
                     [](const LoggedRequest&) { return Reply::json(R"({"ok":true,"version":5})"); });

    auto given = std::make_shared<setup::DetectionResult>();
    given->detected = {{.id = "bitwig", .name = "Bitwig Studio", .evidence = {"told by the test"}}};
    timings.home = lk::testing::sandbox().home;
    timings.program_detection = GivenPrograms{given};
    timings.program_link = true;
    timings.notifier = [](status::Notification) {};
    env.clock = &clock;
    env.soundcheck_clock = &sound_clock;
    env.host_name_override = "rehearsal-pc";
    env.attach = [this](const ServiceHandles& h) {
      std::lock_guard lock(mu_);
      hub_ = h.hub;
    };
  }
  ~SoundcheckRig() {
    if (thread_.joinable()) {
      async::raise_stop(*stop_.sender);
      thread_.join();
    }
    ticking_ = false;
    if (ticker_.joinable()) ticker_.join();
  }

  void start() {
    ticking_ = true;
    ticker_ = std::thread([this] {
      while (ticking_) {
        if (clock.pending_timers() > 0) clock.advance(500ms);
        if (sound_clock.pending_timers() > 0) sound_clock.advance(100ms);
        std::this_thread::sleep_for(2ms);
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

  std::optional<status::SoundInfo> sound() {
    std::lock_guard lock(mu_);
    if (!hub_) return std::nullopt;
    return hub_->get_snapshot().sound_check;
  }
  template <class P>
  bool sound_until(P pred) {
    return soon([&] {
      last = sound();
      return last && pred(*last);
    });
  }

  fs::path bin = sole_path_folder();  // first: set before the fake service's threads start
  lk::testing::FakeService svc;
  state::RunnerDirs dirs;
  ServiceTimings timings = default_service_timings();
  async::ManualClock clock;
  async::ManualClock sound_clock;
  ServiceEnv env;
  std::optional<status::SoundInfo> last;

 private:
  std::mutex mu_;
  std::shared_ptr<status::StatusHub> hub_;
  async::StopSignal stop_ = async::make_stop_signal();
  std::thread thread_;
  std::future<Result<std::uint32_t>> result_;
  std::atomic<bool> ticking_{false};
  std::thread ticker_;
};

lk::testing::FakeBitwigHostSetup host_setup() {
  return {LK_JAVA, std::string(LK_STUB_CLASSES) + ":" + LK_FAKE_HOST_CLASSES, LK_EXTENSION_ARCHIVE, {}};
}

void control(lk::testing::FakeBitwigHostProcess& host, const std::string& line) {
  EXPECT_TRUE(host.command(line)) << line << ": " << host.last_error();
}

std::string pipe_request(const std::string& line) {
  auto client = ipc::testing::Client::connect();
  client.send(line + "\n");
  return client.line().value_or("");
}

std::string phase_of(const std::optional<status::SoundInfo>& s) { return s ? s->phase : "<none>"; }

TEST(SoundcheckService, ACheckWalksTheTracksOnLinkMetersAndBacksUpTheTemplate) {
  ASSERT_FALSE(std::string(LK_JAVA).empty()) << "java not found: install openjdk-17-jdk-headless";
  lk::testing::FakeBitwigHostProcess host(host_setup());
  ASSERT_TRUE(host.started()) << host.start_error();
  const char* names[] = {"Vocals", "Guitar", "Bass"};
  for (int i = 0; i < 3; ++i) control(host, "track " + std::to_string(i) + " Audio 1 " + names[i]);

  SoundcheckRig rig;
  rig.start();
  ASSERT_TRUE(rig.sound_until([](const status::SoundInfo& s) { return s.phase == "checking"; }))
      << phase_of(rig.last) << " " << rig.last.value_or(status::SoundInfo{}).why.value_or("");
  EXPECT_EQ(rig.last->source, "link");
  EXPECT_TRUE(rig.last->active);
  for (int i = 0; i < 3; ++i) control(host, "meter " + std::to_string(i) + " 106 100");
  ASSERT_TRUE(rig.sound_until([](const status::SoundInfo& s) { return s.phase == "all_done"; })) << phase_of(rig.last);
  EXPECT_EQ(rig.last->done, 3u);

  EXPECT_EQ(pipe_request(R"({"cmd":"soundcheck_confirm"})"), R"({"t":"ok"})");
  ASSERT_TRUE(rig.sound_until([](const status::SoundInfo& s) { return s.phase == "save_template"; }))
      << phase_of(rig.last);

  std::this_thread::sleep_for(100ms);  // file times come from a coarser clock than the step's time
  const fs::path folder = soundcheck::bitwig_templates_folder(*rig.timings.home) / "Wrens.bwtemplate";
  write_file(folder / "template.bwproject", "PROJECT");
  write_file(folder / "notes.txt", "tuning: drop D");
  ASSERT_TRUE(rig.sound_until([](const status::SoundInfo& s) { return s.phase == "uploaded"; })) << phase_of(rig.last);
  EXPECT_EQ(rig.last->template_name, "Wrens");
  EXPECT_EQ(rig.last->version, 5u);
  EXPECT_EQ(rig.last->unchanged, false);

  const auto uploads = rig.svc.requests_to("POST", "/api/v1/template/backup");
  ASSERT_EQ(uploads.size(), 1u);
  const auto body = nlohmann::json::parse(uploads[0].body);
  EXPECT_EQ(body["program"], "bitwig");
  EXPECT_EQ(body["template"], "Wrens");
  ASSERT_EQ(body["files"].size(), 2u);
  EXPECT_EQ(body["files"][0]["name"], "notes.txt");
  EXPECT_EQ(body["files"][0]["b64"], codec::base64_encode(as_bytes("tuning: drop D")));
  EXPECT_EQ(body["files"][1]["name"], "template.bwproject");
  EXPECT_EQ(body["files"][1]["b64"], codec::base64_encode(as_bytes("PROJECT")));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(SoundcheckService, WithPipeWireTheLevelsComeFromTheCapture) {
  ASSERT_FALSE(std::string(LK_JAVA).empty()) << "java not found: install openjdk-17-jdk-headless";
  lk::testing::FakeBitwigHostProcess host(host_setup());
  ASSERT_TRUE(host.started()) << host.start_error();
  control(host, "track 0 Audio 1 Vocals");

  SoundcheckRig rig;
  const fs::path work = lk::testing::make_temp_dir("work");
  write_file(work / "dump.json", R"([{"id":42,"type":"PipeWire:Interface:Node","info":{"props":{
      "media.class":"Audio/Source","node.name":"alsa_input.usb-Acme_Box_4-00.multichannel-input",
      "node.description":"Acme Box 4","audio.channels":2,"device.bus":"usb"}}}])");
  auto script = [&](const std::string& name, const std::string& body) {
    write_file(rig.bin / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(rig.bin / name, fs::perms::owner_all);
  };
  script("pw-dump", "exec /bin/cat '" + (work / "dump.json").string() + "'");
  script("pw-record", std::string("exec '") + LK_PW_RECORD_STUB + "' --args-out '" + (work / "args").string() +
                          "' --signal const:0.3,const:0.001 --forever --pace-ms 100 -- \"$@\"");
  rig.start();
  ASSERT_TRUE(rig.sound_until([](const status::SoundInfo& s) { return s.source == "pipewire"; }))
      << phase_of(rig.last);
  EXPECT_EQ(rig.last->interface, "Acme Box 4");
  EXPECT_TRUE(rig.last->active);
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

}  // namespace
}  // namespace lk::daemon
