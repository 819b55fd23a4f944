// The signed-in client of the web service: signed session login and authenticated calls.
//
// A `DeviceClient` is an `ApiClient` with the device's id and key and one session slot: the
// bearer token and its expiry on the monotonic clock (never the wall clock, never saved).
// A token is handed out only while more than 60 s of its lifetime remain; otherwise the next
// caller signs in: POST /api/v1/runner/challenge gives a nonce, the device key signs the
// canonical login form (login domain word, server host, nonce bytes, device id bytes), and
// POST /api/v1/runner/session trades the signature for a token (900 s when the reply gives no
// lifetime).
//
// Thread-safety: one `DeviceClient` is shared by every thread of the service. The slot sits
// behind a first-come-first-served lock held across a whole login, so concurrent callers
// cause one login and then share its token; the lock is never held while an authenticated
// request is in flight. Every call here blocks its thread; the service's tasks use the
// coroutine forms of async_api.hpp, which wait for the slot without holding a thread.
// Nothing here writes a log line or shows a token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/async/semaphore.hpp"
#include "common/json/json.hpp"
#include "runner/api/api.hpp"
#include "runner/state/keystore.hpp"

namespace lk::api {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kTokenReuseMargin{60};
inline constexpr std::uint64_t kDefaultSessionLifetime = 900;
inline constexpr std::string_view kChallengePath = "/api/v1/runner/challenge";
inline constexpr std::string_view kSessionPath = "/api/v1/runner/session";

struct SessionCache {
  std::string token;
  std::chrono::steady_clock::time_point expiry;
};

class DeviceClient {
 public:
  DeviceClient(ApiClient api, std::string device_id, lk::state::DeviceKey device_key,
               MonotonicClock clock = std::chrono::steady_clock::now);
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  const ApiClient& api() const { return api_; }
  const std::string& device_id() const { return device_id_; }
  const lk::state::DeviceKey& device_key() const { return device_key_; }
  std::chrono::steady_clock::time_point now() const { return clock_(); }

  // The slot's lock: first come, first served.
  void lock_slot();
  void unlock_slot();
  std::optional<SessionCache>& slot() { return slot_; }  // only while the slot is locked
  // One permit: async callers wait here without holding a thread (async_api.hpp).
  lk::async::Semaphore& login_gate() { return gate_; }

 private:
  ApiClient api_;
  std::string device_id_;
  lk::state::DeviceKey device_key_;
  MonotonicClock clock_;
  std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::optional<SessionCache> slot_;
  lk::async::Semaphore gate_{1};
};

// A valid session token, signing in when the slot holds none with more than 60 s left;
// `force` forgets the cached token first and always signs in.
ApiResult<std::string> ensure_session(DeviceClient& client, bool force);

ApiResult<ChallengeResp> request_challenge(DeviceClient& client);

// Sends with the session token; on HTTP 401 signs in again (always) and sends the same
// record once more. The last reply goes through `decode_api_error`.
ApiResult<HttpResponse> send_authenticated(DeviceClient& client, const ApiRequest& request);

// `send_authenticated`, then the whole body as one JSON value (white space may follow it).
// A body that breaks off is Protocol with the HTTP client's text, one that is not JSON is
// Protocol "error decoding response body".
ApiResult<lk::json::Value> call_json_api(DeviceClient& client, const ApiRequest& request);

// The same with the caller's reply record and its reader.
template <class T>
ApiResult<T> call_json_api(DeviceClient& client, const ApiRequest& request, Result<T> (*reader)(std::string_view)) {
  auto response = send_authenticated(client, request);
  if (!response) return std::unexpected(std::move(response.error()));
  return read_reply(*response, reader);
}

}  // namespace lk::api
