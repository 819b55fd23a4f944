// Whole `larkspire update` runs: the program built with the fake release's test key, copied
// into a folder of its own beside a stand-in window program, against the fake release, with a
// stand-in `systemctl` on PATH. Exact standard output, standard error and exit code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/proc/proc.hpp"
#include "runner/update/plan.hpp"
#include "runner/update/release_rig_testing.hpp"
#include "runner/update/restart.hpp"
#include "testing/fake_release.hpp"
#include "testing/hermetic.hpp"

namespace lk::cli {
namespace {

namespace fs = std::filesystem;
using lk::testing::FakeRelease;
using lk::testing::FakeService;
using lk::testing::read_file;
using lk::testing::write_file;
using update::testing::install_program;
using update::testing::window_line;
using update::testing::window_script;

// All three keys come from the update code's own functions, so the published releases and the "no
// release for this computer" text use the names the program looks for on the machine running the
// tests.
const std::string kRunnerKey = update::runner_asset_key();
const std::string kWindowKey = update::window_asset_key();
const std::string kWindowKey2 = update::window_asset_key_second();

// A run that cannot be started or ends without an exit code keeps or gets -1, which no expected
// result here uses, so it cannot compare equal by accident.
struct Ran {
  std::string out;
  std::string err;
  int code = -1;
  friend bool operator==(const Ran&, const Ran&) = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it when two `Ran` values differ; the
// multi-line outputs then appear as text.
void PrintTo(const Ran& r, std::ostream* os) { *os << "out:\n" << r.out << "err:\n" << r.err << "code: " << r.code; }

// The program built with the test key, in the rig's folder.
struct Fixture : update::testing::ReleaseRig {
  fs::path config = lk::testing::sandbox().config_home / "larkspire";

