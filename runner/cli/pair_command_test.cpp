// The `pair` command against the fake pairing routes, with a manual clock and a scripted
// console.
#include "runner/cli/pair_command.hpp"

#include <gtest/gtest.h>

#include "runner/cli/scripted_console_testing.hpp"

#include "common/async/clock.hpp"
#include "runner/state/device.hpp"
#include "testing/async.hpp"
#include "testing/fake_pairing.hpp"
#include "testing/fake_service.hpp"
#include "testing/hermetic.hpp"

namespace lk::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lk::testing::Reply;

using FakeUi = cli::testing::ScriptedConsole;

const std::string kNotConfirmed =
    "Paired to The Wrens but NOT confirmed: no uploads will happen. If this is the right band run `larkspire "
    "confirm`; if not, ask a band member to revoke this device and run `larkspire unpair`.";

// Approvals differ only in `band_bound`; the band is always The Wrens, and the cases choose their
// expected names against that.
Reply approved(bool band_bound) {
  return Reply::json(std::string(R"({"status":"approved","device_id":"d","band_id":"b","band_name":"The Wrens",)") +
                     R"("band_bound":)" + (band_bound ? "true" : "false") + "}");
}

// One pairing setup: fake server, manual clock and scripted console. `pairing` is built from
// `svc`, so `svc` must be declared first, and `env` points at `clock`, so the object must stay
// where it was built.
struct Pair {
  lk::testing::FakeService svc;
  lk::testing::FakePairing pairing{svc};
  async::ManualClock clock;
  api::PairingEnv env;
  FakeUi ui;
  async::StopSignal stop = async::make_stop_signal();

  Pair() {
    const auto root = lk::testing::make_temp_dir("pair");
    // These are paths only; the folders are not created here, which lets a later case check that a
    // refused command made none.
    env.dirs = {root / "config", root / "data"};
    env.clock = &clock;
    env.host_name_override = "rehearsal-pc";
  }
  PairArgs args() const { return PairArgs{.server = svc.url()}; }
  // Moves the manual clock in steps of one second while the command runs, as nothing else in this
  // setup advances it.
  Result<int> run(const PairArgs& a) {
    return lk::testing::run_async_ticking(pair_command(a, env, ui, stop.receiver), clock, 1s);
  }
  // Empty when the file cannot be read or holds no device, which is distinct from a stored false.
  std::optional<bool> stored_confirmed() {
    auto s = state::load_device_state(state::device_state_path(env.dirs));
    if (!s || !*s) return std::nullopt;
    return (*s)->band_confirmed;
  }
};

TEST(PairCommand, BandDecision) {
  struct Case {
    const char* name;
    bool band_bound;
    std::optional<std::string> expect;
    // `answer` is the scripted reply to the band question. The first two rows set it to false, so
    // a question asked by mistake would turn their code 0 into 2.
    bool terminal, answer;
    std::vector<std::string> lines;
    bool asked;
    int code;
  };
  // In the third row the approval is band-bound but the name differs, so the check prints the
  // mismatch and, without asking, gives 2 although `answer` is true.
  const Case cases[] = {
      {"band-bound", true, std::nullopt, true, false, {"Connected to The Wrens."}, false, 0},
      {"band-bound, matching", true, " the WRENS ", true, false, {"Connected to The Wrens."}, false, 0},
      {"band-bound, other band, no terminal",
       true,
       "The Robins",
       false,
       true,
       {"Expected band The Robins but the server paired this runner to The Wrens.", kNotConfirmed},
       false,
       2},
      {"not band-bound, answered yes", false, std::nullopt, true, true, {"Paired to The Wrens. Uploads are enabled."},
       true, 0},
      {"not band-bound, matching, no terminal", false, "The Wrens", false, false,
       {"Paired to The Wrens. Uploads are enabled."}, false, 0},
  };
  for (const Case& c : cases) {
    Pair p;
    p.pairing.script_polls({approved(c.band_bound)});
    p.ui.terminal = c.terminal;
    p.ui.answer = c.answer;
    PairArgs a = p.args();
    a.expect_band = c.expect;
    auto code = p.run(a);
    ASSERT_TRUE(code) << c.name << ": " << code.error().to_string();
    EXPECT_EQ(*code, c.code) << c.name;
    EXPECT_EQ(p.ui.lines, c.lines) << c.name;
    EXPECT_EQ(!p.ui.asked.empty(), c.asked) << c.name;
    // An optional without a value equals neither true nor false, so a row that saved nothing fails
    // here whatever its code.
    EXPECT_EQ(p.stored_confirmed(), c.code == 0) << c.name;
  }
}

