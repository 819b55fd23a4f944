/*
 * Drives the argument parser as a pure function, from a list of words to either a command record
 * or the text, stream and exit code to print instead. The larger tests walk a table, passing each
 * row through one helper and comparing the outcome with what the row expects. Parsed commands are
 * compared as whole records, help pages by prefix or fragment, and the tabled usage errors as
 * complete texts. The process's own arguments are neither set nor read, so the tests depend on no
 * order among themselves.
 */
#include "runner/cli/args.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lk::cli {
namespace {

// Taking a vector lets the tests pass braced lists, which a span parameter would not accept. The
// vector lives until the call returns, and the result owns its strings and paths, so nothing
// points back into it.
std::expected<Cli, CliExit> parse(std::vector<std::string> args) { return parse_args(args); }

TEST(CliArgs, CommandsParseIntoTheirRecords) {
  struct Case {
    std::vector<std::string> args;
    // Comparing two variants checks which alternative is held before the fields, so a row also
    // fails when the right values land in the wrong command's record.
    Command want;
  };
  // Some rows fix edge cases of values. `--token-file=` stores an empty string, which differs from
  // an absent option; a lone `-` is a value; after `--`, the word `--odd` is a directory; and a
  // directory keeps bytes that are not UTF-8.
  const Case cases[] = {
      {{"pair", "--server", "https://x"}, PairArgs{"https://x"}},
      {{"pair", "--server=https://x", "--name", "Rehearsal PC", "--expect-band=The Wrens", "--token-file", "-",
        "--consume-token-file"},
       PairArgs{"https://x", "Rehearsal PC", "The Wrens", "-", true, std::nullopt}},
      {{"pair", "--server", "s", "--token", "abc"}, PairArgs{"s", {}, {}, {}, false, "abc"}},
      {{"pair", "--server", "s", "--token-file="}, PairArgs{"s", {}, {}, "", false, {}}},
      {{"confirm"}, ConfirmArgs{}},
      {{"confirm", "--expect-band", "B"}, ConfirmArgs{"B"}},
      {{"watch", "add", "/music"}, WatchArgs{WatchAddArgs{"/music", "dawproject", false}}},
      {{"watch", "add", "--no-stems", "--kind", "wav", "rel"}, WatchArgs{WatchAddArgs{"rel", "wav", true}}},
      {{"watch", "add", "-"}, WatchArgs{WatchAddArgs{"-", "dawproject", false}}},
      {{"watch", "add", "--", "--odd"}, WatchArgs{WatchAddArgs{"--odd", "dawproject", false}}},
      {{"watch", "add", "/m\xff\xfe"}, WatchArgs{WatchAddArgs{"/m\xff\xfe", "dawproject", false}}},
      {{"watch", "remove", "/music"}, WatchArgs{WatchRemoveArgs{"/music"}}},
      {{"status"}, StatusArgs{false}},
      {{"status", "--watch"}, StatusArgs{true}},
      {{"setup", "--daw", "nothing-like-it", "--yes"}, SetupArgs{"nothing-like-it", true}},
      {{"run"}, RunArgs{}},
      {{"update", "--check"}, UpdateArgs{false, true}},
      {{"update", "--rollback"}, UpdateArgs{true, false}},
      {{"take"}, TakeArgs{}},
      {{"autostart", "on", "--window"}, AutostartArgs{"on", true}},
      {{"autostart", "sideways"}, AutostartArgs{"sideways", false}},
      {{"unpair"}, UnpairArgs{}},
      {{"rotate-key"}, RotateKeyArgs{}},
  };
  for (const Case& c : cases) {
    auto got = parse(c.args);
    // The streamed message is evaluated only when the assertion fails, so `error()` is not called
    // on a result that holds a command. A failure here also leaves the test, skipping the later
    // rows.
    ASSERT_TRUE(got) << c.args.front() << ": " << got.error().text;
    EXPECT_EQ(got->command, c.want) << c.args.front() << " " << c.args.size();
  }
}

TEST(CliArgs, HelpAndVersionGoToStandardOutputWithCodeZero) {
  struct Case {
    std::vector<std::string> args;
    std::string starts_with;
  };
  // The `status --help --bogus` row shows that help wins over an unknown option that follows it.
  // `help watch add` and `watch help remove` reach the page of a nested command from either level.
  const Case cases[] = {
      {{"-h"}, "Larkspire runner: uploads band practice exports\n\nUsage: larkspire <COMMAND>\n"},
      {{"help"}, "Larkspire runner: uploads band practice exports\n"},
      {{"-V"}, "larkspire 0.3.12\n"},
      {{"help", "watch", "add"}, "Add a directory to watch\n\nUsage: larkspire watch add [OPTIONS] <DIR>\n"},
      {{"watch", "help", "remove"}, "Stop watching a directory\n\nUsage: larkspire watch remove <DIR>\n"},
      {{"status", "--help", "--bogus"}, "Show pairing, configuration and upload state\n"},
      {{"take", "-h"}, "One key for takes"},
  };
  for (const Case& c : cases) {
    auto got = parse(c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, 0);
    EXPECT_EQ(got.error().stream, CliExit::Stream::Out);
    EXPECT_TRUE(got.error().text.starts_with(c.starts_with)) << got.error().text;
  }
  // An exact comparison, because the prefix check in the table would also accept further text
  // after the version line.
  EXPECT_EQ(parse({"-V"}).error().text, "larkspire 0.3.12\n");
  // The 17 characters are 9 for the program name, 1 space, 6 for `0.3.12` and 1 line end.
  EXPECT_EQ(parse({"--version"}).error().text.substr(0, 17), "larkspire 0.3.12\n");
}

TEST(CliArgs, HiddenEntriesAreLeftOutOfHelp) {
  const std::string top = parse({"--help"}).error().text;
  EXPECT_EQ(top.find("autostart"), std::string::npos);
  const std::string pair = parse({"pair", "--help"}).error().text;
  // The space and bracket matter: searching for `--token` alone would also hit `--token-file`,
  // which the page must list.
  EXPECT_EQ(pair.find("--token <"), std::string::npos);
  EXPECT_NE(pair.find("--token-file <PATH|->"), std::string::npos);
  // Hidden, but its own help is there.
  EXPECT_NE(parse({"help", "autostart"}).error().text.find("<ACTION>  "), std::string::npos);
  EXPECT_NE(parse({"watch", "add", "-h"}).error().text.find("--kind <KIND>  [default: dawproject]\n"),
            std::string::npos);
}

// Each row holds only the two parts that vary, the problem and the usage line; the loop builds the
// fixed frame around them.
TEST(CliArgs, UsageErrorsNameTheProblemThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first;
    std::string usage;
  };
  // Missing arguments are reported together: `pair --consume-token-file` names both `--server` and
  // the `--token-file` it depends on. In a conflict, the option given first is named first, hence
  // the two `update` rows. The byte `\xff` never occurs in UTF-8, and `\xc3` begins a sequence
  // that is then cut short.
  const Case cases[] = {
      {{"bogus"}, "unrecognized subcommand 'bogus'", "larkspire <COMMAND>"},
      {{"--server", "x"}, "unexpected argument '--server' found", "larkspire <COMMAND>"},
      {{"watch", "list"}, "unrecognized subcommand 'list'", "larkspire watch <COMMAND>"},
      {{"status", "-V"}, "unexpected argument '-V' found", "larkspire status [OPTIONS]"},
      {{"status", "extra"}, "unexpected argument 'extra' found", "larkspire status [OPTIONS]"},
      {{"status", "--watch=yes"}, "unexpected argument '--watch=yes' found", "larkspire status [OPTIONS]"},
      {{"run", "--bogus"}, "unexpected argument '--bogus' found", "larkspire run"},
      {{"pair", "--name", "x"}, "the following required arguments were not provided:\n  --server <SERVER>",
       "larkspire pair [OPTIONS] --server <SERVER>"},
      {{"pair"}, "the following required arguments were not provided:\n  --server <SERVER>",
       "larkspire pair [OPTIONS] --server <SERVER>"},
      {{"pair", "--server"}, "a value is required for '--server <SERVER>' but none was supplied",
       "larkspire pair [OPTIONS] --server <SERVER>"},
      {{"pair", "--server", "--name", "x"}, "a value is required for '--server <SERVER>' but none was supplied",
       "larkspire pair [OPTIONS] --server <SERVER>"},
      {{"pair", "--server", "s", "--consume-token-file"},
       "the following required arguments were not provided:\n  --token-file <PATH|->",
       "larkspire pair [OPTIONS] --server <SERVER>"},
      {{"pair", "--consume-token-file"},
       "the following required arguments were not provided:\n  --server <SERVER>\n  --token-file <PATH|->",
       "larkspire pair [OPTIONS] --server <SERVER>"},
      {{"update", "--rollback", "--check"}, "the argument '--rollback' cannot be used with '--check'",
       "larkspire update [OPTIONS]"},
      {{"update", "--check", "--rollback"}, "the argument '--check' cannot be used with '--rollback'",
       "larkspire update [OPTIONS]"},
      {{"status", "--watch", "--watch"}, "the argument '--watch' cannot be used multiple times",
       "larkspire status [OPTIONS]"},
      {{"pair", "--server", "a", "--server=b"}, "the argument '--server <SERVER>' cannot be used multiple times",
       "larkspire pair [OPTIONS] --server <SERVER>"},
      {{"pair", "--server", "\xff"}, "invalid UTF-8 was detected in one or more arguments",
       "larkspire pair [OPTIONS] --server <SERVER>"},
      {{"watch", "add", "--kind", "\xc3"}, "invalid UTF-8 was detected in one or more arguments",
       "larkspire watch add [OPTIONS] <DIR>"},
      {{"watch", "add"}, "the following required arguments were not provided:\n  <DIR>",
       "larkspire watch add [OPTIONS] <DIR>"},
      {{"watch", "remove", "a", "b"}, "unexpected argument 'b' found", "larkspire watch remove <DIR>"},
      {{"autostart"}, "the following required arguments were not provided:\n  <ACTION>",
       "larkspire autostart [OPTIONS] <ACTION>"},
  };
  for (const Case& c : cases) {
    auto got = parse(c.args);
    ASSERT_FALSE(got) << c.first;
    EXPECT_EQ(got.error().code, 2);
    EXPECT_EQ(got.error().stream, CliExit::Stream::Err);
    // For `run --bogus` this gives "error: unexpected argument '--bogus' found", a blank line,
    // "Usage: larkspire run", another blank line and the closing hint. Full equality also proves
    // that these rows carry no tip.
    EXPECT_EQ(got.error().text,
              "error: " + c.first + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n");
  }
}

TEST(CliArgs, NearMissesGetATip) {
  // The tip stands between the problem and the usage, set off by blank lines, so the whole text is
  // compared once here; the option case below looks for its tip line alone.
  EXPECT_EQ(parse({"stauts"}).error().text,
            "error: unrecognized subcommand 'stauts'\n\n  tip: a similar subcommand exists: 'status'\n\n"
            "Usage: larkspire <COMMAND>\n\nFor more information, try '--help'.\n");
  EXPECT_NE(parse({"status", "--wach"}).error().text.find("  tip: a similar argument exists: '--watch'\n"),
            std::string::npos);
  // Hidden entries are never suggested.
  EXPECT_EQ(parse({"autostrt"}).error().text.find("tip"), std::string::npos);
}

TEST(CliArgs, NoCommandShowsTheHelpAsAnError) {
  // The vector type is spelled out because an empty pair of braces gives the loop no element type
  // to deduce.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"watch"}}) {
    auto got = parse(args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, 2);
    EXPECT_EQ(got.error().stream, CliExit::Stream::Err);
    EXPECT_NE(got.error().text.find("\nCommands:\n"), std::string::npos);
  }
  // The page starts with the command's description and has no "error: " in front, although it goes
  // to standard error with code 2.
  EXPECT_TRUE(parse({"watch"}).error().text.starts_with("Manage watched directories\n"));
}

}  // namespace
}  // namespace lk::cli
