/*
 * Runs `install_take_key` with the real `xfce_shortcuts` against a shell script that stands in for
 * "xfconf-query" and logs its calls. A test picks the desktop through XDG_CURRENT_DESKTOP and the
 * script's behaviour through its own variables, then compares three things: the answered record,
 * the take-key file and the logged calls. The environment belongs to the whole process, so these
 * tests must not run side by side in one process, and the `EnvVar` objects undo their changes as
 * their scopes end.
 */
#include "runner/setup/take_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/hermetic.hpp"

namespace lk::setup {
namespace {
namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::read_file;
using lk::testing::write_file;
using namespace std::chrono_literals;

// Sets an environment variable for one scope (unset when `value` is none).
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value must be read and copied before the variable is changed, because the text
    // `getenv` points to may not survive `setenv`.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    // A variable that was not set before is removed again, not left as an empty string, which the
    // code under test could tell apart from unset.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A stub "xfconf-query" alone on PATH: logs each call's arguments as "[a][b]..." lines,
// sleeps XFCONF_STUB_SLEEP seconds when set, exits with XFCONF_STUB_EXIT (default 0).
struct StubTool {
  // Member order matters: `bin` and `log` must exist before `path` and `log_var` below put them
  // into the environment.
  fs::path bin = make_temp_dir("bin");
  fs::path log = make_temp_dir("log") / "calls";
  // PATH holds this one folder, so a real "xfconf-query" on the machine cannot be reached. That is
  // also why the script names /bin/sh and /bin/sleep in full.
  EnvVar path{"PATH", bin.string()};
  EnvVar log_var{"XFCONF_STUB_LOG", log.string()};
  explicit StubTool(bool installed = true) {
    // PATH is already replaced at this point, so `StubTool(false)` gives a machine without the
    // tool.
    if (!installed) return;
    // The call is logged before the sleep, so a run that is killed for taking too long still
    // leaves its line in the log.
    write_file(bin / "xfconf-query",
               "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> \"$XFCONF_STUB_LOG\"; done\n"
               "echo >> \"$XFCONF_STUB_LOG\"\n"
               "[ -n \"$XFCONF_STUB_SLEEP\" ] && /bin/sleep \"$XFCONF_STUB_SLEEP\"\n"
               "exit ${XFCONF_STUB_EXIT:-0}\n");
    // The script needs the execute permission to be started by name.
    fs::permissions(bin / "xfconf-query", fs::perms::owner_all);
  }
  // The log file first appears with the first call, so a missing file reads as no calls.
  std::string calls() const { return fs::exists(log) ? read_file(log) : ""; }
};

// The question `desktop_is_xfce` puts to the tool once the variable names Xfce. An install that
// gets this far logs this line before any reset or set.
const std::string kList = "[-c][xfce4-keyboard-shortcuts][-l][-p][/commands]\n";

TEST(TakeKey, KeysOutsideTheListChangeNothing) {
  StubTool tool;
  EnvVar desktop("XDG_CURRENT_DESKTOP", "XFCE");
  const fs::path home = make_temp_dir("home");
  // Near misses: wrong case, one past F12, a key not in the list, "PageDown" with a space, and no
  // name at all. The desktop is a working Xfce, so only the name check can stop them.
  for (const auto* key : {"f5", "F13", "Space", "Page Down", ""}) {
    EXPECT_EQ(install_take_key(home, key, xfce_shortcuts()), std::nullopt) << key;
  }
  EXPECT_FALSE(fs::exists(take_key_file(home)));
  EXPECT_EQ(tool.calls(), "");
}

TEST(TakeKey, OnXfceANewKeyReplacesTheOldShortcut) {
  StubTool tool;
  EnvVar desktop("XDG_CURRENT_DESKTOP", "XFCE");
  const fs::path home = make_temp_dir("home");
  EXPECT_EQ(install_take_key(home, "F9", xfce_shortcuts()), (status::TakeKey{"F9", "xfce"}));
  // The same key again: the same record, no tool run.
  const std::string after_first = tool.calls();
  EXPECT_EQ(install_take_key(home, "F9", xfce_shortcuts()), (status::TakeKey{"F9", "xfce"}));
  EXPECT_EQ(tool.calls(), after_first);
  // Clears the log so that the next comparison sees the calls of the second key alone.
  fs::remove(tool.log);
  EXPECT_EQ(install_take_key(home, "PageDown", xfce_shortcuts()), (status::TakeKey{"PageDown", "xfce"}));
  // The order is part of the check: ask the desktop, remove F9, then set the new key. The shortcut
  // path uses the keysym "Page_Down", while the file keeps the name "PageDown".
  EXPECT_EQ(tool.calls(), kList + "[-c][xfce4-keyboard-shortcuts][-p][/commands/custom/F9][-r]\n"
                                  "[-c][xfce4-keyboard-shortcuts][-p][/commands/custom/Page_Down][-n][-t][string][-s][larkspire take]\n");
  EXPECT_EQ(read_file(take_key_file(home)), "PageDown\nxfce\n");
  EXPECT_EQ(fs::status(take_key_file(home).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(TakeKey, TheSavedFileIsReadTrimmedAndOnlyAnAllowedNameCounts) {
  StubTool tool;
  EnvVar desktop("XDG_CURRENT_DESKTOP", "xfce");
  const fs::path home = make_temp_dir("home");
  // The spaces do double duty: the key and outcome must still be recognised, and the unchanged
  // bytes below prove that the file was not rewritten.
  write_file(take_key_file(home), " F9 \n xfce \n");
  EXPECT_EQ(install_take_key(home, "F9", xfce_shortcuts()), (status::TakeKey{"F9", "xfce"}));
  EXPECT_EQ(read_file(take_key_file(home)), " F9 \n xfce \n");
  EXPECT_EQ(tool.calls(), "");
  // "banana" is not an allowed name, so it does not count as a previous key and the expected calls
  // hold no reset.
  write_file(take_key_file(home), "banana");
  EXPECT_EQ(install_take_key(home, "F8", xfce_shortcuts()), (status::TakeKey{"F8", "xfce"}));
  EXPECT_EQ(tool.calls(), kList + "[-c][xfce4-keyboard-shortcuts][-p][/commands/custom/F8][-n][-t][string][-s][larkspire take]\n");
}

// After a restart the server sends the key saved before: the outcome the install gave is
// answered again, without writing the file or running the desktop's tool, whatever the
// desktop says now. An Xfce whose tool failed made no shortcut, and a restart must not claim
// one.
TEST(TakeKey, TheKeyAlreadySavedGivesTheOutcomeItsInstallGave) {
  struct Case {
    std::optional<std::string> desktop;
    std::optional<std::string> exit_code;
    std::optional<std::string> desktop_after_restart;
    std::string how;
  };
  // With exit code 1 the script fails its first call, the listing, so the outcome is "file" even
  // on Xfce. The GNOME row restarts under XFCE and must still say "file", since the stored outcome
  // is answered. "ubuntu:xfce" shows that the name may be one part of a longer value.
  const Case cases[] = {
      {"XFCE", std::nullopt, "XFCE", "xfce"},
      {"XFCE", "1", "XFCE", "file"},
      {"GNOME", std::nullopt, "XFCE", "file"},
      {"ubuntu:xfce", std::nullopt, std::nullopt, "xfce"},
      {std::nullopt, std::nullopt, std::nullopt, "file"},
  };
  for (const auto& c : cases) {
    const std::string name = c.desktop.value_or("(unset)") + " exit " + c.exit_code.value_or("0");
    StubTool tool;
    const fs::path home = make_temp_dir("home");
    {
      // The inner scope ends before the restart below, so the second install sees neither this
      // desktop value nor this exit code.
      EnvVar desktop("XDG_CURRENT_DESKTOP", c.desktop);
      EnvVar exit_code("XFCONF_STUB_EXIT", c.exit_code);
      EXPECT_EQ(install_take_key(home, "PageDown", xfce_shortcuts()), (status::TakeKey{"PageDown", c.how})) << name;
    }
    EXPECT_EQ(read_file(take_key_file(home)), "PageDown\n" + c.how + "\n") << name;
    // The time of the last write, together with the call log, shows whether the second install did
    // any work.
    const auto written = fs::last_write_time(take_key_file(home));
    const std::string calls = tool.calls();
    EnvVar desktop("XDG_CURRENT_DESKTOP", c.desktop_after_restart);
    EXPECT_EQ(install_take_key(home, "PageDown", xfce_shortcuts()), (status::TakeKey{"PageDown", c.how})) << name;
    EXPECT_EQ(tool.calls(), calls) << name;
    EXPECT_EQ(fs::last_write_time(take_key_file(home)), written) << name;
  }
}

// A file saved before the outcome was kept names the key alone: it is installed once more,
// without removing a shortcut of its own key, and the outcome is kept from then on.
TEST(TakeKey, AKeySavedWithoutItsOutcomeIsInstalledOnceMore) {
  struct Case {
    std::optional<std::string> desktop;
    std::string how;
    std::string calls;
  };
  const Case cases[] = {
      {"XFCE", "xfce",
       kList + "[-c][xfce4-keyboard-shortcuts][-p][/commands/custom/Page_Down][-n][-t][string][-s][larkspire take]\n"},
      {"GNOME", "file", ""},
  };
  for (const auto& c : cases) {
    StubTool tool;
    EnvVar desktop("XDG_CURRENT_DESKTOP", c.desktop);
    const fs::path home = make_temp_dir("home");
    // A key line without an outcome line. The saved key equals the new one, so there is no
    // previous key and the expected calls contain no reset.
    write_file(take_key_file(home), "PageDown\n");
    EXPECT_EQ(install_take_key(home, "PageDown", xfce_shortcuts()), (status::TakeKey{"PageDown", c.how})) << c.how;
    EXPECT_EQ(tool.calls(), c.calls) << c.how;
    EXPECT_EQ(read_file(take_key_file(home)), "PageDown\n" + c.how + "\n");
    // The first install stored an outcome, so this one answers from the file and the log does not
    // grow.
    EXPECT_EQ(install_take_key(home, "PageDown", xfce_shortcuts()), (status::TakeKey{"PageDown", c.how})) << c.how;
    EXPECT_EQ(tool.calls(), c.calls) << c.how;
  }
}

// Every way the Xfce side can be missing or fail still keeps the key in the file.
TEST(TakeKey, WithoutAWorkingXfceTheKeyIsKeptInTheFileOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> desktop;
    bool installed;
    std::optional<std::string> exit_code;
    std::optional<std::string> sleep;
    bool tool_runs;
  };
  // `tool_runs` is false for "no tool" because nothing is there to write a log. Where the tool
  // fails or hangs, only the listing is logged: without a good answer to it, no shortcut is tried.
  const Case cases[] = {
      {"GNOME", "GNOME", true, std::nullopt, std::nullopt, false},
      {"no desktop", std::nullopt, true, std::nullopt, std::nullopt, false},
      {"no tool", "XFCE", false, std::nullopt, std::nullopt, false},
      {"tool fails", "XFCE", true, "1", std::nullopt, true},
      {"tool hangs", "XFCE", true, std::nullopt, "30", true},
  };
  for (const auto& c : cases) {
    StubTool tool(c.installed);
    EnvVar desktop("XDG_CURRENT_DESKTOP", c.desktop);
    EnvVar exit_code("XFCONF_STUB_EXIT", c.exit_code);
    EnvVar sleep("XFCONF_STUB_SLEEP", c.sleep);
    const fs::path home = make_temp_dir("home");
    const auto start = std::chrono::steady_clock::now();
    // The limit of 200 ms is far below the script's 30 s sleep, so the hanging row ends by the
    // limit.
    EXPECT_EQ(install_take_key(home, "F9", xfce_shortcuts(200ms)), (status::TakeKey{"F9", "file"})) << c.name;
    // Ten seconds leaves room for a slow machine and still fails if the 30 s sleep is waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_EQ(read_file(take_key_file(home)), "F9\nfile\n") << c.name;
    EXPECT_EQ(tool.calls(), c.tool_runs ? kList : "") << c.name;
  }
}

TEST(TakeKey, AReadOnlyHomeGivesNone) {
  StubTool tool;
  EnvVar desktop("XDG_CURRENT_DESKTOP", "XFCE");
  const fs::path home = make_temp_dir("home");
  ::chmod(home.c_str(), 0755);
  EXPECT_EQ(lk::testing::run_unprivileged([&] {
              // The desktop looks like a working Xfce, yet the answer is "none" and the log stays
              // empty: a failed save returns before the desktop is asked, so no shortcut is made
              // for a key that was not kept.
              const auto r = install_take_key(home, "F9", xfce_shortcuts());
              return r == status::TakeKey{"F9", "none"} ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(fs::exists(take_key_file(home)));
  EXPECT_EQ(tool.calls(), "");
}

TEST(TakeKey, KeysymsOfTheFourRenamedKeys) {
  EXPECT_EQ(xfce_keysym("PageDown"), "Page_Down");
  EXPECT_EQ(xfce_keysym("PageUp"), "Page_Up");
  EXPECT_EQ(xfce_keysym("PrintScreen"), "Print");
  EXPECT_EQ(xfce_keysym("ScrollLock"), "Scroll_Lock");
  // F12 stands for the names that pass through unchanged.
  EXPECT_EQ(xfce_keysym("F12"), "F12");
}

}  // namespace
}  // namespace lk::setup
