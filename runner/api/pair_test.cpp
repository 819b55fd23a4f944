/*
 * Runs the whole pairing flow against a fake server, then checks the text and classification
 * helpers on their own. Each Pairing test builds a Flow, sets up replies or files, calls run(),
 * and compares the outcome, the recorded progress calls and notices, the seconds at which polls
 * arrived, or what is left on disk. Setup has to come before run(), which drives the flow to its
 * end. Time comes from a manual clock stepped by one second, so poll times are exact whole seconds
 * and long lifetimes cost no real waiting.
 */
#include "runner/api/pair.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/async/clock.hpp"
#include "runner/state/device.hpp"
#include "testing/async.hpp"
#include "testing/fake_pairing.hpp"
#include "testing/fake_service.hpp"
#include "testing/hermetic.hpp"
#include "testing/raw_http.hpp"

namespace lk::api {
namespace {

using lk::testing::FakePairing;
using lk::testing::FakeService;
using lk::testing::LoggedRequest;
using lk::testing::Reply;
using namespace std::chrono_literals;

// Flattens a notice to one string so that a sequence of them compares as a plain list; only the
// Reason kind carries its word along.
std::string notice_text(const PairingNotice& n) {
  switch (n.kind) {
    case PairingNotice::Kind::Reason: return "reason " + n.reason;
    case PairingNotice::Kind::Cleared: return "cleared";
    case PairingNotice::Kind::Offline: return "offline";
  }
  // Reached only for a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a kind is added.
  return "?";
}

// Codes and notices go to separate lists, so a test can check one and ignore the other; the order
// between a code and a notice is not recorded.
struct Recorder final : PairingProgress {
  std::vector<std::string> calls;
  std::vector<std::string> notices;
  void code_ready(std::string_view code, std::string_view page, std::string_view link, std::uint64_t expires_in) override {
    calls.push_back("code " + std::string(code) + " " + std::string(page) + " " + std::string(link) + " " +
                    std::to_string(expires_in));
  }
  void confirm_ready(std::string_view code, std::string_view page, const std::optional<std::string>& band,
                     std::uint64_t expires_in) override {
    calls.push_back("confirm " + std::string(code) + " " + std::string(page) + " " + band.value_or("<none>") + " " +
                    std::to_string(expires_in));
  }
  void notice_changed(const PairingNotice& n) override { notices.push_back(notice_text(n)); }
};

// One pairing run against the fake service, with a manual clock that moves only while the
// run sleeps between polls, one second at a time.
struct Flow {
  FakeService svc;
  FakePairing pairing{svc};
  async::ManualClock clock;
  PairingEnv env;
  Recorder progress;
  // One test raises this; in the others the run has to end by a reply, an error or the deadline.
  async::StopSignal stop = async::make_stop_signal();
  // Reads clock, so it has to be declared after it: members are initialised in declared order.
  async::Clock::time_point started = clock.now();
  // Guards poll_seconds, which the poll hook appends to and polls() copies out.
  std::mutex mu;
  std::vector<std::int64_t> poll_seconds;  // since the start, one per poll

  Flow() {
    const auto root = lk::testing::make_temp_dir("pair");
    env.dirs = {root / "config", root / "data"};
    env.clock = &clock;
    env.host_name_override = "rehearsal-pc";
    pairing.on_poll([this](const LoggedRequest&) {
      std::lock_guard lock(mu);
      poll_seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count());
    });
  }

  // A token selects the setup-token flow, its absence the device-code flow. Without a name the
  // device is called after env.host_name_override, and without a server the run goes to svc.
  PairOutcome run(std::optional<std::string> token = std::nullopt, std::optional<std::string> name = std::nullopt,
                  std::optional<std::string> server = std::nullopt) {
    auto out = lk::testing::run_async_ticking(
        run_pairing(env, server.value_or(svc.url()), std::move(name), std::move(token), progress, stop.receiver), clock,
        1s);
    return out;
  }

