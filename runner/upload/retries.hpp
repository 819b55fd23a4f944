// Request retries of the upload pipeline, the upload status request and the stop-aware sleep.
//
// `UploadContext` is what every step of one upload reads; the worker builds one per job.
//
// `send_with_retries` sends one request record again and again until it succeeds or fails
// for good. Each attempt runs the blocking authenticated send on the context's `sends` lane
// and races it against the stop signal (random first look); when the stop wins the attempt is
// abandoned (it finishes on the lane, its reply dropped) and the call ends Stopped.
// A failure is sorted by `classify_failure`; "try again" counts it, gives up with
// "<label>: <error>" at `max_attempts`, and otherwise logs a warn line, publishes a "network"
// or "server" problem with its retry time and waits a full-jitter back-off
// (`retry_delay`), which the user's "Try again" cuts short and the stop ends. A success
// after failures clears the problem.
//
// Time comes from the context's clock and Unix-seconds function and the jitter from its
// random source, so tests never wait real seconds.
//
// Thread-safety: runs on the upload worker's task; the context is borrowed for the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "common/async/blocking.hpp"
#include "common/async/clock.hpp"
#include "common/async/stop.hpp"
#include "runner/api/api_error.hpp"
#include "runner/api/http.hpp"
#include "runner/api/replies.hpp"
#include "runner/api/request.hpp"
#include "runner/state/state.hpp"
#include "runner/upload/upload_outcome.hpp"
#include "runner/upload/upload_policy.hpp"

namespace lk::api {
class DeviceClient;
}
namespace lk::status {
class StatusHub;
}

namespace lk::upload {

// One blocking authenticated send (sign-in, one repeat after 401, status check). It may be
// left running on its own after a stop, so it must own whatever it uses.
using RequestSender = std::function<api::ApiResult<api::HttpResponse>(const api::ApiRequest&)>;

// `send_authenticated` on a shared client.
RequestSender device_sender(std::shared_ptr<api::DeviceClient> client);

struct UploadContext {
  explicit UploadContext(async::StopReceiver stop_receiver) : stop(std::move(stop_receiver)) {}

  std::optional<std::uint64_t> bandwidth_kbps;
  std::optional<std::filesystem::path> after_upload;
  UploadPolicy policy;
  RequestSender send;
  state::StateDb db;
  async::StopReceiver stop;
  std::shared_ptr<status::StatusHub> hub;
  async::Clock* clock = &async::system_clock();
  std::function<std::int64_t()> unix_seconds;     // empty: the system clock
  std::function<std::uint64_t(std::uint64_t)> jitter;  // uniform in [0, m]; empty: thread RNG
  // The upload's requests go out one after another from one thread, which keeps the
  // connection's work on one core.
  std::shared_ptr<async::BlockingLane> sends = std::make_shared<async::BlockingLane>();

  std::int64_t now_unix() const;
  std::uint64_t draw(std::uint64_t max_inclusive) const;
};

// The back-off before retry n (0-based): uniform in [0, min(base × 2^min(n,31), cap)] ms.
std::chrono::milliseconds retry_delay(const UploadPolicy& policy, std::uint32_t n,
                                      const std::function<std::uint64_t(std::uint64_t)>& draw);

// What one failed attempt means.
struct FailureClass {
  bool try_again = false;
  UploadError error;  // when not try_again
  // For UpdateRequired: tell the hub first, with the server's minimum version.
  std::optional<std::optional<std::string>> update_required;
};
FailureClass classify_failure(std::string_view label, const api::ApiError& error);

enum class SleepEnd { Slept, Stopped };
asio::awaitable<SleepEnd> sleep_unless_stopped(async::Clock& clock, async::Clock::duration d,
                                               const async::StopReceiver& stop);

// Sends without reading the reply body; success is any accepted reply.
asio::awaitable<UploadResult<>> send_with_retries(const UploadContext& ctx, std::string label,
                                                  const api::ApiRequest& request);
// Sends and reads the reply as the record `reader` gives.
asio::awaitable<UploadResult<api::CreateResp>> send_create_with_retries(const UploadContext& ctx,
                                                                        const api::ApiRequest& request);

asio::awaitable<UploadResult<api::StatusResp>> fetch_upload_status(const UploadContext& ctx,
                                                                   const std::string& upload_id);

}  // namespace lk::upload
