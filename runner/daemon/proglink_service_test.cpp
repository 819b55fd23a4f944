// The program link in the running service: `run_service` on a paired hermetic home with the
// program-link switch on and Bitwig among the detected programs, the real extension in the fake
// Bitwig host (a child process) or the fake extension, and commands through the pipe.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "common/log/log.hpp"
#include "runner/daemon/link_service_rig_testing.hpp"
#include "runner/proglink/commands.hpp"
#include "runner/proglink/care_file.hpp"
#include "runner/upload/after_upload.hpp"
#include "runner/upload/upload_rig_testing.hpp"
#include "runner/ipc/pipe_rig_testing.hpp"
#include "runner/setup/detect.hpp"
#include "runner/state/device.hpp"
#include "runner/state/dirs.hpp"
#include "runner/state/keystore.hpp"
#include "runner/status/status.hpp"
#include "testing/async.hpp"
#include "testing/fake_bitwig_host.hpp"
#include "testing/fake_extension.hpp"
#include "testing/fake_service.hpp"
#include "testing/hermetic.hpp"

namespace lk::daemon {
namespace {

using lk::testing::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ProgramLinkRig = testing::LinkServiceRig;
using testing::pipe_request;

lk::testing::FakeBitwigHostSetup host_setup() { return testing::link_host_setup(); }

std::vector<std::string> control(lk::testing::FakeBitwigHostProcess& host, const std::string& line) {
  return testing::host_control(host, line);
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

// The service installs the extension and asks for a Bitwig restart. A reload of its main loop
// (a folder added through the pipe) makes a new controller and checks the file again (now
// current): the restart is still asked for, also when the extension Bitwig runs from before
// (2.4) connects to the new controller, and ends only when the installed one (2.5) connects.
TEST(ProgramLinkService, ARestartAskedForSurvivesAReloadUntilTheInstalledExtensionConnects) {
  upload::testing::LogCapture log;
  auto checks = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  checks->set_pattern("%v");
  log::logger("larkspire::proglink").sinks().push_back(checks);
  auto checked = [&](const std::string& outcome) {
    int n = 0;
    for (auto line : checks->last_formatted()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      n += line == "program link file: " + outcome;
    }
    return n;
  };
  const std::string status = R"({"ok":true,"project":"Untitled","managed":false,"takes":0,)"
                             R"("take_active":false,"recording":false})";
  ProgramLinkRig rig;
  rig.start();
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return i.restart_pending; }));
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  EXPECT_EQ(checked("Installed"), 1);

  const fs::path folder = lk::testing::make_temp_dir("songs");
  const std::string added = pipe_request(R"({"cmd":"watch_add","path":")" + folder.string() + R"("})");
  EXPECT_NE(added.find(R"("t":"ok")"), std::string::npos) << added;
  ASSERT_TRUE(eventually([&] { return log.count("runner started for band The Wrens") == 2; }));
  ASSERT_TRUE(eventually([&] { return checked("Current") == 1; }));

  lk::testing::FakeExtension before(rig.dirs.data);
  before.set_version("2.4");
  before.reply_always(proglink::kCmdStatus, {status});
  ASSERT_TRUE(eventually([&] { return before.connect(); }));  // the new controller's port file
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return i.connected; }));
  EXPECT_TRUE(rig.last->restart_pending);
  EXPECT_EQ(rig.last->next_step, status::link_guide_text(4, 0, ""));

  before.close();
  lk::testing::FakeExtension installed(rig.dirs.data);
  installed.reply_always(proglink::kCmdStatus, {status});
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return !i.connected; }));
  ASSERT_TRUE(eventually([&] { return installed.connect(); }));
  ASSERT_TRUE(rig.link_until([](const status::LinkInfo& i) { return i.connected && !i.restart_pending; }))
      << (rig.last && rig.last->restart_pending);
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  auto& sinks = log::logger("larkspire::proglink").sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), checks), sinks.end());
}

}  // namespace
}  // namespace lk::daemon
