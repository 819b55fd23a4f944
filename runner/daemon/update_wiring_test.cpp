// The service's calls of the self-update: the install location at start-up, the window
// program's inspection after a version fetch, and the update task in the main loop with its
// restart mode.
#include "runner/daemon/update_wiring.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "runner/daemon/service.hpp"
#include "runner/daemon/version_info.hpp"
#include "runner/ipc/pipe_rig_testing.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/state/keystore.hpp"
#include "runner/status/status.hpp"
#include "runner/update/plan.hpp"
#include "runner/daemon/paired_device_testing.hpp"
#include "runner/update/systemctl_stub_testing.hpp"
#include "testing/async.hpp"
#include "testing/fake_release.hpp"
#include "testing/fake_service.hpp"
#include "testing/hermetic.hpp"

namespace lk::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lk::testing::FakeRelease;
using lk::testing::FakeService;
using lk::testing::write_file;
using PipeClient = lk::ipc::testing::Client;

constexpr const char* kWiringDeviceId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

using lk::testing::eventually;

// Sets the mode to 0755 after writing, because these scripts are run as programs.
void install(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms(0755));
}

// A stand-in program put first on PATH for the test's length.
class PathStub {
 public:
  PathStub(const std::string& name, const std::string& script) : dir_(lk::testing::make_temp_dir("stub")) {
    install(dir_ / name, "#!/bin/sh\n" + script);
    const char* path = std::getenv("PATH");
    // The old value stays behind the stub's folder, so other programs are still found. With PATH
    // unset, the fallback is also what the destructor writes back.
    saved_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir_.string() + ":" + saved_).c_str(), 1);
  }
  ~PathStub() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  fs::path dir_;
  std::string saved_;
};

// `run_service` on a thread of its own, its hub reached through `attach`.
class Service {
 public:
  // Only prepares the inputs: a test may still change `timings` until `start` passes them to the
  // service.
  Service() {
    dirs = *state::dirs_for_name("larkspire");
    fs::create_directories(dirs.config);
    fs::create_directories(dirs.data);
    timings.program_detection = NoProgramDetection{};
    timings.notifier = [](status::Notification) {};
    timings.release_key = FakeRelease::public_key();
    // Runs on the service's side while the test may be polling in `hub()`, so both go through
    // `mu_`.
    env.attach = [this](const ServiceHandles& h) {
      std::lock_guard lock(mu_);
      hub_ = h.hub;
    };
  }
  // A failed ASSERT leaves a test with the service still running, and destroying a joinable thread
  // would end the whole process. After `finish` or `stop_and_finish` the thread is joined already
  // and nothing happens here.
  ~Service() {
    if (thread_.joinable()) {
      async::raise_stop(*stop_.sender);
      thread_.join();
    }
  }
  // A paired, confirmed computer of `svc` watching one empty folder.
  void pair(FakeService& svc) {
    // The device and the configuration go into the folders that `start` hands to the service, so
    // this comes before `start`.
    testing::save_paired_device(svc, dirs, kWiringDeviceId);
    const fs::path folder = lk::testing::make_temp_dir("watched");
    write_file(state::runner_config_path(dirs), "[[watch]]\npath = \"" + folder.string() + "\"\nkind = \"dawproject\"\n");
  }
  void start() {
    auto done = std::make_shared<std::promise<Result<std::uint32_t>>>();
    // The future is taken before the thread exists, so `ended` can look at the result without
    // joining.
    result_ = done->get_future();
    thread_ = std::thread([this, done] {
      done->set_value(lk::testing::run_async(run_service(timings, dirs, stop_.sender, stop_.receiver, env), 2));
    });
  }
  // Waits for `attach`, which comes only after `start`. The poll's lock ends with each try, so the
  // copy takes it again.
  std::shared_ptr<status::StatusHub> hub() {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu_);
      return hub_ != nullptr;
    }));
    std::lock_guard lock(mu_);
    return hub_;
  }
  // Only looks: the value stays in the future for `finish` or `stop_and_finish`.
  bool ended(std::chrono::milliseconds within) { return result_.wait_for(within) == std::future_status::ready; }
  // The future yields its value once, so a test calls either this or `finish`, a single time.
  Result<std::uint32_t> stop_and_finish() {
    async::raise_stop(*stop_.sender);
    thread_.join();
    return result_.get();
  }
  // For a service that ends by itself: no stop is raised, so the join waits as long as it runs.
  Result<std::uint32_t> finish() {
    thread_.join();
    return result_.get();
  }

  state::RunnerDirs dirs;
  ServiceTimings timings = default_service_timings();
  ServiceEnv env;

 private:
  std::mutex mu_;
  std::shared_ptr<status::StatusHub> hub_;
  async::StopSignal stop_ = async::make_stop_signal();
  std::thread thread_;
  std::future<Result<std::uint32_t>> result_;
};

