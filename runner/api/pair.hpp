// Pairing this computer with a band: the one procedure behind both the `pair` command and the
// service's pairing task.
//
// `run_pairing` starts a pairing on the web service, either with a short user code that a
// band admin enters on the verification page (device-code flow) or with a one-time setup
// token that a band admin created (setup-token flow, which shows a confirm code), then polls
// until the band answers, and on approval writes `device.toml`. It reports through a
// `PairingProgress` (the console or the status hub) and never asks the user to confirm the
// band: it returns `band_bound` and leaves that to its caller.
//
// Contract:
// - Nothing is written to disk before the approval except a newly created device key.
// - The three pairing requests go through the bare (unsigned) client as JSON, on the blocking
//   pool; a request in flight always runs to its end (the client's own time-outs apply).
// - The stop signal is honoured only during the waits between polls ("cancelled").
// - Time comes from the injected clock of the `PairingEnv`: tests drive it by hand.
// - Failures are values: a `PairFailure` (declined, expired, removed, unreachable, not this
//   web service) that the
//   caller can tell apart by variant, or any other error as an `Error` chain.
//
// Thread-safety: one run is one coroutine; it shares only the read-only environment, the
// progress reporter (called from the run's own thread of execution, one call at a time) and
// the stop receiver, which must outlive the run.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "common/async/stop.hpp"
#include "common/error/error.hpp"
#include "common/json/json.hpp"
#include "runner/api/api.hpp"
#include "runner/state/device.hpp"
#include "runner/state/dirs.hpp"
#include "runner/state/keystore.hpp"

namespace lk::api {

// How a pairing ended without success, as the caller tells it apart from other errors.
// NotAServer: the address answered the start request, but not as this web service does (a
// web page, JSON of another shape, a missing route, or no HTTP at all).
enum class PairFailure { Declined, Expired, Removed, Network, NotAServer };

// "pairing was declined", "pairing code expired; run `larkspire pair` again", "this computer
// was removed before it finished connecting", "could not reach the server", "the server
// answered, but not as a Larkspire server; check the address".
std::string_view pair_failure_text(PairFailure f);
// The variant's own name: "Declined", "Expired", "Removed", "Network", "NotAServer".
std::string_view pair_failure_name(PairFailure f);

// The error of a pairing run: a `PairFailure`, or any other error with its chain.
struct PairError {
  std::variant<PairFailure, Error> detail;

  const PairFailure* failure() const { return std::get_if<PairFailure>(&detail); }
  // A failure as a one-line chain of its text; any other error as it is.
  Error to_error() const;
  // The whole chain joined with ": ".
  std::string to_string() const { return to_error().to_string(); }
  friend bool operator==(const PairError&, const PairError&) = default;
};

// The pairing notice of the status hub: the server keeps the pairing pending for a shown
// reason ("plan_full", "band_paused"), the reason went away, or two polls in a row failed to
// reach the server.
struct PairingNotice {
  enum class Kind { Reason, Cleared, Offline };
  Kind kind = Kind::Cleared;
  std::string reason;  // with Reason
  friend bool operator==(const PairingNotice&, const PairingNotice&) = default;
};

// Where a run reports. Calls come one at a time from the run.
class PairingProgress {
 public:
  virtual ~PairingProgress() = default;
  // Device-code flow: the code in display form, the page where it is entered, that page with
  // the code filled in (the page itself when the server gives none), its lifetime.
  virtual void code_ready(std::string_view display_code, std::string_view verification_uri, std::string_view link,
                          std::uint64_t expires_in) = 0;
  // Setup-token flow: the confirm code, the band's computers page, the band's name when the
  // server gave it, the lifetime.
  virtual void confirm_ready(std::string_view confirm_code, std::string_view page,
                             const std::optional<std::string>& band_name, std::uint64_t expires_in) = 0;
  virtual void notice_changed(const PairingNotice& notice) = 0;
};

// Whether a failed start request means the address is not this web service: a reply it
// cannot use, a route it does not have (404, 405), or an answer that is not HTTP.
bool answered_but_not_larkspire(const ApiError& e);

struct PairingResult {
  state::DeviceState device;  // exactly as saved
  bool band_bound = false;    // the server already binds the pairing to the band
  friend bool operator==(const PairingResult&, const PairingResult&) = default;
};

using PairOutcome = std::expected<PairingResult, PairError>;

// Where a run keeps its files and reads its time.
struct PairingEnv {
  state::RunnerDirs dirs;                            // device.toml and device.key live in dirs.config
  async::Clock* clock = nullptr;                     // null: the system's monotonic clock
  ClientOptions client;                              // tests: a test certificate authority
  std::optional<std::string> host_name_override;     // tests: the computer's name in place of the system's
};

inline constexpr std::uint64_t kSlowDownStep = 5;  // seconds added to the interval by "slow_down"
// A server interval of 0 would poll without pause; the wait is at least this long.
inline constexpr std::uint64_t kMinPollWait = 1;

// Runs one pairing. `token` given: the setup-token flow, else the device-code flow.
asio::awaitable<PairOutcome> run_pairing(const PairingEnv& env, std::string server,
                                         std::optional<std::string> device_name, std::optional<std::string> token,
                                         PairingProgress& progress, async::StopReceiver& stop);

// The body of POST /api/v1/pair/start (and, with "token" added, /api/v1/pair/token-start):
// arch, device_name, os, pop_sig (the key's signature over the pairing form for the client's
// host), pubkey, runner_version.
Result<nlohmann::json> pair_request_body(const ApiClient& client, const state::DeviceKey& key,
                                         std::string_view device_name);

// The user code for display: its ASCII letters and digits upper-cased as "XXXX-XXXX" when
// there are exactly eight, else the code exactly as received.
std::string format_user_code(std::string_view code);

// One field of an approved poll reply as text: a string as it is, an integer that fits a
// signed 64-bit number as its decimal text; anything else is Protocol "approved response
// lacks {}".
ApiResult<std::string> json_field_text(const json::Value& object, std::string_view field);

// The error of a failed start request other than a network failure: the Token kind is its
// own text alone; every other kind is "pairing request failed" over the error's text.
Error pairing_request_error(const ApiError& e);

// What one poll reply means.
struct PollReply {
  enum class Kind { Approved, Pending, SlowDown, Declined, Removed, Expired };
  Kind kind = Kind::Pending;
  std::optional<std::string> reason;  // Pending: "plan_full" or "band_paused"
  // Approved:
  std::string device_id;
  std::string band_id;
  std::string band_name;
  bool band_bound = false;
  friend bool operator==(const PollReply&, const PollReply&) = default;
};

// Classifies a poll reply by its body whatever the HTTP status; an unusable reply is an
// ApiError: Status (with the first 200 characters of the body) for 5xx and for the statuses
// that are retried (401, 408, 425, 429), else Protocol "unrecognised poll reply (HTTP {})".
// An approval that lacks a field is that field's Protocol error.
ApiResult<PollReply> classify_poll_reply(std::uint16_t status, std::string_view body);

}  // namespace lk::api
