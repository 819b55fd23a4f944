/*
 * Runs one pairing from the start request to the saved device state. run_pairing first checks the
 * address, refuses a computer that is already paired and loads or creates the device key; the
 * signed body from pair_request_body then goes out in one of two start requests. The device code
 * from the reply drives the poll loop, in which classify_poll_reply decides what a body means and
 * run_pairing decides whether to wait, report or end. The HTTP helpers block, so the coroutine
 * hands them to a pool and awaits each before going on. Failures travel as ApiError until
 * run_pairing turns them into a PairFailure or an Error chain.
 */
#include "runner/api/pair.hpp"

#include <unistd.h>

#include <climits>
#include <limits>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/async/blocking.hpp"
#include "common/log/log.hpp"
#include "common/codec/base64.hpp"
#include "common/text/utf8.hpp"
#include "runner/api/async_api.hpp"
#include "runner/state/canon.hpp"

#ifndef LK_RUNNER_VERSION
#error "LK_RUNNER_VERSION must come from the build"
#endif

// g++ 12: every job handed to the blocking pool is a named local before it is awaited, and no
// co_await sits inside ?:, an initializer list or a default argument.

namespace lk::api {
namespace {

using Clock = async::Clock;

spdlog::logger& pair_log() { return log::logger("larkspire::pair"); }

// Built in place: g++ 12 takes the move of a temporary's variant for a read of the alternative
// it does not hold.
std::unexpected<PairError> pair_fail(PairFailure f) { return std::unexpected<PairError>(std::in_place, std::move(f)); }
std::unexpected<PairError> pair_fail(Error e) { return std::unexpected<PairError>(std::in_place, std::move(e)); }

// Longest wait between two polls: about 31 years, so the clock's arithmetic never overflows
// however large an interval the server asks for.
constexpr std::uint64_t kMaxWaitSeconds = 1'000'000'000;

// The test subtracts from the maximum because an unsigned sum would wrap: with b = 5, an a of max
// - 5 still adds up to exactly max, and anything larger gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// now + seconds, or the clock's farthest instant (no expiry) when that does not fit.
Clock::time_point deadline_after(Clock::time_point now, std::uint64_t seconds) {
  // Cut down to whole seconds, so that a count strictly below it can be added without passing the
  // clock's end.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // The sign is tested first: a negative count cast to unsigned would look like plenty of room.
  if (left <= 0 || seconds >= static_cast<std::uint64_t>(left)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// An interval of 0 becomes 1 second, 5 stays 5, and one near the 64-bit maximum becomes
// 1,000,000,000; clamping before the cast keeps the signed value positive. Just the wait is
// clamped. run_pairing keeps the raw interval, so 0 after one slow_down is 5, not 6.
Clock::duration poll_wait(std::uint64_t interval) {
  const std::uint64_t s = std::min(std::max(interval, kMinPollWait), kMaxWaitSeconds);
  return std::chrono::seconds(static_cast<std::int64_t>(s));
}

// The 4xx statuses under which an unreadable poll reply does not end the pairing.
// classify_poll_reply and retried_status must agree on them, which is why both ask here.
bool retried_poll_status(std::uint16_t status) {
  return status == 401 || status == 408 || status == 425 || status == 429;
}

std::string computer_name(const PairingEnv& env) {
  if (env.host_name_override) return *env.host_name_override;
  // One byte is held back from gethostname and the buffer starts zeroed, so the text is terminated
  // even when a long name is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unnamed";
  std::string name(buf);
  // run_pairing puts the result through lossy_utf8; without this test a host name with bad bytes
  // would be sent in altered form instead of as "unnamed".
  if (!text::is_valid_utf8(name)) return "unnamed";
  return name;
}

// Null stands both for a missing key and for a value that is no object, so callers need not check
// the shape first.
const json::Value* member(const json::Value& object, std::string_view key) {
  return object.kind == json::Value::Kind::Object ? object.find(key) : nullptr;
}

// A field of another kind counts as missing: {"error": 5} has no "error" text.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v && v->kind == json::Value::Kind::String) return v->string;
  return std::nullopt;
}

// The body of a refusal is read here for its error word. A body that does not parse, or has no
// such text, leaves the word empty, and answered_but_not_larkspire then takes a 404 or 405 for a
// missing route.
ApiResult<TokenStart> post_token_start(const ApiClient& client, const nlohmann::json& body) {
  auto sent = send_unsigned(client, with_json_body(new_api_request("POST", "/api/v1/pair/token-start"), body));
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (sent->status < 200 || sent->status > 299) {
    // The status arrived but the body failed. Going on would leave the word empty and could make a
    // broken connection look like a wrong address.
    if (sent->body_error) return api_fail(NetworkError{*sent->body_error});
    std::string word;
    std::optional<std::string> message;
    if (auto parsed = json::parse_strict(text::lossy_utf8(sent->body))) {
      word = string_member(*parsed, "error").value_or("");
      message = string_member(*parsed, "message");
    }
    return api_fail(TokenError{sent->status, std::move(word), std::move(message)});
  }
  return read_reply(*sent, read_token_start);
}

ApiResult<PairStart> post_pair_start(const ApiClient& client, const nlohmann::json& body) {
  auto ok = post_json(client, "/api/v1/pair/start", body);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return read_reply(*ok, read_pair_start);
}

// The status is not judged here, because a refusal status can still carry a usable word: a 400
// with "authorization_pending" is an ordinary pending reply.
ApiResult<PollReply> post_poll(const ApiClient& client, const std::string& device_code) {
  nlohmann::json body = nlohmann::json::object();
  body["device_code"] = device_code;
  auto sent = send_unsigned(client, with_json_body(new_api_request("POST", "/api/v1/pair/poll"), body));
  if (!sent) return std::unexpected(std::move(sent.error()));
  // As a NetworkError this is retried; a body cut short would otherwise fail to parse and, under a
  // 200, end the pairing.
  if (sent->body_error) return api_fail(NetworkError{*sent->body_error});
  return classify_poll_reply(sent->status, text::lossy_utf8(sent->body));
}

// What the start request left for the polls.
struct Started {
  std::string device_code;
  // Seconds, counted from the moment the start reply has been shown.
  std::uint64_t expires_in = 0;
  // Seconds as the server sent them; poll_wait applies the bounds.
  std::uint64_t interval = 0;
};

// A status the poll loop rides out instead of giving up.
bool retried_status(const ApiError& e) {
  // Other kinds give null here, so a ProtocolError is not ridden out.
  const StatusError* s = e.as<StatusError>();
  return s && (s->code >= 500 || retried_poll_status(s->code));
}

}  // namespace

// A TokenError that carries a word is a deliberate refusal and keeps its own text, even with
// status 404; the same status without a word points to a wrong address.
bool answered_but_not_larkspire(const ApiError& e) {
  if (const auto* n = e.as<NetworkError>()) return n->not_http;
  if (const auto* s = e.as<StatusError>()) return s->code == 404 || s->code == 405;
  if (const auto* t = e.as<TokenError>()) return (t->code == 404 || t->code == 405) && t->error.empty();
  return e.is<ProtocolError>();
}

std::string_view pair_failure_text(PairFailure f) {
  switch (f) {
    case PairFailure::Declined: return "pairing was declined";
    case PairFailure::Expired: return "pairing code expired; run `larkspire pair` again";
    case PairFailure::Removed: return "this computer was removed before it finished connecting";
    case PairFailure::Network: return "could not reach the server";
    case PairFailure::NotAServer: return "the server answered, but not as a Larkspire server; check the address";
  }
  // The switch has no default, so a compiler can warn about a new enumerator without a text; this
  // line serves values outside the enum.
  return "pairing failed";
}

std::string_view pair_failure_name(PairFailure f) {
  switch (f) {
    case PairFailure::Declined: return "Declined";
    case PairFailure::Expired: return "Expired";
    case PairFailure::Removed: return "Removed";
    case PairFailure::Network: return "Network";
    case PairFailure::NotAServer: return "NotAServer";
  }
  return "Unknown";
}

Error PairError::to_error() const {
  if (const PairFailure* f = failure()) return Error(std::string(pair_failure_text(*f)));
  // With the failure case gone, Error is the one alternative left.
  return std::get<Error>(detail);
}

Error pairing_request_error(const ApiError& e) {
  if (e.is<TokenError>()) return to_error(e);
  return to_error(e).context("pairing request failed");
}

std::string format_user_code(std::string_view code) {
  std::string kept;
  for (char c : code) {
    // Compared by hand, so the result does not depend on the locale. Characters outside the three
    // ranges are dropped, among them spaces and dashes.
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if (digit || upper) kept += c;
    if (lower) kept += static_cast<char>(c - 'a' + 'A');
  }
  // "abcd 1234" keeps eight characters and becomes "ABCD-1234"; "abc-123" keeps six and is
  // returned untouched, dash and lower case included.
  if (kept.size() != 8) return std::string(code);
  return kept.substr(0, 4) + "-" + kept.substr(4);
}

ApiResult<std::string> json_field_text(const json::Value& object, std::string_view field) {
  if (const json::Value* v = member(object, field)) {
    switch (v->kind) {
      case json::Value::Kind::String: return v->string;
      case json::Value::Kind::Negative: return std::to_string(v->negative_number);
      case json::Value::Kind::Unsigned:
        // 42 becomes "42", while anything above 9223372036854775807 leaves the switch and ends in
        // the same error as a missing field.
        if (v->unsigned_number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return std::to_string(v->unsigned_number);
        break;
      default: break;
    }
  }
  return api_fail(ProtocolError{"approved response lacks " + std::string(field)});
}

// The word in the body is tried first and the status counts only when no known word is found. A
// 400 with {"error": "slow_down"} is SlowDown, and a 200 with {"status": "denied", "reason":
// "removed"} is Removed.
ApiResult<PollReply> classify_poll_reply(std::uint16_t status, std::string_view body) {
  std::optional<std::string> word;
  std::optional<std::string> reason;
  auto parsed = json::parse_strict(body);
  const bool usable = parsed && parsed->kind == json::Value::Kind::Object;
  if (usable) {
    // "error" only stands in when "status" is missing altogether, not when it is no text.
    const json::Value* w = parsed->find("status");
    // So {"status": 5, "error": "slow_down"} yields no word and falls through to the errors at the
    // end.
    if (!w) w = parsed->find("error");
    if (w && w->kind == json::Value::Kind::String) word = w->string;
    reason = string_member(*parsed, "reason");
  }
  PollReply reply;
  // A word exists only if the body parsed to an object, which makes it valid to dereference parsed
  // below. An empty optional equals none of the words.
  if (word == "approved") {
    reply.kind = PollReply::Kind::Approved;
    auto device_id = json_field_text(*parsed, "device_id");
    if (!device_id) return std::unexpected(std::move(device_id.error()));
    auto band_id = json_field_text(*parsed, "band_id");
    if (!band_id) return std::unexpected(std::move(band_id.error()));
    auto band_name = json_field_text(*parsed, "band_name");
    if (!band_name) return std::unexpected(std::move(band_name.error()));
    reply.device_id = std::move(*device_id);
    reply.band_id = std::move(*band_id);
    reply.band_name = std::move(*band_name);
    // Unlike the three fields above, this one may be absent: a missing or non-boolean value counts
    // as false.
    const json::Value* bound = parsed->find("band_bound");
    reply.band_bound = bound && bound->kind == json::Value::Kind::Bool && bound->boolean;
    return reply;
  }
  if (word == "pending" || word == "authorization_pending") {
    reply.kind = PollReply::Kind::Pending;
    // Other reasons are dropped, so the caller sees such a reply as pending without a reason and
    // clears one it reported earlier.
    if (reason == "plan_full" || reason == "band_paused") reply.reason = reason;
    return reply;
  }
  if (word == "slow_down") {
    reply.kind = PollReply::Kind::SlowDown;
    return reply;
  }
  if (word == "denied" || word == "access_denied") {
    reply.kind = reason == "removed" ? PollReply::Kind::Removed : PollReply::Kind::Declined;
    return reply;
  }
  if (word == "expired" || word == "expired_token") {
    reply.kind = PollReply::Kind::Expired;
    return reply;
  }
  // The statuses the poll loop rides out keep their status, so that an unreadable 401, 408, 425
  // or 429 is retried like a 5xx rather than ending the pairing.
  if (status >= 500 || retried_poll_status(status)) return api_fail(StatusError{status, first_chars(body, 200)});
  // The poll loop does not retry this kind, so an unknown word under a 200 ends the pairing.
  return api_fail(ProtocolError{"unrecognised poll reply (HTTP " + std::to_string(status) + ")"});
}

Result<nlohmann::json> pair_request_body(const ApiClient& client, const state::DeviceKey& key,
                                         std::string_view device_name) {
  // The signed message is made from the host and the public key alone, so run_pairing can add
  // "token" to the body afterwards without signing again.
  auto message = state::pairing_message(client.host, key.public_key());
  if (!message) return fail(std::move(message.error()));
  const crypto::Ed25519Signature sig = key.sign(*message);
  nlohmann::json body = nlohmann::json::object();
  body["arch"] = kArchWord;
  // Must be valid UTF-8, since nlohmann::json by default throws when it serializes a string that
  // is not; run_pairing converts the name beforehand.
  body["device_name"] = std::string(device_name);
  body["os"] = kOsWord;
  body["pop_sig"] = codec::base64_encode(sig);
  body["pubkey"] = codec::base64_encode(key.public_key());
  body["runner_version"] = LK_RUNNER_VERSION;
  return body;
}

// The jobs capture locals by reference. That holds because each job is awaited before its locals
// leave the coroutine frame. The strings are taken by value so that the frame owns them; env,
// progress and stop are references and must outlive the run.
asio::awaitable<PairOutcome> run_pairing(const PairingEnv& env, std::string server,
                                         std::optional<std::string> device_name, std::optional<std::string> token,
                                         PairingProgress& progress, async::StopReceiver& stop) {
  Clock& clock = env.clock ? *env.clock : async::system_clock();

  // ---- start ----
  // A password in the address would end up in device.toml and in every status snapshot.
  if (auto checked = check_pairing_address(server); !checked) co_return pair_fail(std::move(checked.error()));
  auto built = new_api_client(server, env.client);
  if (!built) co_return pair_fail(std::move(built.error()));
  const ApiClient client = std::move(*built);

  const auto state_path = state::device_state_path(env.dirs);
  const auto key_path = state::device_key_path(env.dirs);
  auto read_state = [&state_path] { return state::load_device_state(state_path); };
  auto existing = co_await async::run_blocking(std::move(read_state));
  // A failed load ends the run instead of counting as unpaired, so a state file that cannot be
  // read is not replaced by an approval.
  if (!existing) co_return pair_fail(std::move(existing.error()));
  if (*existing && (*existing)->paired)
    co_return pair_fail(
        Error("already paired to band " + text::debug_quote((*existing)->band_name) + "; run `larkspire unpair` first"));

  // Comes after the paired check, so that a refused run leaves no new key behind.
  auto read_key = [&key_path] { return state::load_or_create_device_key(key_path); };
  auto loaded = co_await async::run_blocking(std::move(read_key));
  if (!loaded) co_return pair_fail(std::move(loaded.error()));
  if (loaded->created) pair_log().info("generated new device key");

  // The same text goes into the request and, on approval, into the saved state.
  const std::string name = text::lossy_utf8(device_name ? *device_name : computer_name(env));
  auto made = pair_request_body(client, loaded->key, name);
  if (!made) co_return pair_fail(std::move(made.error()));
  nlohmann::json body = std::move(*made);

  Started started;
  if (token) {
    // Trimmed here as well, since a caller may pass a token that did not go through
    // read_setup_token.
    body["token"] = std::string(text::trim_white_space(*token));
    auto send = [&client, &body] { return post_token_start(client, body); };
    auto reply = co_await run_api_blocking(std::move(send));
    if (!reply) {
      // Must come before the NetworkError test: an answer that is not HTTP is a NetworkError too,
      // and would be reported as an unreachable server.
      if (answered_but_not_larkspire(reply.error())) co_return pair_fail(PairFailure::NotAServer);
      // A start request gets one try; riding out network failures begins with the polls.
      if (reply.error().is<NetworkError>()) co_return pair_fail(PairFailure::Network);
      co_return pair_fail(pairing_request_error(reply.error()));
    }
    progress.confirm_ready(reply->confirm_code, api_url(client, "/devices"), reply->band_name, reply->expires_in);
    started = Started{reply->device_code, reply->expires_in, reply->interval};
  } else {
    auto send = [&client, &body] { return post_pair_start(client, body); };
    auto reply = co_await run_api_blocking(std::move(send));
    if (!reply) {
      if (answered_but_not_larkspire(reply.error())) co_return pair_fail(PairFailure::NotAServer);
      if (reply.error().is<NetworkError>()) co_return pair_fail(PairFailure::Network);
      co_return pair_fail(pairing_request_error(reply.error()));
    }
    const std::string& link = reply->verification_uri_complete ? *reply->verification_uri_complete
                                                               : reply->verification_uri;
    progress.code_ready(format_user_code(reply->user_code), reply->verification_uri, link, reply->expires_in);
    started = Started{reply->device_code, reply->expires_in, reply->interval};
  }

  // ---- polls ----
  const Clock::time_point deadline = deadline_after(clock.now(), started.expires_in);
  std::uint64_t interval = started.interval;
  // Network failures since the last usable reply; a retried status neither raises nor resets the
  // count.
  std::uint32_t failures = 0;
  bool offline = false;
  // The reason last reported, kept so that the same one is not announced at each poll.
  std::optional<std::string> last_reason;

  for (;;) {
    // Waiting comes first, so the first poll is one interval after the start, and each continue
    // below passes through this wait again.
    const async::SleepEnd slept = co_await async::until_stopped(clock, poll_wait(interval), stop);
    // A wait whose end and a stop are ready together may end either way: a stop raised meanwhile
    // still sends no further poll.
    if (slept == async::SleepEnd::Stopped || stop.get()) co_return pair_fail(Error("cancelled"));
    // A wait that ends exactly at the deadline still polls. With a lifetime of 600, an interval of
    // 5 and instant replies, the last poll is at 600 and the run expires at 605.
    if (clock.now() > deadline) co_return pair_fail(PairFailure::Expired);

    auto send = [&client, &started] { return post_poll(client, started.device_code); };
    auto polled = co_await run_api_blocking(std::move(send));
    if (!polled) {
      const ApiError& e = polled.error();
      if (e.is<NetworkError>()) {
        pair_log().warn("poll failed, will retry: {}", fmt_api_error(e));
        if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
        // One lost poll stays quiet and the second raises the notice; the flag keeps the third
        // from repeating it.
        if (failures >= 2 && !offline) {
          offline = true;
          progress.notice_changed(PairingNotice{PairingNotice::Kind::Offline, {}});
        }
        continue;
      }
      // The failure count stays as it is, so a network error, a 503 and another network error
      // still add up to two and raise Offline.
      if (retried_status(e)) {
        pair_log().warn("poll failed, will retry: {}", fmt_api_error(e));
        continue;
      }
      co_return pair_fail(to_error(e).context("pairing failed"));
    }

    const PollReply& reply = *polled;
    // The step lasts for the rest of the run: 5 becomes 10, then 15.
    if (reply.kind == PollReply::Kind::SlowDown) interval = saturating_add(interval, kSlowDownStep);
    // A reply that could be classified counts as contact, whatever its kind.
    failures = 0;
    if (offline) {
      offline = false;
      progress.notice_changed(PairingNotice{PairingNotice::Kind::Cleared, {}});
    }
    // Only a Pending reply says something about the reason; the other kinds keep the last one.
    // "plan_full", then slow_down, then pending without a reason gives one Reason notice and one
    // Cleared.
    std::optional<std::string> reason = last_reason;
    if (reply.kind == PollReply::Kind::Pending) reason = reply.reason;
    if (reason != last_reason) {
      last_reason = reason;
      if (reason)
        progress.notice_changed(PairingNotice{PairingNotice::Kind::Reason, *reason});
      else
        progress.notice_changed(PairingNotice{PairingNotice::Kind::Cleared, {}});
    }

    // Here continue goes on with the poll loop, while the break for Approved leaves just the
    // switch and reaches the save below.
    switch (reply.kind) {
      case PollReply::Kind::Pending:
      case PollReply::Kind::SlowDown: continue;
      case PollReply::Kind::Declined: co_return pair_fail(PairFailure::Declined);
      case PollReply::Kind::Removed: co_return pair_fail(PairFailure::Removed);
      case PollReply::Kind::Expired: co_return pair_fail(PairFailure::Expired);
      case PollReply::Kind::Approved: break;
    }

    state::DeviceState device;
    device.server = server;
    device.device_name = name;
    device.device_id = reply.device_id;
    device.band_id = reply.band_id;
    device.band_name = reply.band_name;
    device.paired = true;
    device.band_confirmed = false;
    device.revoked = false;
    auto write = [&device, &state_path] { return state::save_device_state(device, state_path); };
    auto saved = co_await async::run_blocking(std::move(write));
    if (!saved) co_return pair_fail(std::move(saved.error()));
    // The state is moved out only after the save job, which reads it by reference, has finished.
    co_return PairingResult{std::move(device), reply.band_bound};
  }
}

}  // namespace lk::api