  // The server address is written here, before a case's own setup runs, so a setup that calls
  // `set_server` again has the last word.
  Fixture() {
    fs::copy_file(LK_LARKSPIRE_TEST_KEY, program);
    fs::permissions(program, fs::perms(0755));
    set_server(svc.url());
  }
  // An empty address leaves an empty `runner.toml`, not a missing one. The program then falls back
  // to the address in `device.toml`, or reports that it is not connected when there is none.
  void set_server(const std::string& server) {
    write_file(config / "runner.toml", server.empty() ? "" : "server = \"" + server + "\"\n");
  }
  // Lets the user "nobody" read the settings; the program's folder stays writable by root only.
  void open_settings_to_others() {
    // Climbs from the file up to and including the sandbox root, since another user needs execute
    // permission on each folder along the way. The settings must lie below that root, or the loop
    // would never meet its end.
    for (fs::path p = config / "runner.toml"; p != lk::testing::sandbox().root.parent_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }

  // The two flags are alternatives: with both set, `unprivileged` wins and standard output stays
  // open.
  Ran run(std::vector<std::string> args, bool unprivileged = false, bool close_stdout = false) {
    proc::Command c;
    if (unprivileged) {
      const std::string id = std::to_string(lk::testing::unprivileged_uid());
      c.program = "setpriv";
      // The program's path is last, so the arguments appended below go to it and not to `setpriv`.
      // Clearing the groups keeps the caller's supplementary groups from granting access that the
      // test expects to be refused.
      c.args = {"--reuid=" + id, "--regid=" + std::to_string(lk::testing::unprivileged_gid()), "--clear-groups",
                program.string()};
    } else if (close_stdout) {
      c.program = "/bin/sh";
      // After the script text, `sh -c` takes the first argument as `$0` and the rest as `$@`, so
      // the program runs with its own arguments and descriptor 1 closed. `exec` replaces the
      // shell, so the exit code is the program's.
      c.args = {"-c", "exec \"$0\" \"$@\" >&-", program.string()};
    } else {
      c.program = program.string();
    }
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.out = proc::Stdio::pipe;
    c.err = proc::Stdio::pipe;
    auto r = proc::run(c, std::chrono::seconds(60));
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return {};
    return {r->out, r->err, r->status.code.value_or(-1)};
  }
  // `{dir}` and `{server}` filled in.
  std::string fill(std::string text) const {
    // Replaces every occurrence, searching from the start each time, so a value must not contain
    // its own key. With the folder /tmp/a, `{dir}/larkspire.previous` becomes
    // `/tmp/a/larkspire.previous`.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{dir}", dir.string()}, {"{server}", svc.url()}})
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
  }
  std::size_t file_requests() const {
    std::size_t n = 0;
    for (const auto& r : svc.requests())
      if (r.path.starts_with("/releases/")) ++n;
    return n;
  }
};

const std::string kSignIn = std::string(update::kSignInSentence) + "\n";
const std::string kUpdating13 = "Updating 0.3.12 -> 0.3.13...\n";
// The folder differs for each fixture, so the placeholder stays until `fill` is called on the
// fixture that ran.
const std::string kInstalled13 =
    "Installed 0.3.13. The old version is kept as {dir}/larkspire.previous (`larkspire update --rollback` goes "
    "back).\n";
const std::string kWindow13 = "Updated the window app 0.3.12 -> 0.3.13. An open window restarts by itself.\n";
const std::string kAvailable13 = "Update available: 0.3.12 -> 0.3.13. Run `larkspire update` to install it.\n";
const std::string kParts =
    "The newest window app needs a few new system parts. Open {server}/setup in a web browser for this computer.\n";

TEST(UpdateProgram, Table) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
    bool unprivileged = false;
  };
  // The release document is still served but names no runner, unlike the 404 case, where nothing
  // was published.
  const auto no_release = [](Fixture& f) {
    f.publish("0.3.13");
    f.edit_meta([](nlohmann::json& m) { m.erase("latest_runner"); });
  };
  // Used after `publish`, so there is a `latest_runner` entry to change. The published window
  // program reports `gui_deps=1`, so asking for 2 brings the message about system parts.
  const auto needs_parts = [](Fixture& f) { f.edit_meta([](nlohmann::json& m) { m["latest_runner"]["gui_deps"] = 2; }); };
  const std::string not_connected =
      "error: This computer is not connected to a Larkspire server yet, so there is nowhere to check. Pair it first.\n";
  const Case cases[] = {
      {"no server", [](Fixture& f) { f.set_server(""); }, {"update"}, "", not_connected, 1},
      {"no server, check", [](Fixture& f) { f.set_server(""); }, {"update", "--check"}, "", not_connected, 1},
      {"document answers 404", [](Fixture&) {}, {"update"}, "", "error: This server does not publish runner updates.\n", 1},
      {"no latest runner", no_release, {"update"}, "Larkspire runner 0.3.12 is up to date.\n", "", 0},
      {"minimum 0.4.0, no release",
       [](Fixture& f) {
         // The minimum is above both 0.3.12 and the published version, yet nothing is on offer:
         // the warning goes to standard output and the exit code stays 0.
         f.publish("0.3.13");
         f.edit_meta([](nlohmann::json& m) {
           m.erase("latest_runner");
           m["min_runner_version"] = "0.4.0";
         });
       },
       {"update"},
       "This runner (0.3.12) is too old for the server (minimum 0.4.0). Update required.\n"
       "Larkspire runner 0.3.12 is up to date.\n",
       "",
       0},
      {"check, newer runner, folder not writable",
       [](Fixture& f) {
         f.publish("0.3.13");
         f.open_settings_to_others();
       },
       {"update", "--check"},
       kAvailable13,
       "",
       0,
       true},
      {"check, runner current, window needs parts, trailing slash",
       [&](Fixture& f) {
         // `fill` puts in the address without the slash, so the expected `{server}/setup` matches
         // only if the program does not print a double slash.
         f.set_server(f.svc.url() + "/");
         f.publish("0.3.12");
         install_program(f.window, window_script(window_line("0.3.11")));
         needs_parts(f);
       },
       {"update", "--check"},
       kParts,
       "",
       0},
      {"check, newer runner and window needing parts",
       [&](Fixture& f) {
         f.publish("0.3.13");
         needs_parts(f);
       },
       {"update", "--check"},
       kAvailable13 + kParts,
       "",
       0},
      {"runner current, window 0.3.11, both window keys",
       [](Fixture& f) {
         // Runner and release are both 0.3.12, so only the window program is behind. The
         // "Updating" line still appears, with the same version on both sides.
         f.publish("0.3.12", {kWindowKey, kWindowKey2});
         install_program(f.window, window_script(window_line("0.3.11")));
       },
       {"update"},
       "Updating 0.3.12 -> 0.3.12...\nUpdated the window app 0.3.11 -> 0.3.12. An open window restarts by itself.\n",
       "",
       0},
      {"the same, window printing no version",
       [](Fixture& f) {
         f.publish("0.3.12", {kWindowKey, kWindowKey2});
         // With no version to read, the text before the arrow is empty, which is why the expected
         // line has two spaces after "app".
         install_program(f.window, window_script(""));
       },
       {"update"},
       "Updating 0.3.12 -> 0.3.12...\nUpdated the window app  -> 0.3.12. An open window restarts by itself.\n",
       "",
       0},
      {"folder not writable",
       [](Fixture& f) {
         f.publish("0.3.13");
         // Without this the other user could not read the settings, and the run would not get as
         // far as testing whether the folder is writable.
         f.open_settings_to_others();
       },
       {"update"},
       kUpdating13 +
           "Updates are managed by your system. ({dir} is not writable: Permission denied (os error 13))\n",
       "",
       1,
       true},
      {"no runner download", [](Fixture& f) { f.publish("0.3.13", {kWindowKey}, false); }, {"update"}, kUpdating13,
       "error: The server has no release for this computer (" + kRunnerKey + ").\n", 1},
      {"both programs, no active unit", [](Fixture& f) { f.publish("0.3.13"); }, {"update"},
       kUpdating13 + kInstalled13 + kWindow13 + kSignIn, "", 0},
      {"runner replaced, no window download", [](Fixture& f) { f.publish("0.3.13", {}); }, {"update"},
       kUpdating13 + kInstalled13 + "The server has no window app for this computer. The old one was kept.\n" +
           kSignIn,
       "", 1},
      {"active unit, restart exits 0",
       [](Fixture& f) {
         f.publish("0.3.13");
         f.systemctl.set_active(true);
       },
       {"update"}, kUpdating13 + kInstalled13 + kWindow13 + "Restarted the runner.\n", "", 0},
      {"active unit, restart exits 1",
       [](Fixture& f) {
         f.publish("0.3.13");
         f.systemctl.set_active(true);
         // The restart comes after both programs are replaced, so the success lines remain on
         // standard output and only the restart's failure goes to standard error.
         f.systemctl.set_restart(1);
       },
       {"update"}, kUpdating13 + kInstalled13 + kWindow13,
       "error: restarting the runner: systemctl exited with status 1\n", 1},
      {"rollback without a previous version", [](Fixture&) {}, {"update", "--rollback"}, "",
       "error: There is no previous version to go back to ({dir}/larkspire.previous does not exist).\n", 1},
      {"rollback to a version",
       [](Fixture& f) { install_program(update::previous_path(f.program), FakeRelease::program_script("0.3.11")); },
       {"update", "--rollback"}, "Went back to the previous version (larkspire 0.3.11).\n" + kSignIn, "", 0},
      {"rollback to a program printing nothing",
       [](Fixture& f) { install_program(update::previous_path(f.program), "#!/bin/sh\n"); },
       {"update", "--rollback"}, "Went back to the previous version.\n" + kSignIn, "", 0},
      {"rollback without a server",
       [](Fixture& f) {
         // Going back uses only the kept file, so it has to work with no server address at all.
         f.set_server("");
         install_program(update::previous_path(f.program), "#!/bin/sh\n");
       },
       {"update", "--rollback"}, "Went back to the previous version.\n" + kSignIn, "", 0},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, because an update or rollback replaces the program file that
    // the next case starts from.
    Fixture f;
    c.setup(f);
    const Ran got = f.run(c.args, c.unprivileged);
    EXPECT_EQ(got, (Ran{f.fill(c.out), f.fill(c.err), c.code})) << c.name;
  }
}

TEST(UpdateProgram, CheckAsksForNoReleaseFile) {
  Fixture f;
  f.publish("0.3.13");
  EXPECT_EQ(f.run({"update", "--check"}).code, 0);
  EXPECT_EQ(f.file_requests(), 0u);
}

TEST(UpdateProgram, WindowOnlyUpdateUsesTheFirstKeyAndNoSystemctl) {
  Fixture f;
  f.publish("0.3.12", {kWindowKey, kWindowKey2});
  install_program(f.window, window_script(window_line("0.3.11")));
  EXPECT_EQ(f.run({"update"}).code, 0);
  // The file names end in the position of their key in the published list: 0 for `kWindowKey`, 1
  // for `kWindowKey2`. With both on offer, only the first is fetched, and once.
  EXPECT_EQ(f.svc.count("GET", f.release.file_path("larkspire-runner0")), 1u);
  EXPECT_EQ(f.svc.count("GET", f.release.file_path("larkspire-runner1")), 0u);
  // The runner itself was not replaced, so not even the `is-active` question may be asked.
  EXPECT_TRUE(f.systemctl.log().empty());
}

TEST(UpdateProgram, RestartIsLogged) {
  Fixture f;
  f.publish("0.3.13");
  f.systemctl.set_active(true);
  EXPECT_EQ(f.run({"update"}).code, 0);
  // Comparing the whole log also fixes the order, the question before the restart, and rules out
  // further calls.
  EXPECT_EQ(f.systemctl.log(),
            (std::vector<std::string>{"--user is-active --quiet larkspire", "--user restart larkspire"}));
}

TEST(UpdateProgram, RunnerSettingsWinOverThePairing) {
  Fixture f;
  f.publish("0.3.13");
  FakeService other;
  FakeRelease other_release{other};
  // A different version from the first server's, so the printed number tells which server was
  // asked.
  other_release.publish("0.3.14", {});
  write_file(f.config / "device.toml", "server = \"" + other.url() +
                                           "\"\ndevice_name = \"d\"\ndevice_id = \"x\"\nband_id = \"b\"\n"
                                           "band_name = \"B\"\npaired = true\nband_confirmed = true\n");
  EXPECT_EQ(f.run({"update", "--check"}), (Ran{kAvailable13, "", 0}));
  EXPECT_EQ(other.requests().size(), 0u);
  f.set_server("");  // now the pairing's address
  EXPECT_EQ(f.run({"update", "--check"}),
            (Ran{"Update available: 0.3.12 -> 0.3.14. Run `larkspire update` to install it.\n", "", 0}));
}

TEST(UpdateProgram, BrokenSettingsAndClosedOutput) {
  Fixture f;
  f.publish("0.3.13");
  write_file(f.config / "runner.toml", "server = [\n");
  const Ran broken = f.run({"update"});
  // Only the start is compared, as the parser's own message follows the path.
  EXPECT_TRUE(broken.err.starts_with("error: parsing " + (f.config / "runner.toml").string())) << broken.err;
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.out, "");

