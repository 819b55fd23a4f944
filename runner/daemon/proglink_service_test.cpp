// The program link in the running service: `run_service` on a paired hermetic home with the
// program-link switch on and Bitwig among the detected programs, the real extension in the fake
// Bitwig host (a child process), and session commands through the pipe.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "runner/daemon/service.hpp"
#include "runner/proglink/care_file.hpp"
#include "runner/upload/after_upload.hpp"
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

namespace lk::daemon {
namespace {

using lk::testing::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDeviceId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";


std::string pipe_request(const std::string& line) {
  auto client = ipc::testing::Client::connect();
  client.send(line + "\n");
  auto reply = client.line();
  return reply.value_or("");
}

class ProgramLinkRig {
 public:
  ProgramLinkRig() {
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
  ~ProgramLinkRig() {
    if (thread_.joinable()) {
      async::raise_stop(*stop_.sender);
      thread_.join();
    }
    ticking_ = false;
    if (ticker_.joinable()) ticker_.join();
  }

  // Time passes only while the service waits: half a second of the manual clock every few
  // milliseconds (the link's own limits and the extension run on real time).
  void start() {
    ticking_ = true;
    ticker_ = std::thread([this] {
      while (ticking_) {
        if (clock.pending_timers() > 0) clock.advance(500ms);
        std::this_thread::sleep_for(5ms);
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

  std::optional<status::LinkInfo> link() {
    std::lock_guard lock(mu_);
    if (!hub_) return std::nullopt;
    return hub_->get_snapshot().program_link;
  }
  // Waits until the published record satisfies `pred`; the last record seen is kept in `last`.
  template <class P>
  bool link_until(P pred, std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] {
          last = link();
          return last && pred(*last);
        },
        limit);
  }

  lk::testing::FakeService svc;
  state::RunnerDirs dirs;
  ServiceTimings timings = default_service_timings();
  async::ManualClock clock;
  ServiceEnv env;
  std::optional<status::LinkInfo> last;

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

std::vector<std::string> control(lk::testing::FakeBitwigHostProcess& host, const std::string& line) {
  auto r = host.command(line);
  EXPECT_TRUE(r) << line << ": " << host.last_error();
  return r.value_or(std::vector<std::string>{});
}

bool has_notice(const status::LinkInfo& i, std::string_view kind) { return i.notice && i.notice->kind == kind; }

TEST(ProgramLinkService, SessionsAndTakesThroughThePipeDriveTheExtension) {
  ASSERT_FALSE(std::string(LK_JAVA).empty()) << "java not found: install openjdk-17-jdk-headless";
  lk::testing::FakeBitwigHostProcess host(host_setup());
  ASSERT_TRUE(host.started()) << host.start_error();
  control(host, "track 0 Audio 1 Bass");
  control(host, "track 1 Audio 1 Drums");
  control(host, "newname Practice one");

  ProgramLinkRig rig;
  rig.start();
  const fs::path port_file = rig.dirs.data / "program-link.port";
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return i.connected; }))
      << (rig.last ? rig.last->why.value_or("") : "no record");
  EXPECT_TRUE(fs::exists(port_file));
  // The extension file went into the home folder's Extensions folder.
  EXPECT_TRUE(fs::exists(rig.timings.home.value() / "Bitwig Studio" / "Extensions" / "LarkspireProgramLink.bwextension") ||
              fs::exists(rig.timings.home.value() / "Documents" / "Bitwig Studio" / "Extensions" /
                         "LarkspireProgramLink.bwextension"));

  EXPECT_EQ(pipe_request(R"({"cmd":"session_start"})"), R"({"t":"ok"})");
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return i.phase == "ready" && has_notice(i, "armed"); }))
      << rig.last->phase;
  EXPECT_EQ(rig.last->project, "Practice one");
  EXPECT_EQ(rig.last->armed, 2u);

