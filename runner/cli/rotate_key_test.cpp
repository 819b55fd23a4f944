// `rotate-key` against the fake web service, which checks both signatures over its own
// rebuild of the rotation form and then accepts only the new key for logins.
#include "runner/cli/rotate_key.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runner/api/session.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/state/keystore.hpp"
#include "testing/fake_service.hpp"
#include "testing/hermetic.hpp"

namespace lk::cli {
namespace {

namespace fs = std::filesystem;
using lk::testing::Fault;

// Must decode as a device id: the rotation decodes it before signing, and an id that does not
// decode ends the run as refused with no rotate request sent.
constexpr const char* kDeviceId = "0123456789abcdef0123456789abcdef";

// A paired, confirmed device that the fake service already knows. The constructor leaves
// everything a successful run needs, so a test changes only the one thing it is about, by
// injecting a fault or saving another device state.
struct Rig {
  lk::testing::FakeService svc;
  // Folders of its own, so that the cases of a table never meet.
  state::RunnerDirs dirs;
  // The key from before any rotation. It stays here after device.key is replaced, so a test can
  // still try to log in with it. Optional because it gets its value only in the constructor body.
  std::optional<state::DeviceKey> key;
  std::string out;

  Rig() {
    const fs::path root = lk::testing::make_temp_dir("rotate");
    // The folders come first, since both the key file and the device state are written below them.
    // The file and the service must get the same key, or no login would succeed.
    dirs = {root / "config", root / "data"};
    key = *state::generate_device_key();
    EXPECT_TRUE(state::create_device_key_file(state::device_key_path(dirs), *key));
    svc.register_device(kDeviceId, key->public_key());
    save(device(true, false));
  }
  state::DeviceState device(bool confirmed, bool revoked) const {
    // Filled by position: the server URL is first and the paired, confirmed and revoked flags are
    // last, with paired fixed to true.
    return {svc.url(), "rehearsal-pc", kDeviceId, "band-1", "The Wrens", true, confirmed, revoked};
  }
  // ASSERT_TRUE needs a function that returns void, and when it fails it leaves this helper, not
  // the test that called it.
  void save(const state::DeviceState& d) { ASSERT_TRUE(state::save_device_state(d, state::device_state_path(dirs))); }

  // Runs one rotation and puts what it printed into `out`, replacing the text of an earlier run.
  // The stream is read before fclose because a tmpfile is deleted when it is closed.
  Result<int> run() {
    std::FILE* f = std::tmpfile();
    auto r = rotate_device_key_blocking(dirs, f);
    out = lk::testing::stream_contents(f);
    std::fclose(f);
    return r;
  }
  // Gives the full error text with its contexts. An unexpected success is recorded as a failure
  // and returns a marker, so error() is not called on a result that holds a value.
  std::string error_of_run() {
    auto r = run();
    EXPECT_FALSE(r);
    return r ? std::string("(succeeded)") : r.error().to_string();
  }
  // Spelled out instead of using kNextKeyName, so that a changed constant fails the tests that
  // look for the kept file.
  fs::path next_path() const { return dirs.config / "device.key.next"; }
  std::string stored_key() const { return lk::testing::read_file(state::device_key_path(dirs)); }
  static std::string seed_of(const state::DeviceKey& k) { return std::string(k.seed().begin(), k.seed().end()); }