TEST(ServiceUpdateStart, TheRunnersInstallLocationReachesTheHubAndThePipe) {
  const std::string package_reason =
      "Updates are managed by your system. (/usr/bin/larkspire is a package-managed location)";
  struct Case {
    const char* name;
    bool package;
    status::UpdateInfo want;
  };
  status::UpdateInfo writable;
  writable.can_self_update = true;
  status::UpdateInfo packaged;
  packaged.can_self_update = false;
  packaged.managed_reason = package_reason;
  packaged.managed_by = "package";
  packaged.package_manager = "apt";
  for (const Case& c : {Case{"a writable folder", false, writable}, Case{"the distribution's package", true, packaged}}) {
    SCOPED_TRACE(c.name);
    // Claims whatever path comes as the second argument, in the form of `dpkg -S`:
    // `larkspire:amd64: /usr/bin/larkspire`. It is on PATH in both cases, so the temporary folder
    // does not pass merely because dpkg is absent.
    PathStub dpkg("dpkg", "echo \"larkspire:amd64: $2\"\n");
    Service s;
    const fs::path dir = lk::testing::make_temp_dir("prog");
    // In the writable case the program file is never created: only its folder exists, which lets
    // the emptiness check below notice any leftover.
    s.timings.runner_program = c.package ? fs::path("/usr/bin/larkspire") : dir / "larkspire";
    s.start();
    auto hub = s.hub();
    // The update record shows once a document is stored.
    hub->set_server_meta(api::Meta{});
    const auto info = hub->get_snapshot().update.value_or(status::UpdateInfo{});
    EXPECT_EQ(info.can_self_update, c.want.can_self_update);
    EXPECT_EQ(info.managed_reason, c.want.managed_reason);
    EXPECT_EQ(info.managed_by, c.want.managed_by);
    EXPECT_EQ(info.package_manager, c.want.package_manager);
    EXPECT_EQ(hub->runner_path(), (status::RunnerPath{s.timings.runner_program->string(), 0}));
    EXPECT_TRUE(fs::is_empty(dir));  // the write test left nothing behind

    auto client = PipeClient::connect();
    auto reply = nlohmann::json::parse(client.ask(R"({"cmd":"update_now","id":7})"));
    // The packaged runner is refused with the same reason the hub shows. The writable one gets
    // past that check and fails only because the empty document names no newer runner.
    if (c.package) {
      EXPECT_EQ(reply, nlohmann::json::parse(R"({"t":"error","id":7,"error":"managed","message":")" +
                                             package_reason + R"("})"));
    } else {
      EXPECT_EQ(reply["error"], "nothing_to_update");
    }
    // 99 stands for an error result, so it cannot be mistaken for the clean exit code 0.
    EXPECT_EQ(s.stop_and_finish().value_or(99), 0u);
  }
}

// The window program's inspection after a version fetch, with the product's own check.
TEST(ServiceUpdateStart, AVersionFetchInspectsTheWindowProgramBesideTheRunner) {
  struct Case {
    const char* name;
    std::string window_line;
    std::uint32_t release_level;
    bool runner_path;
    std::string status;
    bool needs_parts;
    bool ran;
  };
  // The last row shows that the runner alone counts as up to date against 0.3.12, so `available`
  // in the first row comes from the 0.3.11 window program. In the second, the release asks for
  // level 2 while the program reports 1, so parts are needed and no update is offered.
  const Case cases[] = {
      {"older window program", "larkspire-runner 0.3.11 gui_deps=1", 1, true, "available", false, true},
      {"older window program at too low a level", "larkspire-runner 0.3.11 gui_deps=1", 2, true, "up_to_date", true, true},
      {"no runner path", "larkspire-runner 0.3.11 gui_deps=1", 1, false, "up_to_date", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    FakeRelease release(svc);
    release.publish("0.3.12", {{update::runner_asset_key(), "larkspire", FakeRelease::program_script("0.3.12")}});
    // Level 1 uses the published document as it is; for another level the route is replaced by one
    // serving a patched copy.
    if (c.release_level != 1) {
      nlohmann::json meta = nlohmann::json::parse(release.meta_json());
      meta["latest_runner"]["gui_deps"] = c.release_level;
      svc.route("GET", "/api/v1/meta",
                [text = meta.dump()](const lk::testing::LoggedRequest&) { return lk::testing::Reply::json(text); });
    }
    const fs::path dir = lk::testing::make_temp_dir("prog");
    install(dir / "larkspire", FakeRelease::program_script("0.3.12"));
    // Leaves the file `ran` behind when executed, then prints its version line. The file's
    // existence shows whether the check really started the program.
    install(dir / "larkspire-runner",
            "#!/bin/sh\necho ran >> '" + (dir / "ran").string() + "'\necho " + c.window_line + "\n");
    auto hub = status::new_status_hub(svc.url());
    // An empty path counts as unknown, so `apply_server_meta` returns before any check.
    hub->set_runner_path(status::RunnerPath{c.runner_path ? (dir / "larkspire").string() : std::string(), 0});
    // Nobody advances this clock, so the 10 s limit cannot expire however slowly the script runs.
    // The empty window check in `MetaEnv` selects the product's own.
    async::ManualClock clock;
    const bool ok =
        lk::testing::run_async(fetch_server_meta(10s, *api::new_api_client(svc.url()), hub, MetaEnv{&clock, {}, {}}), 2);
    EXPECT_TRUE(ok);
    const auto info = hub->get_snapshot().update.value_or(status::UpdateInfo{});
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.needs_parts, c.needs_parts);
    EXPECT_EQ(fs::exists(dir / "ran"), c.ran);
  }
}