  std::vector<std::int64_t> polls() {
    std::lock_guard lock(mu);
    return poll_seconds;
  }
  // A file that fails to load marks the test as failed and gives an empty result; a load that
  // finds no state gives an empty result without a failure.
  std::optional<state::DeviceState> saved() {
    auto s = state::load_device_state(state::device_state_path(env.dirs));
    EXPECT_TRUE(s);
    return s ? *s : std::nullopt;
  }
};

// `extra` is raw JSON spliced in before the closing brace, so it has to bring its own leading
// comma: `,"reason":"plan_full"` gives {"status":"pending","reason":"plan_full"}.
Reply pending(std::string_view extra = "") {
  return Reply::json(std::string(R"({"status":"pending")") + std::string(extra) + "}");
}
Reply denied() { return Reply::json(R"({"status":"denied"})"); }

// A named failure wins over the error's text, so a table row can hold either: "Declined" for a
// PairFailure, the full message for an error without one.
std::string failure_of(const PairOutcome& o) {
  if (o) return "success";
  if (const PairFailure* f = o.error().failure()) return std::string(pair_failure_name(*f));
  return o.error().to_string();
}

TEST(Pairing, ApprovalWritesDeviceTomlWithANumericDeviceIdAsText) {
  Flow f;
  f.pairing.script_polls({pending(), Reply::json(R"({"status":"approved","device_id":42,"band_id":"b-7",)"
                                                 R"("band_name":"The Wrens","band_bound":true})")});
  auto out = f.run();
  ASSERT_TRUE(out) << out.error().to_string();
  const state::DeviceState expected{f.svc.url(), "rehearsal-pc", "42", "b-7", "The Wrens", true, false, false};
  EXPECT_EQ(out->device, expected);
  EXPECT_TRUE(out->band_bound);
  EXPECT_EQ(f.saved(), expected);
  // The flow waits one interval before its first poll too, so with 5 seconds the polls fall at 5
  // and 10 and none at 0.
  EXPECT_EQ(f.polls(), (std::vector<std::int64_t>{5, 10}));
  EXPECT_EQ(f.progress.calls, (std::vector<std::string>{
                                  "code ABCD-1234 https://band.example/pair https://band.example/pair 600"}));
  EXPECT_TRUE(f.progress.notices.empty());
  EXPECT_TRUE(std::filesystem::exists(state::device_key_path(f.env.dirs)));
}

TEST(Pairing, StartBodyIsSortedSignedAndPollsCarryTheDeviceCode) {
  Flow f;
  f.pairing.script_polls({Reply::json(R"({"status":"approved","device_id":"d","band_id":"b","band_name":"n"})")});
  ASSERT_TRUE(f.run(std::nullopt, "Studio Mac"));
  // The fake service checks the signature of what it receives and counts the bad ones, so this
  // covers the bytes as sent.
  EXPECT_EQ(f.pairing.bad_signatures(), 0u);
  const auto starts = f.svc.requests_to("POST", "/api/v1/pair/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(starts[0].has_header("Authorization"));
  const auto body = nlohmann::json::parse(starts[0].body);
  std::vector<std::string> keys;
  // nlohmann's default object type sorts its keys by itself, so this list proves which keys are
  // present but not their order on the wire; the check of the raw body's start below does that.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "device_name", "os", "pop_sig", "pubkey", "runner_version"}));
  EXPECT_EQ(body["device_name"], "Studio Mac");
  EXPECT_EQ(body["os"], std::string(kOsWord));
  EXPECT_EQ(body["arch"], std::string(kArchWord));
  EXPECT_TRUE(starts[0].body.starts_with(R"({"arch":)")) << starts[0].body;  // sorted on the wire too
  const auto polls = f.svc.requests_to("POST", "/api/v1/pair/poll");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].body, R"({"device_code":"dc-1"})");
  EXPECT_EQ(f.saved()->device_name, "Studio Mac");
}