// A server that takes its time to answer is named, once, with what the command waits for.
TEST(PairCommand, ASlowServerIsNamedOnceWhileTheCommandWaits) {
  Pair p;
  p.pairing.script_polls({approved(true)});
  p.svc.inject("POST", "/api/v1/pair/start", lk::testing::Fault{.delay = 1500ms});
  auto code = p.run(p.args());
  ASSERT_TRUE(code) << code.error().to_string();
  EXPECT_EQ(*code, 0);
  // Notes are collected apart from the lines, so the waiting message does not disturb the exact
  // check of `lines` below.
  EXPECT_EQ(p.ui.taken_notes(),
            std::vector<std::string>{"Still waiting for " + p.svc.url() +
                                     " to answer the pairing request; Larkspire gives up after a minute without an "
                                     "answer."});
  EXPECT_EQ(p.ui.lines, std::vector<std::string>{"Connected to The Wrens."});
}

// The command's words for an address that is not one, or not a Larkspire server's.
TEST(PairCommand, AWrongAddressIsNamedForWhatItIs) {
  {
    Pair p;
    auto r = p.run(PairArgs{.server = "127.0.0.1:8787"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "the server address must start with https:// (or http:// for a server on this computer), for example "
              "http://127.0.0.1:8787");
  }
  {
    Pair p;
    // Some other web site at that address: HTML where JSON is expected. No device may be saved
    // from such an answer.
    p.pairing.set_start_reply(Reply::json("<!doctype html><p>Welcome to my blog</p>"));
    auto r = p.run(p.args());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the server answered, but not as a Larkspire server; check the address");
    EXPECT_FALSE(fs::exists(state::device_state_path(p.env.dirs)));
  }
}

TEST(PairCommand, TokenOnTheCommandLineIsRefusedBeforeAnythingIsRead) {
  Pair p;
  const fs::path file = lk::testing::make_temp_dir("tok") / "token";
  lk::testing::write_file(file, "tok-123\n");
  PairArgs a = p.args();
  a.token = "x";
  // A readable token file marked for consumption is given as well, so its survival shows that the
  // refusal came first.
  a.token_file = file.string();
  a.consume_token_file = true;
  auto r = p.run(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), kTokenArgRefusal);
  EXPECT_EQ(lk::testing::read_file(file), "tok-123\n");
  EXPECT_EQ(p.pairing.polls(), 0u);
  // Not even the config folder exists, since the refusal comes before the step that saves a device
  // there.
  EXPECT_FALSE(fs::exists(p.env.dirs.config));
}

TEST(PairCommand, TokenFromAConsumedFileAndFromStandardInput) {
  {
    Pair p;
    p.pairing.script_polls({approved(true)});
    const fs::path file = lk::testing::make_temp_dir("tok") / "token";
    lk::testing::write_file(file, "tok-123\n");
    PairArgs a = p.args();
    a.token_file = file.string();
    a.consume_token_file = true;
    auto r = p.run(a);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, 0);
    EXPECT_FALSE(fs::exists(file));
    // With a token the pairing begins at the `token-start` route, and the token travels in the
    // request body.
    const auto starts = p.svc.requests_to("POST", "/api/v1/pair/token-start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].body.find("tok-123"), std::string::npos);
  }
  {
    Pair p;
    p.pairing.script_polls({approved(true)});
    const fs::path file = lk::testing::make_temp_dir("tok") / "stdin";
    lk::testing::write_file(file, "tok-456\n");
    // The open file plays standard input. `pair_command` is called directly below because `run`
    // has no parameter for it.
    std::FILE* in = std::fopen(file.c_str(), "r");
    PairArgs a = p.args();
    a.token_file = "-";
    auto r = lk::testing::run_async_ticking(pair_command(a, p.env, p.ui, p.stop.receiver, in), p.clock, 1s);
    std::fclose(in);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto starts = p.svc.requests_to("POST", "/api/v1/pair/token-start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].body.find("tok-456"), std::string::npos);
  }
}

TEST(PairCommand, StopWhilePollingIsCancelled) {
  Pair p;
  p.pairing.script_polls({Reply::json(R"({"status":"pending"})")});
  // Raised from within a poll, so the stop arrives while the flow is still waiting for approval.
  p.pairing.on_poll([&](const lk::testing::LoggedRequest&) { async::raise_stop(*p.stop.sender); });
  auto r = p.run(p.args());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cancelled");
  // Checks that the optional is empty, not that it holds false: a cancelled pairing saves no
  // device at all.
  EXPECT_FALSE(p.stored_confirmed());
}

}  // namespace
}  // namespace lk::cli