// A whole update through the pipe: the restart mode decides between exit code 42 and systemd.
TEST(ServiceUpdate, UpdateNowThroughThePipeRestartsByTheResolvedMode) {
  for (const bool systemd : {false, true}) {
    SCOPED_TRACE(systemd ? "systemd user service" : "plain process");
    update::testing::SystemctlStub systemctl;
    // The service runs inside the test process, so the main PID reported is the test's own. Both
    // passes get this answer; only INVOCATION_ID, which systemd sets for its units, tells them
    // apart. It is set before `start` because the update task resolves the mode while running.
    systemctl.set_show(std::to_string(::getpid()) + "\n");
    if (systemd) {
      ::setenv("INVOCATION_ID", "0123", 1);
    } else {
      ::unsetenv("INVOCATION_ID");
    }
    FakeService svc;
    FakeRelease release(svc);
    release.publish("0.3.13", {{update::runner_asset_key(), "larkspire", FakeRelease::program_script("0.3.13")}});
    const fs::path dir = lk::testing::make_temp_dir("prog");
    install(dir / "larkspire", FakeRelease::program_script("0.3.12"));
    Service s;
    s.timings.runner_program = dir / "larkspire";
    s.pair(svc);
    s.start();
    auto hub = s.hub();
    // The service must have fetched the document first: an earlier `update_now` would find nothing
    // to update.
    ASSERT_TRUE(eventually([&] {
      auto u = hub->get_snapshot().update;
      return u && u->status == "available";
    }));
    // Subscribes before the update is asked for, so the `updating` event is not missed. The second
    // connection keeps the command's reply apart from the events.
    auto watcher = PipeClient::connect();
    watcher.ask(R"({"cmd":"subscribe"})");
    auto client = PipeClient::connect();
    EXPECT_EQ(nlohmann::json::parse(client.ask(R"({"cmd":"update_now","id":1})")),
              nlohmann::json::parse(R"({"t":"ok","id":1})"));
    bool saw_updating = false;
    // Other events may come first, so up to 20 lines are read; a closed pipe ends the search
    // early.
    for (int i = 0; i < 20 && !saw_updating; ++i) {
      auto line = watcher.line();
      if (!line) break;
      auto ev = nlohmann::json::parse(*line);
      saw_updating = ev["t"] == "update" && ev["status"] == "updating";
    }
    EXPECT_TRUE(saw_updating);
    // The plain process ends by itself with 42 and never calls systemctl.
    if (!systemd) {
      ASSERT_TRUE(s.ended(20s));
      EXPECT_EQ(s.finish().value_or(99), 42u);
      EXPECT_EQ(systemctl.log(), std::vector<std::string>{});
    } else {
      // The main PID is asked for first, then the restart is queued. The stub restarts nothing, so
      // the service stays up, still marked as updating, until the test stops it with code 0.
      ASSERT_TRUE(eventually([&] { return systemctl.log().size() == 2; }));
      EXPECT_EQ(systemctl.log(), (std::vector<std::string>{"--user show -p MainPID --value larkspire",
                                                           "--user --no-block restart larkspire"}));
      EXPECT_FALSE(s.ended(50ms));
      EXPECT_TRUE(hub->updating());
      EXPECT_EQ(s.stop_and_finish().value_or(99), 0u);
      ::unsetenv("INVOCATION_ID");
    }
    // The program file is replaced in both modes; only the restart differs.
    EXPECT_EQ(lk::testing::read_file(dir / "larkspire"), FakeRelease::program_script("0.3.13"));
  }
}

}  // namespace
}  // namespace lk::daemon
