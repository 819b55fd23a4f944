// `watch add`/`remove`, `unpair`, `autostart` and the refusals of `pair`, `confirm` and
// `rotate-key`, run as the built program in a fresh home: exact streams, exit codes and what they leave in the config folder.
#include <gtest/gtest.h>

#include "common/proc/proc.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/state/dirs.hpp"
#include "testing/hermetic.hpp"

namespace lk::cli {
namespace {

namespace fs = std::filesystem;

// Result of one program run; `code` stays -1 when the program could not be run.
struct LocalRan {
  std::string out;
  std::string err;
  int code = -1;
};

// Runs the built program to its end, allowing it 60 seconds, with the two output streams captured
// apart so that each can be compared exactly.
LocalRan run_local(std::vector<std::string> args) {
  proc::Command c;
  c.program = LK_LARKSPIRE;
  c.args = std::move(args);
  c.out = proc::Stdio::pipe;
  c.err = proc::Stdio::pipe;
  const auto r = proc::run(c, std::chrono::seconds(60));
  // An expectation rather than an assertion, since gtest's fatal assertions cannot be used in a
  // function that returns a value; the empty result returned next then fails the caller's checks
  // too.
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) return {};
  return {r->out, r->err, r->status.code.value_or(-1)};
}

// Giving a missing file its own text lets a before and after comparison notice a file being
// created, not just edited.
std::string text_or_missing(const fs::path& p) { return fs::exists(p) ? lk::testing::read_file(p) : "(missing)"; }

// The rows share one settings file and depend on their order: the first adds the folder, the
// second finds it there and the last removes it. The rows between them must leave the file as it
// was.
TEST(LocalCommands, Table) {
  const auto dirs = *state::dirs_for_name(state::kProgramName);
  const fs::path config = state::runner_config_path(dirs);
  const fs::path band = lk::testing::make_temp_dir("band");
  // The success lines print the canonical path, which differs from the typed one when the
  // temporary folder is reached through a symbolic link.
  const std::string canonical = fs::canonical(band).string();
  const std::string missing = (band / "gone").string();
  const fs::path token = band / "token";
  lk::testing::write_file(token, "tok-1\n");
  const std::string restart = "A runner that is already running picks this up when it restarts.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
    // True for the second row as well: it prints "already watching", yet `--no-stems` changes the
    // folder's entry.
    bool config_changes;
  };
  const Case cases[] = {
      {{"watch", "add", band.string()}, "now watching " + canonical + "\n" + restart, "", 0, true},
      {{"watch", "add", band.string(), "--no-stems"}, "already watching " + canonical + "\n", "", 0, true},
      {{"watch", "add", missing}, "", "error: The folder " + missing + " does not exist.\n", 1, false},
      {{"watch", "add", band.string(), "--kind", "wav"},
       "",
       "error: Folders of kind \"wav\" are not supported (only \"dawproject\").\n",
       1,
       false},
      {{"watch", "remove", missing}, missing + " was not being watched\n", "", 0, false},
      {{"autostart", "on", "--window"},
       "",
       "error: Starting at login this way is for Macs. On Linux use the systemd user service.\n",
       1,
       false},
      {{"pair", "--server", "http://127.0.0.1:1", "--token", "x", "--token-file", token.string(), "--consume-token-file"},
       "",
       "error: --token is not accepted: a token on the command line is visible to other users and ends up in your "
       "shell history. Save it to a file readable only by you and use `--token-file <path>` (or `--token-file -` to "
       "type or pipe it in)\n",
       1,
       false},
      {{"confirm", "--expect-band", "x"}, "", "error: not paired\n", 1, false},
      {{"rotate-key"}, "", "error: not paired\n", 1, false},
      {{"watch", "remove", band.string()}, "no longer watching " + canonical + "\n" + restart, "", 0, true},
  };
  for (const Case& c : cases) {
    const std::string before = text_or_missing(config);
    const LocalRan r = run_local(c.args);
    const std::string name = c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0];
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    EXPECT_EQ(r.code, c.code) << name;
    EXPECT_EQ(text_or_missing(config) != before, c.config_changes) << name;
    if (c.args.back() == "--no-stems") {
      const auto cfg = state::load_runner_config(config);
      ASSERT_TRUE(cfg);
      // One entry after two adds shows that the second did not store a duplicate.
      ASSERT_EQ(cfg->watch.size(), 1u);
      EXPECT_FALSE(cfg->watch[0].stems);
    }
  }
  // The `pair` row named this file with `--consume-token-file`; its unchanged text shows that the
  // refusal came before the file was consumed.
  EXPECT_EQ(lk::testing::read_file(token), "tok-1\n");
}

TEST(LocalCommands, UnpairDeletesTheStateThenTheKey) {
  const auto dirs = *state::dirs_for_name(state::kProgramName);
  const std::string done =
      "Unpaired locally; device key deleted. Ask a band member to revoke this device on the server.\n";
  ASSERT_TRUE(state::save_device_state({"https://s.example", "PC", "d1", "b1", "The Wrens", true, true, false},
                                       state::device_state_path(dirs)));
  // The content does not matter, as `unpair` deletes the key without reading it.
  lk::testing::write_file(state::device_key_path(dirs), "key");
  // The first pass deletes both files and the second finds neither. Both exit with 0, so repeating
  // `unpair` is no error.
  for (const std::string& expected : {done, std::string("Nothing to unpair.\n")}) {
    const LocalRan r = run_local({"unpair"});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(fs::exists(state::device_state_path(dirs)));
    EXPECT_FALSE(fs::exists(state::device_key_path(dirs)));
  }
  // Only the key left behind: it goes too.
  lk::testing::write_file(state::device_key_path(dirs), "key");
  EXPECT_EQ(run_local({"unpair"}).out, done);
  EXPECT_FALSE(fs::exists(state::device_key_path(dirs)));
}

TEST(LocalCommands, ConfirmFromAScriptLeavesTheStoredAnswer) {
  const auto dirs = *state::dirs_for_name(state::kProgramName);
  const fs::path device = state::device_state_path(dirs);
  ASSERT_TRUE(
      state::save_device_state({"https://s.example", "PC", "d1", "b1", "The Wrens", true, true, false}, device));
  // Kept whole, so that a change to any field by the refused command would show.
  const std::string before = lk::testing::read_file(device);
  const LocalRan r = run_local({"confirm"});  // standard input is not a terminal here
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: there is no terminal to ask on and no --expect-band was given; nothing was changed\n\n"
            "Run `larkspire confirm` in a terminal and answer the question, or name the band:\n"
            "  larkspire confirm --expect-band \"The Wrens\"\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(lk::testing::read_file(device), before);
  // Naming the band replaces the question, so this works without a terminal; "the wrens" matches
  // "The Wrens" because letter case is ignored.
  const LocalRan named = run_local({"confirm", "--expect-band", "the wrens"});
  EXPECT_EQ(named.out, "Confirmed. Uploads enabled.\n");
  EXPECT_EQ(named.code, 0);
}

}  // namespace
}  // namespace lk::cli
