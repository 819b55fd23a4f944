/*
 * Runs the update command in-process against a fake server and compares the printed lines, the
 * result and the failure text, then tests the choice of address and the line writer. A test
 * publishes a release into the fixture, bends the version document or the folder where needed, and
 * runs the command to its end. It then reads the program files, the request log and the systemctl
 * log to show what was touched and what was left alone. In a result, an empty code means the
 * command failed and the text is in `err`; code 1 means a failed step was already told in `out`.
 */
#include "runner/update/update_command.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "runner/state/dirs.hpp"
#include "runner/update/update_command_run_testing.hpp"
#include "runner/update/install.hpp"
#include "runner/update/plan.hpp"
#include "runner/update/release_rig_testing.hpp"
#include "testing/async.hpp"
#include "testing/fake_release.hpp"
#include "testing/hermetic.hpp"

namespace lk::update {
namespace {

using testing::Ran;

namespace fs = std::filesystem;
using lk::testing::FakeRelease;
using lk::testing::FakeService;
using lk::testing::read_file;
using lk::testing::Reply;
using lk::testing::write_file;
using testing::install_program;
using testing::window_line;
using testing::window_script;
using namespace std::chrono_literals;

const std::string kRunnerKey = runner_asset_key();
const std::string kWindowKey = window_asset_key();
const std::string kWindowKey2 = window_asset_key_second();
// A std::string so that expectations can join it with `+`; unlike kWindowUpdated it carries no
// line feed, so each use adds one.
const std::string kSignIn(kSignInSentence);
const std::string kWindowUpdated = "Updated the window app 0.3.12 -> 0.3.13. An open window restarts by itself.\n";

// The update command run in-process on a runner of 0.3.12 in the rig's folder.
struct CommandFixture : testing::ReleaseRig {
  // Handed to the command by pointer, so it has to outlive the run; `run` blocks until the command
  // has ended, which keeps that true.
  ProcessProbe probe{5s};
  // Kept as text so that a test can compare the program file, or its ".previous" copy, byte for
  // byte after the run.
  std::string old_program = FakeRelease::program_script("0.3.12");

  CommandFixture() { install_program(program, old_program); }
  void refuse_folder() {  // a write-test file of this process left behind: the location check refuses
    // The location check meets a name that already exists and gets error 17, the text `refusal`
    // expects. Taking away write permission would not do the same for a test run as root.
    write_file(dir / (".larkspire-write-test-" + std::to_string(::getpid())), "");
  }
  std::string refusal() const {
    return "Updates are managed by your system. (" + dir.string() + " is not writable: File exists (os error 17))";
  }