  EXPECT_EQ(pipe_request(R"({"cmd":"take_toggle"})"), R"({"t":"ok"})");
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return i.phase == "recording"; })) << rig.last->phase;
  ASSERT_TRUE(rig.last->notice);
  EXPECT_EQ(rig.last->notice->kind, "take_started");
  EXPECT_EQ(rig.last->notice->count, 1u);

  EXPECT_EQ(pipe_request(R"({"cmd":"take_toggle"})"), R"({"t":"ok"})");
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) {
    return i.phase == "ready" && has_notice(i, "take_stopped") && i.takes == 1;
  })) << rig.last->phase;
  EXPECT_EQ(rig.last->notice->count, 1u);
  EXPECT_EQ(rig.last->next_step, "Take 1 saved \xE2\x80\x94 press Space in Bitwig for the next one");

  EXPECT_EQ(pipe_request(R"({"cmd":"session_end"})"), R"({"t":"ok"})");
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return i.phase == "ended" && has_notice(i, "ended"); }))
      << rig.last->phase;
  EXPECT_EQ(rig.last->notice->saved, true);
  EXPECT_EQ(rig.last->next_step, "Now click OK in the export window");
  EXPECT_EQ(control(host, "actions"), (std::vector<std::string>{"action New", "action Save", "action export_project"}));

  // A new project that takes 7 s to appear: the start waits 6 s, ends in no_reply and drops
  // the link; once it is back, the next start continues that project without asking again.
  control(host, "delay new 7000");
  control(host, "newname Practice two");
  EXPECT_EQ(pipe_request(R"({"cmd":"session_start"})"), R"({"t":"ok"})");
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return !i.connected && i.why == "no_reply"; }))
      << rig.last->phase;
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return i.connected && i.project == "Practice two"; }))
      << rig.last->why.value_or("");
  EXPECT_EQ(pipe_request(R"({"cmd":"session_start"})"), R"({"t":"ok"})");
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return i.phase == "ready" && has_notice(i, "armed"); }))
      << rig.last->phase;
  EXPECT_EQ(rig.last->project, "Practice two");
  auto actions = control(host, "actions");
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "action New"), 2);

  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  EXPECT_FALSE(fs::exists(port_file));
}

// The Bitwig session care in the running service: a session ended through the pipe waits to be
// renamed, and once Bitwig shows another project for three passes its project file takes the
// session's name and the desktop hears of it.
TEST(ProgramLinkService, AnEndedSessionIsRenamedOnceBitwigShowsAnotherProject) {
  ASSERT_FALSE(std::string(LK_JAVA).empty()) << "java not found: install openjdk-17-jdk-headless";
  lk::testing::FakeBitwigHostProcess host(host_setup());
  ASSERT_TRUE(host.started()) << host.start_error();
  control(host, "track 0 Audio 1 Bass");
  control(host, "newname Practice one");

  ProgramLinkRig rig;
  const fs::path projects = lk::testing::make_temp_dir("bitwig-projects");
  auto given = std::make_shared<setup::DetectionResult>();
  given->detected = {{.id = "bitwig", .name = "Bitwig Studio", .evidence = {"told by the test"},
                      .project_folders = {projects.string()}}};
  rig.timings.program_detection = GivenPrograms{given};
  std::mutex mu;
  std::vector<status::Notification> shown;
  std::shared_ptr<status::StatusHub> hub;
  rig.timings.notifier = [&](status::Notification n) {
    std::lock_guard lock(mu);
    shown.push_back(std::move(n));
  };
  rig.env.attach = [&, attach = rig.env.attach](const ServiceHandles& h) {
    attach(h);
    std::lock_guard lock(mu);
    hub = h.hub;
  };
  auto bitwig = [&]() -> std::optional<status::BitwigInfo> {
    std::lock_guard lock(mu);
    return hub ? hub->get_snapshot().bitwig : std::nullopt;
  };
  rig.start();
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return i.connected; }));
  EXPECT_EQ(pipe_request(R"({"cmd":"session_start"})"), R"({"t":"ok"})");
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return i.phase == "ready" && has_notice(i, "armed"); }));
  EXPECT_EQ(pipe_request(R"({"cmd":"session_end"})"), R"({"t":"ok"})");
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return i.phase == "ended"; }));

  const std::string name = upload::today_utc_date() + " The Wrens";
  ASSERT_TRUE(eventually([&] {
    auto b = bitwig();
    return b && b->waiting == std::vector<std::string>{name};
  }));
  lk::testing::write_file(projects / "Practice one.bwproject", "project");
  control(host, "project Something else");

  const fs::path renamed = projects / (name + ".bwproject");
  ASSERT_TRUE(eventually([&] { return fs::exists(renamed); })) << "still waiting";
  EXPECT_EQ(lk::testing::read_file(renamed), "project");
  EXPECT_FALSE(fs::exists(projects / "Practice one.bwproject"));
  ASSERT_TRUE(eventually([&] {
    auto b = bitwig();
    return b && b->renamed && b->waiting.empty();
  }));
  EXPECT_EQ(bitwig()->renamed->from, "Practice one");
  EXPECT_EQ(bitwig()->renamed->to, name);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return std::any_of(shown.begin(), shown.end(), [&](const status::Notification& n) {
      return n == status::Notification{"Saved as " + name, "Larkspire named your session."};
    });
  }));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  // What the care keeps across starts: nothing waits any more, and Bitwig has been seen.
  auto file = proglink::parse_care_file(lk::testing::read_file(rig.dirs.data / "bitwig.json"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->waiting.empty());
  EXPECT_TRUE(file->first_start);
}

}  // namespace
}  // namespace lk::daemon