  // Whether the fake signs this key in now.
  bool logs_in_with(const state::DeviceKey& k) {
    // A new client for each call, so no session of the rotation is reused and the key alone
    // decides. The call logs in through the service, so login counts have to be checked before it.
    api::DeviceClient client(*api::new_api_client(svc.url()), kDeviceId, k);
    return api::ensure_session(client, true).has_value();
  }
};

TEST(RotateKey, TheServerTakesTheNewKeyAndTheOldOneStopsWorking) {
  Rig rig;
  // Read before the run, which replaces the file.
  const std::string old_seed = rig.stored_key();
  ASSERT_EQ(rig.run(), 0);
  EXPECT_EQ(rig.out, "Key rotated.\n");
  EXPECT_FALSE(fs::exists(rig.next_path()));
  EXPECT_NE(rig.stored_key(), old_seed);
  // Loaded from device.key, which shows that the renamed side file is a complete key and the one
  // the service accepted.
  auto fresh = state::load_device_key(state::device_key_path(rig.dirs));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(rig.logs_in_with(*fresh));
  // The service must have replaced the key and not merely added a second one.
  EXPECT_FALSE(rig.logs_in_with(*rig.key));

  const auto sent = rig.svc.requests_to("POST", std::string(kRotatePath));
  // An accepted first request is not sent again.
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["device_id"], kDeviceId);
  // Exactly device_id, nonce, new_pubkey, sig_old and sig_new; one more field would fail here.
  EXPECT_EQ(body.size(), 5u);
  EXPECT_TRUE(sent[0].header("Authorization").starts_with("Bearer "));
}

TEST(RotateKey, OneFreshLoginAndResendAfterA401) {
  Rig rig;
  // The fault answers one request only. The first POST gets the 401 and the resend, with the same
  // body, nonce and signatures, reaches the service's normal handling.
  rig.svc.inject("POST", std::string(kRotatePath), Fault{.status = 401});
  ASSERT_EQ(rig.run(), 0);
  EXPECT_EQ(rig.svc.count("POST", std::string(kRotatePath)), 2u);
  // One login before the first send and one forced by the 401. This is checked before logs_in_with
  // adds its own.
  EXPECT_EQ(rig.svc.count("POST", "/api/v1/runner/session"), 2u);
  EXPECT_TRUE(rig.logs_in_with(*state::load_device_key(state::device_key_path(rig.dirs))));
}

// Refused before the rotate request went out, or refused by the server: the new key is of no
// use and goes; the old one stays.
TEST(RotateKey, RefusalsDeleteTheNewKeyAndKeepTheOld) {
  const std::string failed = "rotation failed, old key kept: ";
  // `path` and `fault` say which request is answered wrongly and how, `times` for how many
  // requests in a row. `rotates` is the number of rotate requests the service must have seen, 0
  // when the run ends before sending one.
  struct Case {
    const char* name;
    std::string path;
    Fault fault;
    int times;
    std::string error;
    std::size_t rotates;
  };
  // "second 401" needs the fault twice: the first leads to a new login and a resend, the second is
  // final, so two rotate requests are counted. The 500 on the challenge is still a refusal,
  // although a 500 on the rotate request would not be, because no rotate request has gone out yet.
  const Case cases[] = {
      {"second 401", std::string(kRotatePath), Fault{.status = 401, .body = "no"}, 2,
       failed + "server returned HTTP 401: no", 2},
      {"403", std::string(kRotatePath), Fault{.status = 403}, 1, failed + "device revoked or key replaced (HTTP 403)", 1},
      {"other 4xx", std::string(kRotatePath), Fault{.status = 400, .body = R"({"error":"bad_signature"})"}, 1,
       failed + R"(server returned HTTP 400: {"error":"bad_signature"})", 1},
      {"nonce that does not decode", "/api/v1/runner/challenge", Fault{.body = R"({"nonce":"not a nonce"})"}, 1,
       failed + "unexpected server response: nonce is not hex/base64", 0},
      {"challenge refused", "/api/v1/runner/challenge", Fault{.status = 500, .body = "down"}, 1,
       failed + "server returned HTTP 500: down", 0},
      {"login refused", "/api/v1/runner/session", Fault{.status = 403}, 1,
       failed + "device revoked or key replaced (HTTP 403)", 0},
  };
  for (const Case& c : cases) {
    Rig rig;
    const std::string old_seed = rig.stored_key();
    rig.svc.inject("POST", c.path, c.fault, c.times);
    EXPECT_EQ(rig.error_of_run(), c.error) << c.name;
    EXPECT_EQ(rig.out, "") << c.name;
    EXPECT_FALSE(fs::exists(rig.next_path())) << c.name;
    EXPECT_EQ(rig.stored_key(), old_seed) << c.name;
    EXPECT_EQ(rig.svc.count("POST", std::string(kRotatePath)), c.rotates) << c.name;
    // The run has used up the injected faults, so this login gets the service's own answer about
    // the old key.
    EXPECT_TRUE(rig.logs_in_with(*rig.key)) << c.name;
  }
}

// The rotate request ended without a clear answer: the server may hold the new key already,
// so its only copy stays, and the next run refuses until the user settles it.
TEST(RotateKey, AnUnclearOutcomeKeepsTheNewKeyAndTheNextRunRefuses) {
  // `faults` are used in order, one for each rotate request. `cause` is only the start of the API
  // error, since the transport adds its own wording after "network error: ".
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::string cause;
  };
  const Case cases[] = {
      // Two drops: the HTTP client sends once more by itself when a reused connection dies.
      {"dropped connection", {Fault{.drop = true}, Fault{.drop = true}}, "network error: "},
      {"503", {Fault{.status = 503, .body = "busy"}}, "server returned HTTP 503: busy"},
      {"503 on the resend after a 401", {Fault{.status = 401}, Fault{.status = 503, .body = "busy"}},
       "server returned HTTP 503: busy"},
  };
  for (const Case& c : cases) {
    Rig rig;
    const std::string old_seed = rig.stored_key();
    for (const Fault& f : c.faults) rig.svc.inject("POST", std::string(kRotatePath), f);
    const std::string error = rig.error_of_run();
    const std::string lead = "rotation outcome unknown; the new key stays in " + rig.next_path().string() + ": ";
    EXPECT_TRUE(error.starts_with(lead + c.cause)) << c.name << ": " << error;
    // Stops the whole test, as the checks below read this file.
    ASSERT_TRUE(fs::exists(rig.next_path())) << c.name;
    EXPECT_EQ(rig.stored_key(), old_seed) << c.name;
    // The kept file must load as a key, because finishing by hand means moving it to device.key.
    EXPECT_TRUE(state::load_device_key(rig.next_path())) << c.name;

    // Taken before the second run, to show that the run stops before it generates a key and writes
    // over this one.
    const std::string next_key = lk::testing::read_file(rig.next_path());
    EXPECT_EQ(rig.error_of_run(),
              rig.next_path().string() +
                  " exists: a previous rotation may have been interrupted. If `larkspire status` works, delete it; if "
                  "the server rejects the current key, move it to device.key")
        << c.name;
    EXPECT_EQ(lk::testing::read_file(rig.next_path()), next_key) << c.name;
  }
}

