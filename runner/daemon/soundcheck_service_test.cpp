// The soundcheck in the running service: `run_service` on a paired hermetic home with the
// program-link switch on and Bitwig among the detected programs, the real extension in the fake
// Bitwig host (a child process) holding three audio tracks, and a fake web service that runs
// check 7. The soundcheck task's clock is a manual one that moves 100 ms whenever the task
// sleeps; the rest of the service and the file times run on real time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/codec/base64.hpp"
#include "runner/daemon/link_service_rig_testing.hpp"
#include "runner/soundcheck/template_backup.hpp"

namespace lk::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lk::testing::LoggedRequest;
using lk::testing::Reply;
using lk::testing::write_file;

// A fresh folder that becomes the whole PATH (before any thread of the service starts): no
// PipeWire tools unless a test puts stand-ins there.
fs::path sole_path_folder() {
  fs::path bin = lk::testing::make_temp_dir("bin");
  ::setenv("PATH", bin.c_str(), 1);
  return bin;
}

// The soundcheck task's clock, made before and gone after the service that uses it.
struct SoundClock {
  async::ManualClock sound_clock;
};

// The service with the program link on and check 7 running on the fake web service; the
// soundcheck task's clock moves 100 ms whenever the task sleeps.
struct SoundcheckRig : SoundClock, testing::LinkServiceRig {
  SoundcheckRig() {
    svc.route("GET", "/api/v1/meta", [](const LoggedRequest&) {
      return Reply::json(R"({"server_version":"2.4.0","api_version":3,"min_runner_version":"0.1.0",)"
                         R"("capabilities":["soundcheck"],"upload_kinds":[]})");
    });
    svc.route_authed("POST", "/api/v1/soundcheck/sync",
                     [](const LoggedRequest&) { return Reply::json(R"({"active":true,"check_id":7,"poll_ms":1000})"); });
    svc.route_authed("POST", "/api/v1/template/backup",
                     [](const LoggedRequest&) { return Reply::json(R"({"ok":true,"version":5})"); });
    env.soundcheck_clock = &sound_clock;
    ticks.emplace_back(&sound_clock, 100ms);
  }
};

using testing::host_control;
using testing::link_host_setup;
using testing::pipe_request;

std::string phase_of(const std::optional<status::SoundInfo>& s) { return s ? s->phase : "<none>"; }

TEST(SoundcheckService, ACheckWalksTheTracksOnLinkMetersAndBacksUpTheTemplate) {
  ASSERT_FALSE(std::string(LK_JAVA).empty()) << "java not found: install openjdk-17-jdk-headless";
  lk::testing::FakeBitwigHostProcess host(link_host_setup());
  ASSERT_TRUE(host.started()) << host.start_error();
  const char* names[] = {"Vocals", "Guitar", "Bass"};
  for (int i = 0; i < 3; ++i) host_control(host, "track " + std::to_string(i) + " Audio 1 " + names[i]);

  sole_path_folder();
  SoundcheckRig rig;
  rig.start();
  ASSERT_TRUE(rig.sound_until([](const status::SoundInfo& s) { return s.phase == "checking"; }))
      << phase_of(rig.last_sound) << " " << rig.last_sound.value_or(status::SoundInfo{}).why.value_or("");
  EXPECT_EQ(rig.last_sound->source, "link");
  EXPECT_TRUE(rig.last_sound->active);
  for (int i = 0; i < 3; ++i) host_control(host, "meter " + std::to_string(i) + " 106 100");
  ASSERT_TRUE(rig.sound_until([](const status::SoundInfo& s) { return s.phase == "all_done"; })) << phase_of(rig.last_sound);
  EXPECT_EQ(rig.last_sound->done, 3u);

  EXPECT_EQ(pipe_request(R"({"cmd":"soundcheck_confirm"})"), R"({"t":"ok"})");
  ASSERT_TRUE(rig.sound_until([](const status::SoundInfo& s) { return s.phase == "save_template"; }))
      << phase_of(rig.last_sound);

  std::this_thread::sleep_for(100ms);  // file times come from a coarser clock than the step's time
  const fs::path folder = soundcheck::bitwig_templates_folder(*rig.timings.home) / "Wrens.bwtemplate";
  write_file(folder / "template.bwproject", "PROJECT");
  write_file(folder / "notes.txt", "tuning: drop D");
  ASSERT_TRUE(rig.sound_until([](const status::SoundInfo& s) { return s.phase == "uploaded"; })) << phase_of(rig.last_sound);
  EXPECT_EQ(rig.last_sound->template_name, "Wrens");
  EXPECT_EQ(rig.last_sound->version, 5u);
  EXPECT_EQ(rig.last_sound->unchanged, false);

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
  lk::testing::FakeBitwigHostProcess host(link_host_setup());
  ASSERT_TRUE(host.started()) << host.start_error();
  host_control(host, "track 0 Audio 1 Vocals");

  const fs::path bin = sole_path_folder();
  SoundcheckRig rig;
  const fs::path work = lk::testing::make_temp_dir("work");
  write_file(work / "dump.json", R"([{"id":42,"type":"PipeWire:Interface:Node","info":{"props":{
      "media.class":"Audio/Source","node.name":"alsa_input.usb-Acme_Box_4-00.multichannel-input",
      "node.description":"Acme Box 4","audio.channels":2,"device.bus":"usb"}}}])");
  auto script = [&](const std::string& name, const std::string& body) {
    write_file(bin / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  script("pw-dump", "exec /bin/cat '" + (work / "dump.json").string() + "'");
  script("pw-record", std::string("exec '") + LK_PW_RECORD_STUB + "' --args-out '" + (work / "args").string() +
                          "' --signal const:0.3,const:0.001 --forever --pace-ms 100 -- \"$@\"");
  rig.start();
  ASSERT_TRUE(rig.sound_until([](const status::SoundInfo& s) { return s.source == "pipewire"; }))
      << phase_of(rig.last_sound);
  EXPECT_EQ(rig.last_sound->interface, "Acme Box 4");
  EXPECT_TRUE(rig.last_sound->active);
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

}  // namespace
}  // namespace lk::daemon