// Each row scripts one poll reply; rows that keep polling end on "denied".
TEST(Pairing, PollRepliesAreClassifiedRowByRow) {
  struct Row {
    const char* what;
    int status;
    std::string body;
    std::string outcome;                 // "success", a failure name, or the error text
    std::vector<std::string> notices;
    std::size_t polls;
  };
  const std::string unrecognised = "pairing failed: unexpected server response: unrecognised poll reply (HTTP ";
  // The word may stand in "status" or "error", and a known word counts under an error status too,
  // as with access_denied under 403. A "status" that is there but is no string is not passed over
  // in favour of "error": {"status":5,"error":"approved"} is unrecognised. Without a known word
  // the HTTP status decides: 401, 408, 425, 429 and 503 are polled again, 404 ends the flow.
  const std::vector<Row> rows = {
      {"approved", 200, R"({"status":"approved","device_id":"d","band_id":"b","band_name":"n"})", "success", {}, 1},
      {"approved via error", 200, R"({"error":"approved","device_id":"d","band_id":"b","band_name":"n"})", "success", {}, 1},
      {"pending plan_full", 200, R"({"status":"pending","reason":"plan_full"})", "Declined", {"reason plan_full"}, 2},
      {"authorization_pending band_paused", 400, R"({"error":"authorization_pending","reason":"band_paused"})",
       "Declined", {"reason band_paused"}, 2},
      {"pending other reason", 200, R"({"status":"pending","reason":"waiting"})", "Declined", {}, 2},
      {"slow_down", 400, R"({"error":"slow_down"})", "Declined", {}, 2},
      {"denied", 200, R"({"status":"denied"})", "Declined", {}, 1},
      {"access_denied removed", 403, R"({"error":"access_denied","reason":"removed"})", "Removed", {}, 1},
      {"denied other reason", 200, R"({"status":"denied","reason":"nope"})", "Declined", {}, 1},
      {"expired", 200, R"({"status":"expired"})", "Expired", {}, 1},
      {"expired_token under 400", 400, R"({"error":"expired_token"})", "Expired", {}, 1},
      {"status not a string", 200, R"({"status":5,"error":"approved"})", unrecognised + "200)", {}, 1},
      {"unknown word", 200, R"({"status":"maybe"})", unrecognised + "200)", {}, 1},
      {"html 404", 404, "<html>not here</html>", unrecognised + "404)", {}, 1},
      {"html 503 retried", 503, "<html>busy</html>", "Declined", {}, 2},
      {"401 retried", 401, "nope", "Declined", {}, 2},
      {"408 retried", 408, "", "Declined", {}, 2},
      {"425 retried", 425, "", "Declined", {}, 2},
      {"429 retried", 429, "", "Declined", {}, 2},
      {"device_id fraction", 200, R"({"status":"approved","device_id":4.2,"band_id":"b","band_name":"n"})",
       "pairing failed: unexpected server response: approved response lacks device_id", {}, 1},
      {"device_id null", 200, R"({"status":"approved","device_id":null,"band_id":"b","band_name":"n"})",
       "pairing failed: unexpected server response: approved response lacks device_id", {}, 1},
      {"band_name missing", 200, R"({"status":"approved","device_id":"d","band_id":7})",
       "pairing failed: unexpected server response: approved response lacks band_name", {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Flow f;
    // The spare denial is used only if the row's reply keeps the flow polling; otherwise it is
    // never asked for.
    f.pairing.script_polls({Reply::json(row.body, row.status), denied()});
    auto out = f.run();
    EXPECT_EQ(failure_of(out), row.outcome);
    EXPECT_EQ(f.progress.notices, row.notices);
    // Needed beside the outcome, because "Declined" alone does not tell a denial in the row's own
    // reply (one poll) from a reply that was retried until the spare denial (two polls).
    EXPECT_EQ(f.pairing.polls(), row.polls);
  }
}

TEST(Pairing, ApprovedBandBoundOnlyForTheJsonLiteralTrue) {
  // These are spliced in as raw JSON, so the first is the string "true" and not the literal; none
  // of the four may count as bound.
  for (const char* bound : {R"("true")", "1", "null", "false"}) {
    SCOPED_TRACE(bound);
    Flow f;
    f.pairing.script_polls({Reply::json(std::string(R"({"status":"approved","device_id":-5,"band_id":"b",)") +
                                        R"("band_name":"n","band_bound":)" + bound + "}")});
    auto out = f.run();
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->band_bound);
    // Whole numbers below zero are valid ids as well and keep their sign as text.
    EXPECT_EQ(out->device.device_id, "-5");
  }
}

TEST(Pairing, SlowDownAddsFiveSecondsEachTime) {
  Flow f;
  f.pairing.script_polls({Reply::json(R"({"status":"slow_down"})"), Reply::json(R"({"error":"slow_down"})"),
                          pending(), denied()});
  EXPECT_EQ(failure_of(f.run()), "Declined");
  // The interval starts at 5, so the first poll is at 5. Each slow_down adds 5 for good: 10 more
  // seconds lead to 15, then 15 more to 30. The plain pending leaves the interval at 15, which
  // gives 45.
  EXPECT_EQ(f.polls(), (std::vector<std::int64_t>{5, 15, 30, 45}));
}

TEST(Pairing, TwoNetworkFailuresInARowReportOfflineOnce) {
  Flow f;
  // The pending after the first broken poll ends that run of failures. Without that reset, the
  // next broken poll would already count as the second and report offline one poll early.
  f.pairing.script_polls({FakePairing::broken(), pending(), FakePairing::broken(), FakePairing::broken(),
                          FakePairing::broken(), pending(), denied()});
  EXPECT_EQ(failure_of(f.run()), "Declined");
  // One failure alone says nothing; the second in a row says offline, the third nothing more,
  // and the next reply of the server clears it.
  EXPECT_EQ(f.progress.notices, (std::vector<std::string>{"offline", "cleared"}));
  EXPECT_EQ(f.pairing.polls(), 7u);
}

TEST(Pairing, AReasonRepeatedAfterAnOutageIsNotAnnouncedAgain) {
  Flow f;
  // The second plan_full repeats the first and says nothing. After the outage the same reason
  // returns, so only the end of "offline" is reported. The pending without a reason then gives the
  // last "cleared", since the reason itself has gone.
  f.pairing.script_polls({pending(R"(,"reason":"plan_full")"), pending(R"(,"reason":"plan_full")"),
                          FakePairing::broken(), FakePairing::broken(), pending(R"(,"reason":"plan_full")"),
                          pending(), denied()});
  EXPECT_EQ(failure_of(f.run()), "Declined");
  EXPECT_EQ(f.progress.notices, (std::vector<std::string>{"reason plan_full", "offline", "cleared", "cleared"}));
}

TEST(Pairing, PollsUntilTheDeadlineThenExpiresWithoutAnotherPoll) {
  Flow f;
  auto out = f.run();
  EXPECT_EQ(failure_of(out), "Expired");
  EXPECT_EQ(out.error().to_string(), "pairing code expired; run `larkspire pair` again");
  const auto polls = f.polls();
  // A lifetime of 600 at one poll per 5 seconds makes 120 polls. The last falls exactly on the
  // deadline and is still sent; the one due at 605 is not.
  ASSERT_EQ(polls.size(), 120u);
  EXPECT_EQ(polls.front(), 5);
  EXPECT_EQ(polls.back(), 600);
}

TEST(Pairing, AZeroIntervalStillWaitsASecondBetweenPolls) {
  Flow f;
  f.pairing.set_start_reply(Reply::json(
      R"({"device_code":"dc-1","user_code":"x","verification_uri":"https://v/","expires_in":3,"interval":0})"));
  EXPECT_EQ(failure_of(f.run()), "Expired");
  // The interval of 0 is raised to 1, so a lifetime of 3 leaves polls at 1, 2 and 3, the last
  // again on the deadline itself. Without the raise the flow would poll with no pause.
  EXPECT_EQ(f.polls(), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(Pairing, AZeroLifetimeEndsAfterOneWaitWithoutPolling) {
  Flow f;
  f.pairing.set_start_reply(Reply::json(
      R"({"device_code":"dc-1","user_code":"x","verification_uri":"https://v/","expires_in":0,"interval":0})"));
  const auto before = f.clock.now();
  EXPECT_EQ(failure_of(f.run()), "Expired");
  EXPECT_EQ(f.pairing.polls(), 0u);
  // The wait comes before the deadline check: the flow sleeps its minimum of one second, finds 1
  // past a lifetime of 0, and ends without a request.
  EXPECT_EQ(f.clock.now() - before, 1s);
}

TEST(Pairing, AHugeLifetimeAndIntervalDoNotOverflow) {
  Flow f;
  // The lifetime is the largest 64-bit unsigned value. A deadline that wrapped round could lie in
  // the past and end the run as "Expired"; the expected "Declined" shows that polling went on.
  f.pairing.set_start_reply(Reply::json(R"({"device_code":"dc-1","user_code":"x","verification_uri":"https://v/",)"
                                        R"("expires_in":18446744073709551615,"interval":1})"));
  f.pairing.script_polls({Reply::json(R"({"status":"slow_down"})"), denied()});
  EXPECT_EQ(failure_of(f.run()), "Declined");
  // The first poll comes after 1 second; slow_down lifts the interval from 1 to 6, so the next is
  // at 7.
  EXPECT_EQ(f.polls(), (std::vector<std::int64_t>{1, 7}));
}

TEST(Pairing, StopDuringAWaitCancels) {
  Flow f;
  // The stop is raised while the first poll is being handled, so it takes effect by the wait that
  // would lead to a second one.
  f.pairing.on_poll([&](const LoggedRequest&) { async::raise_stop(*f.stop.sender); });
  auto out = f.run();
  ASSERT_FALSE(out);
  // Cancelling is not one of the named pairing failures, so callers must be ready for an error
  // whose failure() is null.
  EXPECT_EQ(out.error().failure(), nullptr);
  EXPECT_EQ(out.error().to_string(), "cancelled");
  EXPECT_EQ(f.pairing.polls(), 1u);
  EXPECT_FALSE(std::filesystem::exists(state::device_state_path(f.env.dirs)));
}

TEST(Pairing, SetupTokenFlowShowsTheConfirmCodeAndSendsTheTrimmedToken) {
  Flow f;
  f.pairing.script_polls({Reply::json(R"({"status":"approved","device_id":"d","band_id":"b","band_name":"The Wrens"})")});
  auto out = f.run("  tok-123\n");
  ASSERT_TRUE(out) << out.error().to_string();
  // In this flow the page is the server's own address with "/devices" added, and the band name is
  // known before approval.
  EXPECT_EQ(f.progress.calls,
            (std::vector<std::string>{"confirm K7Q-29 " + f.svc.url() + "/devices The Wrens 600"}));
  const auto starts = f.svc.requests_to("POST", "/api/v1/pair/token-start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(starts[0].body)["token"], "tok-123");
  // The two flows start on different routes; a token must not also ask for a device code.
  EXPECT_EQ(f.svc.count("POST", "/api/v1/pair/start"), 0u);
  EXPECT_EQ(f.pairing.bad_signatures(), 0u);
}

TEST(Pairing, StartFailures) {
  struct Row {
    const char* what;
    bool token;
    Reply reply;
    std::string outcome;
  };
  // A 404 web page or a body that cannot be read as a start reply means the address is wrong
  // (NotAServer), while a 500 is still taken as the server's own error. For a refused token the
  // server's "message" is shown as it stands, and a refusal without JSON falls back to a text with
  // the status.
  const std::vector<Row> rows = {
      {"device-code 500", false, Reply::json("boom", 500), "pairing request failed: server returned HTTP 500: boom"},
      {"device-code 403", false, Reply::json("{}", 403),
       "pairing request failed: device revoked or key replaced (HTTP 403)"},
      {"device-code bad body", false, Reply::json(R"({"device_code":1})"), "NotAServer"},
      {"device-code web page", false, Reply::json("<!doctype html><title>Hi</title>"), "NotAServer"},
      {"device-code missing route", false, Reply::json("<html>Not Found</html>", 404), "NotAServer"},
      {"token refused", true, Reply::json(R"({"error":"nope","message":"That link was used already."})", 403),
       "That link was used already."},
      {"token refused without JSON", true, Reply::json("<html>", 500),
       "The server refused the setup link (HTTP 500)."},
      {"token start bad body", true, Reply::json(R"({"device_code":"x"})"), "NotAServer"},
      {"token start missing route", true, Reply::json("<html>Not Found</html>", 404), "NotAServer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Flow f;
    if (row.token)
      f.pairing.set_token_start_reply(row.reply);
    else
      f.pairing.set_start_reply(row.reply);
    auto out = f.run(row.token ? std::optional<std::string>("tok") : std::nullopt);
    EXPECT_EQ(failure_of(out), row.outcome);
    // Nothing may be shown before a start reply has been read in full, or the user would see a
    // code that cannot work.
    EXPECT_TRUE(f.progress.calls.empty());
    EXPECT_EQ(f.pairing.polls(), 0u);
  }
}

TEST(Pairing, UnreachableServerIsTheNetworkFailure) {
  std::string dead;
  {
    // The service ends with this scope, which leaves a well-formed address that nothing listens on
    // any more.
    FakeService gone;
    dead = gone.url();
  }
  for (bool token : {false, true}) {
    Flow f;
    auto out = f.run(token ? std::optional<std::string>("tok") : std::nullopt, std::nullopt, dead);
    EXPECT_EQ(failure_of(out), "Network");
    EXPECT_EQ(out.error().to_string(), "could not reach the server");
  }
}

// Something that answers in another protocol is reachable, so it is not a network failure.
TEST(Pairing, AnAnswerThatIsNotHttpIsNotAServerRatherThanUnreachable) {
  lk::testing::RawHttpCapture garbage("SSH-2.0-OpenSSH_9.0\r\nProtocol mismatch.\r\n");
  for (bool token : {false, true}) {
    Flow f;
    auto out = f.run(token ? std::optional<std::string>("tok") : std::nullopt, std::nullopt, garbage.url());
    EXPECT_EQ(failure_of(out), "NotAServer");
    EXPECT_EQ(out.error().to_string(), "the server answered, but not as a Larkspire server; check the address");
    EXPECT_TRUE(f.progress.calls.empty());
  }
}

TEST(Pairing, AlreadyPairedStopsBeforeAnyRequestWithTheBandNameQuoted) {
  Flow f;
  state::DeviceState paired{"https://x", "pc", "d", "b", "The \"Wrens\"\n\x1b", true, true, false};
  ASSERT_TRUE(state::save_device_state(paired, state::device_state_path(f.env.dirs)));
  auto out = f.run();
  // Quotes, the newline and the escape character in the name come out as visible escapes, so a
  // band name cannot break the line or send control codes to a terminal.
  EXPECT_EQ(failure_of(out),
            "already paired to band \"The \\\"Wrens\\\"\\n\\u{1b}\"; run `larkspire unpair` first");
  EXPECT_TRUE(f.svc.requests().empty());
}

TEST(Pairing, AnUnpairedDeviceTomlIsReplaced) {
  Flow f;
  // Only a file that says it is paired stops the flow. This one does not, so it is overwritten as
  // a whole, and its revoked mark does not carry over.
  state::DeviceState old{"https://x", "pc", "d", "b", "Old", false, false, true};
  ASSERT_TRUE(state::save_device_state(old, state::device_state_path(f.env.dirs)));
  f.pairing.script_polls({Reply::json(R"({"status":"approved","device_id":"d2","band_id":"b2","band_name":"New"})")});
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.saved()->band_name, "New");
  EXPECT_FALSE(f.saved()->revoked);
}

TEST(Pairing, AnAddressWithAPasswordIsRefusedBeforeAnything) {
  Flow f;
  std::string server = f.svc.url();
  server.insert(std::string_view("http://").size(), "me:secret@");
  auto out = f.run(std::nullopt, std::nullopt, server);
  ASSERT_FALSE(out);
  // The refusal may name the problem but must not repeat the password, since error texts get shown
  // and logged.
  EXPECT_EQ(out.error().to_string().find("secret"), std::string::npos);
  EXPECT_TRUE(f.svc.requests().empty());
  // No key file either: the address is checked before the device key is created.
  EXPECT_FALSE(std::filesystem::exists(state::device_key_path(f.env.dirs)));
}

TEST(Pairing, AnUnreadableDeviceTomlEndsTheFlow) {
  Flow f;
  // Text that is not valid TOML. The flow must not treat such a file as absent, or it would pair
  // over a state it could not read.
  lk::testing::write_file(state::device_state_path(f.env.dirs), "paired = \"yes\"\n[[[");
  auto out = f.run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().failure(), nullptr);
  EXPECT_TRUE(f.svc.requests().empty());
}

// Only ASCII letters and digits count, in upper case. When exactly eight are left they are shown
// as two groups of four; with any other count the code is returned just as it came, as with
// "xy-z", which keeps its lower case.
TEST(PairingText, UserCodeDisplayForm) {
  EXPECT_EQ(format_user_code("abcd1234"), "ABCD-1234");
  EXPECT_EQ(format_user_code("AB-CD-12-34"), "ABCD-1234");
  EXPECT_EQ(format_user_code("ABC-DEF"), "ABC-DEF");
  EXPECT_EQ(format_user_code("xy-z"), "xy-z");
  EXPECT_EQ(format_user_code("ab cd 12 34 é"), "ABCD-1234");
}

TEST(PairingText, JsonFieldText) {
  // "i" and "n" are the ends of the signed 64-bit range and "big" is one past the upper end. "f"
  // and "e" have whole values but are written as fractions or exponents, which is enough to refuse
  // them.
  auto object = *json::parse_strict(
      R"({"s":"x","i":9223372036854775807,"n":-9223372036854775808,"big":9223372036854775808,)"
      R"("f":1.0,"e":1e3,"b":true,"z":null,"a":[],"o":{}})");
  EXPECT_EQ(json_field_text(object, "s"), "x");
  EXPECT_EQ(json_field_text(object, "i"), "9223372036854775807");
  EXPECT_EQ(json_field_text(object, "n"), "-9223372036854775808");
  for (const char* bad : {"big", "f", "e", "b", "z", "a", "o", "missing"}) {
    SCOPED_TRACE(bad);
    // A field of the wrong type and a missing field give the same error, which names only the
    // field.
    EXPECT_EQ(json_field_text(object, bad), std::unexpected(ApiError{ProtocolError{std::string("approved response lacks ") + bad}}));
  }
}

TEST(PairingText, FailureTextsAndStartErrors) {
  EXPECT_EQ(pair_failure_text(PairFailure::Declined), "pairing was declined");
  EXPECT_EQ(pair_failure_text(PairFailure::Removed), "this computer was removed before it finished connecting");
  EXPECT_FALSE(answered_but_not_larkspire(ApiError{NetworkError{"connection refused"}}));
  // A NetworkError counts as an answer only when its second field is set; a refused connection
  // leaves it unset and stays a plain network failure.
  EXPECT_TRUE(answered_but_not_larkspire(ApiError{NetworkError{"HTTP/0.9", true}}));
  EXPECT_FALSE(answered_but_not_larkspire(ApiError{StatusError{500, "x"}}));
  EXPECT_FALSE(answered_but_not_larkspire(ApiError{TokenError{404, "not_found", std::nullopt}}));
  EXPECT_EQ(pairing_request_error(ApiError{StatusError{500, "x"}}).chain(),
            (std::vector<std::string>{"pairing request failed", "server returned HTTP 500: x"}));
  // A TokenError stands alone, without the "pairing request failed" line that a StatusError gets
  // in front of it.
  EXPECT_EQ(pairing_request_error(ApiError{TokenError{403, "", std::nullopt}}).chain().size(), 1u);
}

TEST(PairingText, A500PollReplyKeepsTheStartOfItsBody) {
  const std::string body(300, 'x');
  // A retried status is returned as an error, with the body cut from 300 characters to its first
  // 200, so a long error page does not fill the message.
  auto r = classify_poll_reply(502, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ApiError{StatusError{502, std::string(200, 'x')}}));
}

}  // namespace
}  // namespace lk::api
