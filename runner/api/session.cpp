/*
 * Signs the device in and sends requests under the token that this yields. An authenticated send
 * asks ensure_session for a token, which either reuses the slot's or runs login: fetch a nonce,
 * sign it, post the signature. The slot is unlocked again before the request itself goes out.
 * Failures travel back as ApiError values at each step.
 */
#include "runner/api/session.hpp"

#include <nlohmann/json.hpp>

#include "common/codec/base64.hpp"
#include "runner/state/canon.hpp"

namespace lk::api {
namespace {

// Holds the slot's lock for one scope.
class SlotLock {
 public:
  // The destructor gives the turn back on every way out of the scope, including a failed login;
  // otherwise all later tickets would wait forever. A copy would unlock twice and skip a ticket.
  explicit SlotLock(DeviceClient& c) : c_(c) { c_.lock_slot(); }
  ~SlotLock() { c_.unlock_slot(); }
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

 private:
  DeviceClient& c_;
};

ApiError protocol(std::string text) { return ApiError{ProtocolError{std::move(text)}}; }

// `now` plus `seconds`, saturating at the clock's end rather than wrapping.
std::chrono::steady_clock::time_point expiry_after(std::chrono::steady_clock::time_point now, std::uint64_t lifetime_s) {
  using namespace std::chrono;
  const auto room = duration_cast<seconds>(steady_clock::time_point::max() - now).count();
  // Testing room for zero or less first keeps the unsigned cast valid. A lifetime of 2^64 - 1 s
  // ends here, before the signed cast below could overflow.
  if (room <= 0 || lifetime_s >= static_cast<std::uint64_t>(room)) return steady_clock::time_point::max();
  return now + seconds(static_cast<std::int64_t>(lifetime_s));
}

ApiResult<SessionCache> login(DeviceClient& client) {
  auto challenge = request_challenge(client);
  if (!challenge) return std::unexpected(std::move(challenge.error()));
  auto nonce = lk::state::decode_nonce(challenge->nonce);
  if (!nonce) return std::unexpected(protocol(nonce.error().outermost()));
  auto device_id = lk::state::decode_device_id(client.device_id());
  if (!device_id) return std::unexpected(protocol(device_id.error().outermost()));
  auto message = lk::state::login_message(client.api().host, *nonce, *device_id);
  if (!message) return std::unexpected(protocol(message.error().outermost()));
  const auto signature = client.device_key().sign(*message);

  // The nonce goes back as the text received, while the signature covers its decoded bytes.
  nlohmann::json body = {
      {"device_id", client.device_id()},
      {"nonce", challenge->nonce},
      {"sig", lk::codec::base64_encode(signature)},
  };
  auto reply = post_json(client.api(), kSessionPath, body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto session = read_reply(*reply, read_session);
  if (!session) return std::unexpected(std::move(session.error()));
  const auto now = client.now();
  return SessionCache{std::move(session->session_token),
                      expiry_after(now, session->expires_in.value_or(kDefaultSessionLifetime))};
}

}  // namespace

DeviceClient::DeviceClient(ApiClient api, std::string device_id, lk::state::DeviceKey device_key, MonotonicClock clock)
    : api_(std::move(api)), device_id_(std::move(device_id)), device_key_(std::move(device_key)), clock_(std::move(clock)) {}

void DeviceClient::lock_slot() {
  std::unique_lock lock(mu_);
  // The first caller draws 0 and passes at once; the second draws 1 and waits until the first
  // unlock raises serving_ to 1.
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void DeviceClient::unlock_slot() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  // Each waiter waits for its own number, so waking just one could pick the wrong thread and leave
  // the next in line asleep.
  turn_.notify_all();
}

ApiResult<ChallengeResp> request_challenge(DeviceClient& client) {
  auto reply = post_json(client.api(), kChallengePath, nlohmann::json{{"device_id", client.device_id()}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_reply(*reply, read_challenge);
}

ApiResult<std::string> ensure_session(DeviceClient& client, bool force) {
  SlotLock held(client);
  auto& slot = client.slot();
  // Clearing before the login means that a failed renewal leaves the slot empty, not holding the
  // old token.
  if (force) slot.reset();
  // The comparison is strict: with a 900 s lifetime the token is reused for less than 840 s.
  if (slot && client.now() + kTokenReuseMargin < slot->expiry) return slot->token;
  auto fresh = login(client);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  slot = std::move(*fresh);
  return slot->token;
}

ApiResult<HttpResponse> send_authenticated(DeviceClient& client, const ApiRequest& request) {
  auto token = ensure_session(client, false);
  if (!token) return std::unexpected(std::move(token.error()));
  auto response = send_checked(client.api(), request, *token);
  if (!response) return response;
  // There is one repeat only; a second 401 goes on to decode_api_error.
  if (response->status == 401) {
    auto renewed = ensure_session(client, true);
    if (!renewed) return std::unexpected(std::move(renewed.error()));
    response = send_checked(client.api(), request, *renewed);
    if (!response) return response;
  }
  return decode_api_error(std::move(*response));
}

ApiResult<lk::json::Value> call_json_api(DeviceClient& client, const ApiRequest& request) {
  // Naming the template argument picks the template overload and lets the captureless lambda
  // convert to its function pointer.
  return call_json_api<lk::json::Value>(client, request, [](std::string_view body) { return lk::json::parse_strict(body); });
}

}  // namespace lk::api
