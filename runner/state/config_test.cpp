/*
 * Exercises the settings code through real files in temporary folders and through in-memory
 * records. The file tests write TOML text, load it, compare the whole record or the error chain,
 * and save again to prove that nothing is lost on the way. The check tests build a `RunnerConfig`
 * directly and pin the exact messages and the order in which bad values are reported. Paths
 * starting with "~" are compared against the home folder of the test sandbox.
 */
#include "runner/state/config.hpp"

#include <gtest/gtest.h>

#include "testing/hermetic.hpp"

namespace lk::state {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::read_file;
using lk::testing::write_file;

// Builds an expected record as defaults plus the changes the callback makes, so a case names just
// the fields it cares about and follows the defaults if they change.
RunnerConfig with(auto change) {
  RunnerConfig c = default_runner_config();
  change(c);
  return c;
}

TEST(RunnerConfigFile, MissingFileIsDefaultsAndWritesNothing) {
  fs::path p = make_temp_dir() / "runner.toml";
  auto c = load_runner_config(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, default_runner_config());
  // Loading must not create the file as a side effect; only a save does.
  EXPECT_FALSE(fs::exists(p));
}

TEST(RunnerConfigFile, FixturesLoadToRecords) {
  // `want` is a full record, so a key that wrongly alters another field also fails the case.
  struct Case {
    const char* name;
    const char* text;
    RunnerConfig want;
  } cases[] = {
      {"empty", "", default_runner_config()},
      {"unknown keys only", "colour = \"red\"\n[extra]\nx = 1\n", default_runner_config()},
      {"empty watch array", "watch = []\n", default_runner_config()},
      {"watch with only path", "[[watch]]\npath = \"/m/a\"\n",
       with([](RunnerConfig& c) { c.watch = {{"/m/a", "dawproject", true}}; })},
      {"native_sessions true", "native_sessions = true\n", default_runner_config()},
      {"everything",
       "server = \"https://band.example\"\nbandwidth_kbps = 0\nupload_when = \"always\"\n"
       "after_upload = \"move:~/Done\"\nnotifications = false\ndaw = \"ardour\"\nnative_sessions = false\n"
       "[[watch]]\npath = 'C:\\Users\\Ann'\nkind = \"dawproject\"\nstems = false\nother = 1\n"
       "[[watch]]\npath = \"/b\"\n",
       with([](RunnerConfig& c) {
         c.server = "https://band.example";
         // A zero rate must arrive as a present optional. If it were treated as unset, the
         // comparison with this record would fail.
         c.bandwidth_kbps = 0;
         c.after_upload = "move:~/Done";
         c.notifications = false;
         c.daw = "ardour";
         c.native_sessions = false;
         // The first path is a TOML literal string in single quotes, where backslashes stand for
         // themselves. The second table gives only `path`, so its `stems` must fall back to true
         // and not inherit the false of the table before it.
         c.watch = {{"C:\\Users\\Ann", "dawproject", false}, {"/b", "dawproject", true}};
       })},
  };
  for (const auto& c : cases) {
    fs::path p = make_temp_dir() / "runner.toml";
    write_file(p, c.text);
    auto got = load_runner_config(p);
    // The assertion guards the dereference below; a failure leaves the test, so later cases are
    // then not run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.name;
    // What is saved loads back the same.
    ASSERT_TRUE(save_runner_config(*got, p));
    // The save went over the fixture, so this load reads rendered text. That catches a value which
    // is omitted or escaped in a way the reader does not undo.
    EXPECT_EQ(*load_runner_config(p), c.want) << c.name;
  }
}

TEST(RunnerConfigFile, BadFilesFailUnderParsingWithTheReason) {
  // `cause_has` is a fragment of the innermost message, which leaves the rest of the parser's
  // wording free to change.
  struct Case {
    const char* name;
    const char* text;
    const char* cause_has;
  } cases[] = {
      {"string for a boolean", "notifications = \"yes\"\n", "expected a boolean for key `notifications`"},
      {"negative rate", "bandwidth_kbps = -5\n", "bandwidth_kbps"},
      {"fractional rate", "bandwidth_kbps = 1.5\n", "bandwidth_kbps"},
      {"watch as one table", "[watch]\npath = \"/a\"\n", "array of tables for key `watch`"},
      {"watch without path", "[[watch]]\nkind = \"dawproject\"\n", "missing field `path`"},
      {"key twice", "upload_when = \"always\"\nupload_when = \"always\"\n", "TOML parse error"},
      {"syntax", "server = \n", "TOML parse error at line 1"},
      // Letters and signs outside a string are plain syntax errors, whatever their code point.
      {"letter after a value", "server = \"x\" \u00e9\n", "TOML parse error at line 1"},
      {"sign starting a line", "\u00a9 2026\n", "TOML parse error at line 1"},
      {"cyrillic after a value", "notifications = true \u0499\n", "TOML parse error at line 1"},
      {"cjk radical as a value", "upload_when = \u2e80\n", "TOML parse error at line 1"},
  };
  for (const auto& c : cases) {
    fs::path p = make_temp_dir() / "runner.toml";
    write_file(p, c.text);
    auto got = load_runner_config(p);
    ASSERT_FALSE(got) << c.name;
    // Two links are expected: the "parsing" context with the path, and the reason below it. A
    // third would mean the context was added twice, a single one that it was left out.
    ASSERT_EQ(got.error().chain().size(), 2u) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got.error().outermost(), "parsing " + p.string()) << c.name;
    EXPECT_NE(got.error().cause().find(c.cause_has), std::string::npos) << c.name << ": " << got.error().cause();
  }
}