  // Fills in what the tests leave as `{}`: an empty program becomes the fixture's own, and the key
  // is replaced whatever was given. `own_version` stays empty, so the command uses the build's
  // version, which the expected lines spell as 0.3.12.
  Ran run(UpdateCommandInput in) {
    if (in.program.empty()) in.program = program;
    in.release_key = FakeRelease::public_key();
    UpdateSeams seams;
    seams.probe = &probe;
    return testing::run_update_command_to_end(std::move(in), seams);
  }
  // The "Updating" and "Installed" lines of a 0.3.12 -> 0.3.13 update.
  std::string installed_lines() const {
    return "Updating 0.3.12 -> 0.3.13...\nInstalled 0.3.13. The old version is kept as " + dir.string() +
           "/larkspire.previous (`larkspire update --rollback` goes back).\n";
  }
  Ran update(bool check = false) { return run({svc.url(), {}, {}, false, check}); }
  // Counts requests for program files only: the checksum list and its signature also lie under
  // /releases/ but are left out. Zero therefore means no program was downloaded, not that the
  // release was never looked at.
  std::size_t file_requests() {
    std::size_t n = 0;
    for (const auto& r : svc.requests())
      if (r.path.starts_with("/releases/") && !r.path.ends_with("SHA256SUMS") && !r.path.ends_with(".sig")) ++n;
    return n;
  }
};

TEST(UpdateCommand, NoServer) {
  // Looking only needs the server as much as installing does, so both modes must fail alike and
  // print nothing before the failure.
  for (bool check : {false, true}) {
    CommandFixture f;
    Ran r = f.run({"", {}, {}, false, check});
    EXPECT_EQ(r.code, std::nullopt);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: This computer is not connected to a Larkspire server yet, so there is nowhere to check. "
                     "Pair it first.\n");
  }
}

TEST(UpdateCommand, VersionDocumentFailures) {
  {
    CommandFixture f;  // nothing published: the document answers 404
    Ran r = f.update();
    EXPECT_EQ(r.err, "error: This server does not publish runner updates.\n");
    EXPECT_EQ(r.out, "");
  }
  {
    CommandFixture f;
    std::string closed;
    {
      // The service ends with this inner block, so the address kept in `closed` is well formed but
      // has no listener any more, which gives a network error instead of an HTTP answer.
      FakeService gone;
      closed = gone.url();
    }
    Ran r = f.run({closed, {}, {}, false, false});
    EXPECT_TRUE(r.err.starts_with("error: Could not reach the server to look for updates: network error: ")) << r.err;
    EXPECT_EQ(r.code, std::nullopt);
  }
  {
    CommandFixture f;
    // The object lacks its closing brace, so parsing fails after a good HTTP answer. Only a 404
    // has its own sentence; this failure shares the "Could not reach" one.
    f.svc.route("GET", "/api/v1/meta", [](const lk::testing::LoggedRequest&) { return Reply::json("{\"api_version\": \"one\""); });
    Ran r = f.update();
    EXPECT_TRUE(r.err.starts_with("error: Could not reach the server to look for updates: ")) << r.err << r.out;
  }
  {
    CommandFixture f;
    Ran r = f.run({"ftp://example.com", {}, {}, false, false});
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(r.code, std::nullopt);
  }
}

TEST(UpdateCommand, UpToDateAndTooOld) {
  {
    CommandFixture f;
    f.publish("0.3.13");
    // The release files exist, but the plan goes by the document: without `latest_runner` there is
    // nothing newer to offer, even though 0.3.13 was published.
    f.edit_meta([](nlohmann::json& m) { m.erase("latest_runner"); });
    Ran r = f.update();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Larkspire runner 0.3.12 is up to date.\n");
  }
  {
    CommandFixture f;
    f.publish("0.3.13");
    // The minimum 0.4.0 is above 0.3.12, so the too-old line comes first. It is only a notice: the
    // plan still finds nothing to install and the code stays 0.
    f.edit_meta([](nlohmann::json& m) {
      m.erase("latest_runner");
      m["min_runner_version"] = "0.4.0";
    });
    Ran r = f.update();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "This runner (0.3.12) is too old for the server (minimum 0.4.0). Update required.\n"
              "Larkspire runner 0.3.12 is up to date.\n");
  }
}

TEST(UpdateCommand, CheckOnly) {
  const std::string available = "Update available: 0.3.12 -> 0.3.13. Run `larkspire update` to install it.\n";
  {
    CommandFixture f;  // newer runner, folder refused: the runner's location is not checked in look-only mode
    f.publish("0.3.13");
    f.refuse_folder();
    Ran r = f.update(true);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, available);
    // `file_requests` leaves the checksum list out, so the next check counts it separately;
    // together they show that looking only fetches nothing from the release.
    EXPECT_EQ(f.file_requests(), 0u);
    EXPECT_EQ(f.svc.count("GET", f.release.file_path("SHA256SUMS")), 0u);
  }
  {
    CommandFixture f;  // runner current, window program swappable: the own version on both sides
    f.publish("0.3.12");
    // The window program's 0.3.11 against the published 0.3.12 is what makes an update available,
    // though the printed line does not mention 0.3.11.
    install_program(f.window, window_script(window_line("0.3.11")));
    Ran r = f.update(true);
    EXPECT_EQ(r.out, "Update available: 0.3.12 -> 0.3.12. Run `larkspire update` to install it.\n");
  }
  const std::string parts =
      "The newest window app needs a few new system parts. Open {}/setup in a web browser for this computer.\n";
  {
    CommandFixture f;  // runner current, window needs parts, address with trailing slashes
    f.publish("0.3.12");
    install_program(f.window, window_script(window_line("0.3.11")));
    // With this value in the document the old window program cannot simply be swapped, so the
    // parts line takes the place of "Update available".
    f.edit_meta([](nlohmann::json& m) { m["latest_runner"]["gui_deps"] = 2; });
    // The trailing slashes must be cut before "/setup" is added; otherwise the printed address
    // would end in "///setup".
    Ran r = f.run({f.svc.url() + "//", {}, {}, false, true});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "The newest window app needs a few new system parts. Open " + f.svc.url() +
                         "/setup in a web browser for this computer.\n");
  }
  {
    CommandFixture f;  // newer runner and a window needing parts: both lines, in that order
    f.publish("0.3.13");
    f.edit_meta([](nlohmann::json& m) { m["latest_runner"]["gui_deps"] = 2; });
    Ran r = f.update(true);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, available + "The newest window app needs a few new system parts. Open " + f.svc.url() +
                         "/setup in a web browser for this computer.\n");
    EXPECT_EQ(read_file(f.program), f.old_program);
  }
}

