// A whole self-update of the running service: the program built with the fake release's test
// key runs `run` from a folder of its own, paired by fixture files, against the fake release in
// this process. `update_now` through the pipe installs the new runner, the service ends with
// code 42, and the command line starts the new program file detached with `run`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "common/platform/pipe_name.hpp"
#include "common/proc/proc.hpp"
#include "runner/ipc/pipe_rig_testing.hpp"
#include "runner/state/device.hpp"
#include "runner/state/dirs.hpp"
#include "runner/state/keystore.hpp"
#include "runner/update/plan.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_release.hpp"
#include "testing/hermetic.hpp"

namespace lk::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lk::testing::eventually;
using lk::testing::FakeRelease;
using lk::testing::FakeService;
using lk::testing::write_file;
using PipeClient = lk::ipc::testing::Client;

// A service under sanitizers on a busy machine can take long to start and to fetch.
constexpr auto kLimit = 30s;

TEST(UpdateServiceProgram, UpdateNowRestartsIntoTheNewProgram) {
  FakeService svc;
  FakeRelease release{svc};
  // The new runner answers its test run and records how it was started.
  release.publish("0.3.13", {{update::runner_asset_key(), "larkspire",
                              "#!/bin/sh\nif [ \"$1\" = --version ]; then echo larkspire 0.3.13; exit 0; fi\n"
                              "echo \"$*\" > \"$(dirname \"$0\")/started-with\"\n"}});
  const fs::path dir = lk::testing::make_temp_dir("prog");
  const fs::path program = dir / "larkspire";
  fs::copy_file(LK_LARKSPIRE_TEST_KEY, program);
  fs::permissions(program, fs::perms(0755));

  // Paired by fixture files.
  const state::RunnerDirs dirs = *state::dirs_for_name("larkspire");
  fs::create_directories(dirs.config);
  auto key = *state::generate_device_key();
  ASSERT_TRUE(state::create_device_key_file(state::device_key_path(dirs), key));
  svc.register_device("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", key.public_key());
  write_file(state::device_state_path(dirs),
             "server = \"" + svc.url() +
                 "\"\ndevice_name = \"rehearsal-pc\"\ndevice_id = \"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\"\n"
                 "band_id = \"b\"\nband_name = \"The Wrens\"\npaired = true\nband_confirmed = true\n");
  const fs::path watched = lk::testing::make_temp_dir("watched");
  write_file(state::runner_config_path(dirs), "notifications = false\n[[watch]]\npath = \"" + watched.string() +
                                                  "\"\nkind = \"dawproject\"\n");

  proc::Command run;
  run.program = program.string();
  run.args = {"run"};
  run.env_remove = {"INVOCATION_ID"};
  run.err = proc::Stdio::pipe;
  auto child = proc::spawn(run);
  ASSERT_TRUE(child) << child.error().to_string();

  const fs::path pipe = platform::default_pipe_name();
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe); }, kLimit));
  ASSERT_TRUE(eventually(
      [&] {
        auto c = PipeClient::connect(pipe);
        auto snap = nlohmann::json::parse(c.ask(R"({"cmd":"snapshot"})"));
        return snap.contains("update") && snap["update"]["status"] == "available";
      },
      kLimit));
  auto watcher = PipeClient::connect(pipe);
  watcher.ask(R"({"cmd":"subscribe"})");
  auto client = PipeClient::connect(pipe);
  EXPECT_EQ(nlohmann::json::parse(client.ask(R"({"cmd":"update_now","id":"u"})")),
            nlohmann::json::parse(R"({"t":"ok","id":"u"})"));
  bool saw_updating = false;
  while (!saw_updating) {
    auto line = watcher.line(30s);
    if (!line) break;
    auto ev = nlohmann::json::parse(*line);
    saw_updating = ev["t"] == "update" && ev["status"] == "updating";
  }
  EXPECT_TRUE(saw_updating);

  auto ended = child->wait(60s);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_FALSE(ended->timed_out);
  EXPECT_EQ(ended->status.code, 0);
  EXPECT_EQ(ended->err, "Updated; starting the new version.\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "started-with"); }, kLimit));
  EXPECT_TRUE(eventually(
      [&] { return lk::testing::read_file(dir / "started-with") == "run\n"; }, kLimit));
  EXPECT_TRUE(fs::exists(dir / "larkspire.previous"));
}

}  // namespace
}  // namespace lk::cli