TEST(RunnerConfigFile, InvalidUtf8FailsUnderReading) {
  fs::path p = make_temp_dir() / "runner.toml";
  // The byte 0xFF cannot occur in UTF-8, so the read fails before the parser sees the text, and
  // the context is "reading" although the TOML syntax around it is fine.
  write_file(p, "server = \"\xff\"\n");
  auto got = load_runner_config(p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "reading " + p.string() + ": stream did not contain valid UTF-8");
}

TEST(RunnerConfigFile, SavedTextHasTheFixedKeyOrder) {
  // With defaults, `server`, `bandwidth_kbps` and `daw` are unset and `native_sessions` is true,
  // so those four keys are missing from the text.
  EXPECT_EQ(render_runner_config(default_runner_config()),
            "upload_when = \"always\"\nafter_upload = \"leave\"\nnotifications = true\n");
  RunnerConfig c = with([](RunnerConfig& c) {
    c.server = "https://band.example";
    c.bandwidth_kbps = 0;
    c.notifications = false;
    c.daw = "reaper";
    c.native_sessions = false;
    // Backslashes and double quotes in one path check the escaping: each gets a backslash in the
    // rendered basic string.
    c.watch = {{"C:\\Users\\Ann \"A\"", "dawproject", true}};
  });
  EXPECT_EQ(render_runner_config(c),
            "server = \"https://band.example\"\n"
            "bandwidth_kbps = 0\n"
            "upload_when = \"always\"\n"
            "after_upload = \"leave\"\n"
            "notifications = false\n"
            "daw = \"reaper\"\n"
            "native_sessions = false\n"
            "\n"
            "[[watch]]\n"
            "path = \"C:\\\\Users\\\\Ann \\\"A\\\"\"\n"
            "kind = \"dawproject\"\n"
            "stems = true\n");
}

TEST(RunnerConfigFile, SavingTheLoadedFileAgainIsByteIdentical) {
  fs::path p = make_temp_dir() / "runner.toml";
  // `stems` is set against its default, so a reader that ignored the key would change the second
  // text.
  RunnerConfig c = with([](RunnerConfig& c) { c.watch = {{"/x", "dawproject", false}}; });
  ASSERT_TRUE(save_runner_config(c, p));
  std::string first = read_file(p);
  ASSERT_TRUE(save_runner_config(*load_runner_config(p), p));
  EXPECT_EQ(read_file(p), first);
}

TEST(RunnerConfigCheck, AfterUploadRules) {
  // Fetched at run time because the expected folder for "~/Done" depends on the sandbox.
  const fs::path home = lk::testing::sandbox().home;
  // A null `error` marks a case that must succeed; `folder` is compared only then, and an empty
  // one means the files stay where they are.
  struct Case {
    const char* value;
    std::optional<fs::path> folder;
    const char* error;
  } cases[] = {
      {"leave", std::nullopt, nullptr},
      {"move: ~/Done ", home / "Done", nullptr},
      {"move:/srv/done", fs::path("/srv/done"), nullptr},
      {"move:   ", std::nullopt, "after_upload = \"move:\" needs a directory"},
      {"Move:/x", std::nullopt, "after_upload = \"Move:/x\": expected \"leave\" or \"move:<dir>\""},
      {" leave", std::nullopt, "after_upload = \" leave\": expected \"leave\" or \"move:<dir>\""},
  };
  for (const auto& c : cases) {
    // The value is set directly on the record, so leading spaces and the case of "Move:" reach the
    // check untouched. Trimming applies after the prefix only, which is why " leave" is refused
    // while "move: ~/Done " is accepted.
    auto got = parse_after_upload(with([&](RunnerConfig& r) { r.after_upload = c.value; }));
    if (c.error) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.folder) << c.value;
    }
  }
}

TEST(RunnerConfigCheck, FirstBadFolderKindBeforeUploadWhen) {
  RunnerConfig c = with([](RunnerConfig& c) {
    // Three values are bad at once: "wav", "mp3" and "night". The first bad watch entry has to win
    // over both the later entry and `upload_when`.
    c.watch = {{"/ok", "dawproject", true}, {"C:\\Music", "wav", true}, {"/z", "mp3", true}};
    c.upload_when = "night";
  });
  EXPECT_EQ(validate_runner_config(c).error().to_string(),
            "watch \"C:\\\\Music\": kind \"wav\" is not supported in v1 (only \"dawproject\")");
  // Keeps only the "/ok" entry, so the watch loop passes and the next check is reached.
  c.watch.resize(1);
  EXPECT_EQ(validate_runner_config(c).error().to_string(),
            "upload_when = \"night\" is not supported in v1 (only \"always\")");
  // With both earlier checks satisfied, the result is that of `parse_after_upload`, the move
  // folder itself.
  c.upload_when = "always";
  c.after_upload = "move:~/Done";
  EXPECT_EQ(*validate_runner_config(c), lk::testing::sandbox().home / "Done");
}

}  // namespace
}  // namespace lk::state