TEST(RotateKey, RefusedLocallyBeforeAnythingIsWritten) {
  // The reasons come from refusal_reason itself, so the cases check which reason is reported and
  // not its wording.
  const auto not_confirmed = *state::refusal_reason({"s", "n", "d", "b", "B", true, false, false});
  const auto revoked = *state::refusal_reason({"s", "n", "d", "b", "B", true, true, true});
  struct Case {
    const char* name;
    std::optional<state::DeviceState> device;  // none: no device.toml
    std::string error;
  };
  // Only lends device() to the table; each case runs in a Rig of its own.
  Rig base;
  // "not paired" has two sources: no state file at all, and a state whose paired flag is false.
  // The last case has both faults and expects the revoked text, so revocation is reported ahead of
  // the missing confirmation.
  const Case cases[] = {
      {"no device.toml", std::nullopt, "not paired"},
      {"not paired", state::DeviceState{}, "not paired"},
      {"unconfirmed", base.device(false, false), "cannot rotate: " + not_confirmed},
      {"revoked and unconfirmed", base.device(false, true), "cannot rotate: " + revoked},
  };
  for (const Case& c : cases) {
    Rig rig;
    // The constructor saved a paired state, which must go or the case without device.toml would
    // find it.
    fs::remove(state::device_state_path(rig.dirs));
    if (c.device) rig.save(*c.device);
    EXPECT_EQ(rig.error_of_run(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(rig.next_path())) << c.name;
    EXPECT_EQ(rig.svc.requests().size(), 0u) << c.name;
  }
}

// runner.toml's server wins over device.toml's: its host is the one signed.
TEST(RotateKey, TheServerOfRunnerTomlIsUsedAndSigned) {
  Rig rig;
  auto d = rig.device(true, false);
  // Must not be the server used: the run succeeds only if the value from runner.toml takes its
  // place.
  d.server = "https://old-server.example";
  rig.save(d);
  lk::testing::write_file(state::runner_config_path(rig.dirs), "server = \"" + rig.svc.url() + "\"\n");
  ASSERT_EQ(rig.run(), 0);
  EXPECT_EQ(rig.svc.count("POST", std::string(kRotatePath)), 1u);
}

// A client that cannot be built leaves the side file, as a crash at that point would.
TEST(RotateKey, PlainHttpToAnotherComputerIsRefusedByTheClient) {
  Rig rig;
  auto d = rig.device(true, false);
  d.server = "http://band.example";
  rig.save(d);
  const std::string old_seed = rig.stored_key();
  // The error has no "rotation failed" lead, because building the client fails before the server
  // is asked.
  EXPECT_EQ(rig.error_of_run(), "server URL must be https (got http://); plain http is only allowed for localhost");
  EXPECT_TRUE(fs::exists(rig.next_path()));
  EXPECT_EQ(rig.stored_key(), old_seed);
}

}  // namespace
}  // namespace lk::cli
