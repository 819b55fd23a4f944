/*
 * Runs the take and watch clients inside the test process against a ScriptedRunner that listens on
 * the default pipe name and answers with fixed bytes. The take tests compare the parsed reply or
 * the error text, and the watch tests compare what was printed to a temporary file. Where a test
 * asks for it, the runner also tells which request it received. Each runner must be alive before
 * the client starts, since a socket without a listener is reported at once and not retried.
 */
#include "runner/cli/pipe_clients.hpp"

#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

#include "common/platform/pipe_name.hpp"
#include "runner/cli/scripted_runner_testing.hpp"
#include "testing/async.hpp"
#include "testing/hermetic.hpp"

namespace lk::cli {
namespace {

using namespace std::string_literals;
using testing::Script;
using testing::ScriptedRunner;

std::filesystem::path pipe() { return platform::default_pipe_name(); }

// Each call gets a runner of its own, and the request is read while that runner still exists.
Result<TakeReply> take_with(const Script& script, std::string* request = nullptr) {
  ScriptedRunner runner(pipe(), script);
  auto reply = lk::testing::run_async(take_exchange(pipe()), 2);
  if (request) *request = runner.request();
  return reply;
}

// The head takes 17 bytes and the tail 2, so a length of 65,536 means 65,517 times "x". A length
// below 19 would wrap the unsigned subtraction.
std::string padded_ok_line(std::size_t length) {
  const std::string head = R"({"t":"ok","pad":")";
  const std::string tail = "\"}";
  return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

TEST(TakeClient, Replies) {
  struct Case {
    std::string reply;
    bool ok;
    std::optional<std::string> message;
  };
  // The fourth reply puts another tag, a line that is no JSON, an array and a numeric tag before
  // the error, and all of them must be passed over. The last one is exactly as long as the limit
  // allows.
  const Case cases[] = {
      {"{\"t\":\"ok\",\"id\":null}\n", true, std::nullopt},
      {"{\"t\":\"error\",\"code\":\"no_link\",\"message\":\"Open Bitwig first.\"}\n", false, "Open Bitwig first."},
      {"{\"t\":\"error\",\"message\":5}\n", false, std::nullopt},
      {"{\"t\":\"state\",\"state\":\"idle\"}\nnot json\n[1]\n{\"t\":3}\n{\"t\":\"error\",\"message\":\"m\"}\n", false,
       "m"},
      {"{\"t\":\"ok\"}", true, std::nullopt},  // the last line has no line end
      {padded_ok_line(65'536) + "\n", true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string request;
    auto reply = take_with({c.reply}, &request);
    ASSERT_TRUE(reply) << c.reply.substr(0, 80) << ": " << reply.error().to_string();
    EXPECT_EQ(reply->ok, c.ok);
    EXPECT_EQ(reply->message, c.message);
    // The client writes the line end separately, yet the runner must see one whole line.
    EXPECT_EQ(request, "{\"cmd\":\"take_toggle\"}\n");
  }
}

TEST(TakeClient, Failures) {
  struct Case {
    Script script;
    std::string error;
  };
  // 65,537 bytes is one over the limit, with a line end; the 70,000 bytes have none and so reach
  // the check for unfinished lines. The "s" suffix keeps the bytes after "\0", which a plain
  // literal would lose on conversion to a string.
  const Case cases[] = {
      {{""}, "the runner closed the connection without answering"},
      {{"garbage\n{\"t\":\"hello\"}\n"}, "the runner closed the connection without answering"},
      {{"", false, true}, "the runner closed the connection without answering"},
      {{padded_ok_line(65'537) + "\n"}, "runner sent an oversized line"},
      {{std::string(70'000, 'x')}, "runner sent an oversized line"},
      // Lines the strict reader refuses are no reply, however they begin.
      {{"{\"t\":\"ok\"}\0 and then anything\n"s}, "the runner closed the connection without answering"},
      {{"{\"t\":\"o\0k\"}\n"s}, "the runner closed the connection without answering"},
      {{"{\"t\":\"ok\"} {\"t\":\"error\"}\n"}, "the runner closed the connection without answering"},
      {{"{\"t\":\"error\",\"message\":\"\xff\"}\n"}, "the runner closed the connection without answering"},
  };
  for (const Case& c : cases) {
    auto reply = take_with(c.script);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().to_string(), c.error);
  }
}

TEST(TakeClient, NoServiceAndABusyOneAreNotRunning) {
  EXPECT_FALSE(lk::testing::run_async(probe_runner(pipe())));
  auto opened = lk::testing::run_async(open_runner_pipe(pipe()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "the runner is not running");

  ScriptedRunner busy(pipe(), {.busy = true});
  const auto start = std::chrono::steady_clock::now();
  auto again = lk::testing::run_async(open_runner_pipe(pipe()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "the runner is busy");
  // Fifty pauses of 20 ms make 1,000 ms; the lower bound leaves a little room, the upper one
  // allows for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(lk::testing::run_async(probe_runner(pipe())));
  auto failed = lk::testing::run_async(take_exchange(pipe()));
  ASSERT_FALSE(failed);
  // Only the exchange adds the path; the bare open above returns the plain text.
  EXPECT_EQ(failed.error().to_string(), "connecting to " + pipe().string() + ": the runner is busy");
}

std::string read_all(std::FILE* f) { return lk::testing::stream_contents(f); }

TEST(WatchClient, PrintsSummariesAndEventsUntilTheRunnerCloses) {
  // Longer than the take client's 65,536 byte limit, so this snapshot passes only with the larger
  // limit of the watch client.
  const std::string big_name(100'000, 'n');
  ScriptedRunner runner(
      pipe(),
      {"{\"t\":\"snapshot\",\"v\":1,\"state\":\"idle\",\"pairing\":{\"user_code\":\"AB-CD\",\"verification_uri\":"
       "\"https://x/\\u001b[2Jd\"}}\n"
       "{\"t\":\"paired\",\"band_name\":\"The \\u001b]0;owned\\u0007Wrens\\r\"}\n"
       "not json\n{\"t\":\"update\"}\n{\"t\":\"ok\"}\n"
       "{\"t\":\"progress\",\"file\":\"a.dawproject\",\"chunk\":1,\"chunks\":4,\"rate_bps\":2560000}\n"
       "{\"t\":\"snapshot\",\"state\":\"idle\",\"session\":{\"items\":[{\"name\":\"" +
       big_name + "\"}]}}\n{\"t\":\"revoked\"}"});
  std::FILE* out = std::tmpfile();
  auto ended = lk::testing::run_async(subscribe_to_runner(pipe(), out), 2);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(*ended, WatchEnd::Closed);
  EXPECT_EQ(runner.request(), "{\"cmd\":\"subscribe\"}\n");
  // The JSON escapes become real control characters in parsing, and whole terminal sequences are
  // gone from the output, not just their first byte. The lines tagged "update" and "ok" print
  // nothing, while "revoked" is printed although it has no line end.
  EXPECT_EQ(read_all(out),
            "state: idle | pairing code AB-CD at https://x/d\n"
            "paired to The Wrens\n"
            "a.dawproject 1/4 2.6 MB/s\n"
            "state: idle\n"
            "this computer was removed from the band\n");
  std::fclose(out);
}

// The states "before" and "after" show that a refused line costs only itself and does not end the
// stream.
TEST(WatchClient, LinesTheStrictReaderRefusesPrintNothing) {
  ScriptedRunner runner(pipe(), {"{\"t\":\"state\",\"state\":\"before\"}\n" +
                                 "{\"t\":\"state\",\"state\":\"cut\"}\0tail\n"s +
                                 "{\"t\":\"state\",\"state\":\"\xc3\"}\n"
                                 "{\"t\":\"snapshot\",\"state\":\"twice\"}{}\n"
                                 "{\"t\":\"state\",\"state\":\"after\"}\n"});
  std::FILE* out = std::tmpfile();
  auto ended = lk::testing::run_async(subscribe_to_runner(pipe(), out), 2);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(*ended, WatchEnd::Closed);
  EXPECT_EQ(read_all(out), "state: before\nstate: after\n");
  std::fclose(out);
}

// The runner closes with the request unread, and this must end as Closed with no output, not as an
// error.
TEST(WatchClient, AResetBeforeAnyLineIsTheRunnerStopping) {
  ScriptedRunner runner(pipe(), {.close_unread = true});
  std::FILE* out = std::tmpfile();
  auto ended = lk::testing::run_async(subscribe_to_runner(pipe(), out), 2);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(*ended, WatchEnd::Closed);
  EXPECT_EQ(read_all(out), "");
  std::fclose(out);
}

TEST(WatchClient, CtrlCEndsItQuietly) {
  ScriptedRunner runner(pipe(), {"{\"t\":\"snapshot\",\"state\":\"idle\"}\n", true});
  // The client sends its request only after its Ctrl-C watch is set up, so waiting for the request
  // keeps SIGINT from ending the test program itself. The further 50 ms give the snapshot time to
  // be printed.
  std::thread interrupter([&] {
    while (runner.request().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::raise(SIGINT);
  });
  std::FILE* out = std::tmpfile();
  auto ended = lk::testing::run_async(subscribe_to_runner(pipe(), out), 2);
  // Joined before any ASSERT, which may return early: destroying a thread that is still joinable
  // ends the process.
  interrupter.join();
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(*ended, WatchEnd::Interrupted);
  EXPECT_EQ(read_all(out), "state: idle\n");
  std::fclose(out);
}

}  // namespace
}  // namespace lk::cli