TEST(UpdateCommand, WindowProgramOnly) {
  // A window program that prints no version is replaced too. Its old version is then empty text,
  // so the line reads "window app", two spaces, "-> 0.3.12".
  for (bool reports_version : {true, false}) {
    CommandFixture f;
    f.publish("0.3.12", {kWindowKey, kWindowKey2});
    install_program(f.window, reports_version ? window_script(window_line("0.3.11")) : window_script(""));
    Ran r = f.update();
    EXPECT_EQ(r.code, 0);
    const std::string from = reports_version ? "0.3.11" : "";
    EXPECT_EQ(r.out, "Updating 0.3.12 -> 0.3.12...\nUpdated the window app " + from +
                         " -> 0.3.12. An open window restarts by itself.\n");
    // Both window keys have a file in the release; the order of the keys decides, and the second
    // file must not be fetched as well.
    EXPECT_EQ(f.svc.count("GET", f.release.file_path("larkspire-runner0")), 1u);  // the first key's file
    EXPECT_EQ(f.svc.count("GET", f.release.file_path("larkspire-runner1")), 0u);
    EXPECT_EQ(read_file(f.window), window_script(window_line("0.3.12")));
    EXPECT_EQ(read_file(f.program), f.old_program);
    // The runner was not replaced, so there is nothing to restart: systemctl is not even asked,
    // and no sign-in line is printed.
    EXPECT_TRUE(f.systemctl.log().empty());
  }
}

TEST(UpdateCommand, RunnerStepRefusedOrWithoutRelease) {
  {
    CommandFixture f;  // the location refused: the window program is left alone even when out of date
    f.publish("0.3.13");
    install_program(f.window, window_script(window_line("0.3.11")));
    f.refuse_folder();
    Ran r = f.update();
    // A refused location is told as a normal line with code 1, whereas the missing release in the
    // next block is a failure printed after "error: ".
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Updating 0.3.12 -> 0.3.13...\n" + f.refusal() + "\n");
    EXPECT_EQ(f.file_requests(), 0u);
    EXPECT_EQ(read_file(f.window), window_script(window_line("0.3.11")));
  }
  {
    CommandFixture f;
    // The release lacks this computer's runner key. That is noticed only after the "Updating" line
    // is out, but before any program file is requested.
    f.publish("0.3.13", {kWindowKey}, false);
    Ran r = f.update();
    EXPECT_EQ(r.code, std::nullopt);
    EXPECT_EQ(r.out, "Updating 0.3.12 -> 0.3.13...\n");
    EXPECT_EQ(r.err, "error: The server has no release for this computer (" + kRunnerKey + ").\n");
    EXPECT_EQ(f.file_requests(), 0u);
  }
}

TEST(UpdateCommand, BothProgramsWithoutAnActiveUnit) {
  CommandFixture f;
  f.publish("0.3.13");
  Ran r = f.update();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, f.installed_lines() + kWindowUpdated + kSignIn + "\n");
  EXPECT_EQ(read_file(f.program), FakeRelease::program_script("0.3.13"));
  EXPECT_EQ(read_file(previous_path(f.program)), f.old_program);
  EXPECT_EQ(read_file(f.window), window_script(window_line("0.3.13")));
  // The unit is asked about once and answers that it is not active, so no restart follows and the
  // sign-in sentence is printed in its place.
  EXPECT_EQ(f.systemctl.log(), std::vector<std::string>{"--user is-active --quiet larkspire"});
}

TEST(UpdateCommand, RunnerReplacedWindowFails) {
  CommandFixture f;
  // Without window keys the window step fails after the runner was replaced. The code becomes 1,
  // yet the restart step still runs, as the sign-in sentence at the end shows.
  f.publish("0.3.13", {});
  Ran r = f.update();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, f.installed_lines() + "The server has no window app for this computer. The old one was kept.\n" +
                       kSignIn + "\n");
  EXPECT_EQ(read_file(f.window), window_script(window_line("0.3.12")));
}