  // Puts valid settings back; otherwise the next run would stop at the parse error before writing
  // any output.
  f.set_server(f.svc.url());
  const Ran closed = f.run({"update", "--check"}, false, true);
  // The failed write has to surface as an error and exit code 1, not pass as a successful check
  // with nothing printed.
  EXPECT_EQ(closed.err, "error: Bad file descriptor (os error 9)\n");
  EXPECT_EQ(closed.code, 1);
}

TEST(UpdateProgram, UpdatesItselfEndToEnd) {
  Fixture f;
  // Read before the update, because afterwards this path holds the new program.
  const std::string old_binary = read_file(f.program);
  f.publish("0.3.13");
  EXPECT_EQ(f.run({"update"}), (Ran{f.fill(kUpdating13 + kInstalled13 + kWindow13 + kSignIn), "", 0}));

  // Gives "failed" when the program cannot be run or exits with an error, so the comparisons below
  // show a mismatch.
  auto version = [](const fs::path& program) {
    proc::Command c;
    c.program = program.string();
    c.args = {"--version"};
    c.out = proc::Stdio::pipe;
    auto r = proc::run(c, std::chrono::seconds(30));
    return r && r->status.success() ? r->out : std::string("failed");
  };
  EXPECT_EQ(version(f.program), "larkspire 0.3.13\n");
  EXPECT_EQ(read_file(update::previous_path(f.program)), old_binary);
  // The kept file is the real program, which prints a second line; the published one prints only
  // its version.
  EXPECT_EQ(version(update::previous_path(f.program)), "larkspire 0.3.12\npipe snapshot version 1\n");
  EXPECT_EQ(version(f.window), "larkspire-runner 0.3.13 gui_deps=1\n");
}

}  // namespace
}  // namespace lk::cli