TEST(UpdateCommand, RestartsAnActiveUnit) {
  // `status` is the exit status of the fake `systemctl restart`: 0 gives the "Restarted" line and
  // code 0, 1 turns the whole command into a failure although both programs are already replaced.
  for (int status : {0, 1}) {
    CommandFixture f;
    f.publish("0.3.13");
    f.systemctl.set_active(true);
    f.systemctl.set_restart(status);
    Ran r = f.update();
    const std::string want = f.installed_lines() + kWindowUpdated;
    if (status == 0) {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.out, want + "Restarted the runner.\n");
    } else {
      EXPECT_EQ(r.out, want);
      EXPECT_EQ(r.err, "error: restarting the runner: systemctl exited with status 1\n");
      EXPECT_EQ(read_file(f.program), FakeRelease::program_script("0.3.13"));  // the new runner stays
    }
    EXPECT_EQ(f.systemctl.log(),
              (std::vector<std::string>{"--user is-active --quiet larkspire", "--user restart larkspire"}));
  }
}

TEST(UpdateCommand, Rollback) {
  {
    CommandFixture f;
    Ran r = f.run({"", {}, {}, true, true});  // no server needed; --check not looked at
    EXPECT_EQ(r.code, std::nullopt);
    EXPECT_EQ(r.err, "error: There is no previous version to go back to (" + f.dir.string() +
                         "/larkspire.previous does not exist).\n");
  }
  // The bracketed version is what the file put back prints when run. The second script prints
  // nothing, so the brackets are dropped and the rollback still succeeds.
  const struct {
    std::string previous;
    std::string line;
  } cases[] = {
      {FakeRelease::program_script("0.3.11"), "Went back to the previous version (larkspire 0.3.11).\n"},
      {"#!/bin/sh\n", "Went back to the previous version.\n"},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    install_program(previous_path(f.program), c.previous);
    Ran r = f.run({"", {}, {}, true, false});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.line + kSignIn + "\n");
    EXPECT_EQ(read_file(f.program), c.previous);
    // Going back uses only local files, so not even the version document may be requested.
    EXPECT_TRUE(f.svc.requests().empty());
  }
}

TEST(UpdateCommand, FailedWriteEndsTheCommand) {
  CommandFixture f;
  f.publish("0.3.13");
  int lines = 0;
  // The first line is "Updating", the second "Installed". Failing on the second means the new
  // runner is already in place when the write error ends the command.
  LineWriter out = [&lines](std::string_view) -> Result<> {
    if (++lines == 2) return fail_os(EBADF);
    return {};
  };
  UpdateSeams seams;
  seams.probe = &f.probe;
  // Called directly because the fixture's `run` uses a writer that cannot fail.
  auto r = lk::testing::run_async(
      run_update_command({f.svc.url(), f.program, FakeRelease::public_key(), false, false}, out, seams), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Bad file descriptor (os error 9)");
  EXPECT_EQ(read_file(f.program), FakeRelease::program_script("0.3.13"));  // what was done stays done
}

TEST(UpdateServerAddress, RunnerSettingsWinOverThePairing) {
  const state::RunnerDirs dirs{lk::testing::make_temp_dir("cfg"), lk::testing::make_temp_dir("data")};
  // Neither settings file exists yet; that is an empty address, not a failure.
  EXPECT_EQ(update_server_address(dirs), "");
  write_file(dirs.config / "device.toml",
             "server = \"https://paired.example\"\ndevice_name = \"d\"\ndevice_id = \"x\"\nband_id = \"b\"\n"
             "band_name = \"B\"\npaired = true\nband_confirmed = true\n");
  EXPECT_EQ(update_server_address(dirs), "https://paired.example");
  write_file(dirs.config / "runner.toml", "server = \"https://own.example\"\n");
  EXPECT_EQ(update_server_address(dirs), "https://own.example");
  // An unclosed array cannot be parsed. The failure must be reported, not hidden by falling back
  // to the paired address that device.toml still holds.
  write_file(dirs.config / "runner.toml", "server = [\n");
  auto broken = update_server_address(dirs);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("parsing " + (dirs.config / "runner.toml").string()))
      << broken.error().to_string();
}

TEST(StreamLines, WritesFlushedLinesAndReportsFailures) {
  const fs::path path = lk::testing::make_temp_dir("out") / "out.txt";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  LineWriter out = stream_lines(file);
  ASSERT_TRUE(out("one"));
  // The stream is still open here, so the text can only be in the file because the writer flushed
  // it.
  EXPECT_EQ(read_file(path), "one\n");  // flushed at once
  std::fclose(file);

  // Opening succeeds, but writing to a read-only stream fails with error 9, which the writer must
  // pass on.
  std::FILE* closed = std::fopen("/dev/null", "r");  // not open for writing
  auto r = stream_lines(closed)("two");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Bad file descriptor (os error 9)");
  std::fclose(closed);
}

}  // namespace
}  // namespace lk::update
