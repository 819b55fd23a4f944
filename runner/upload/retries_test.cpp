/*
 * Checks the back-off arithmetic and failure sorting directly, then the whole retry loop by
 * fetching an upload status from the rig's HTTP service. Injected faults or a replaced sender make
 * attempts fail, and the tests read the outcome from the returned error, the request count, the
 * captured log and the hub's problem. Where timing matters, a manual clock or a second thread
 * fixes the moment at which a retry or stop arrives. The last test covers the stop-aware sleep
 * alone.
 */
#include "runner/upload/retries.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runner/status/problems.hpp"
#include "runner/status/status.hpp"
#include "runner/upload/upload_rig_testing.hpp"
#include "testing/async.hpp"

namespace lk::upload {
namespace {

using lk::testing::Fault;
using lk::testing::LoggedRequest;
using lk::testing::Reply;
using lk::testing::run_async;
using testing::LogCapture;
using testing::Rig;
using namespace std::chrono_literals;

// Must equal the path fetch_upload_status builds for "u1", since the route, faults and counts are
// all keyed by it.
constexpr const char* kStatusPath = "/api/v1/uploads/u1";

// Installs the good reply. Injected faults replace it for their given number of requests, after
// which the route answers again.
void route_status(Rig& rig) {
  rig.service.route_authed("GET", kStatusPath, [](const LoggedRequest&) { return Reply::json(R"({"state":"queued"})"); });
}

TEST(RetryDelay, FullJitterBoundsDoubleUpToTheCap) {
  UploadPolicy policy;
  // Returns the top of the range, which makes the otherwise random bound exact.
  const auto upper = [](std::uint64_t m) { return m; };
  // Doubles from 1 s up to 256 s at n = 8; n = 9 would be 512 s, so the 300 s cap takes over.
  const std::int64_t want[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000};
  for (std::uint32_t n = 0; n < 11; ++n) EXPECT_EQ(retry_delay(policy, n, upper).count(), want[n]) << n;
  EXPECT_EQ(retry_delay(policy, 40, upper).count(), 300000);
  // With the cap out of the way, only the exponent limit and the overflow check shape the result:
  // 10^9 ns shifted by 31 is about 2.1 × 10^18, still within 64 signed bits.
  policy.retry_cap = std::chrono::nanoseconds::max();
  EXPECT_EQ(retry_delay(policy, 31, upper).count(), 2147483648000);  // 2^31 s, no overflow
  // The lowest draw gives no wait at all, as the jitter has no minimum.
  EXPECT_EQ(retry_delay(policy, 5, [](std::uint64_t) { return std::uint64_t{0}; }).count(), 0);
  std::uint64_t asked = 0;
  retry_delay(UploadPolicy{}, 2, [&](std::uint64_t m) { asked = m; return m / 2; });
  EXPECT_EQ(asked, 4000u);  // the draw is over [0, 4000] ms
}

TEST(ClassifyFailure, TableRowByRow) {
  using api::ApiError;
  // The result column counts only when again is false; a retryable verdict leaves its error at the
  // default.
  struct Row {
    ApiError error;
    bool again;
    UploadError result;
  };
  // Used with both 402 and 413, to show that this body gives storage_full under either code.
  const std::string quota = R"({"error":"quota_exceeded","message":"Full up"})";
  const Row rows[] = {
      {{api::NetworkError{"timeout"}}, true, {}},
      {{api::StatusError{409, "taken"}}, false, UploadError::failed("chunk 2/3: server conflict (409) taken")},
      {{api::StatusError{500, ""}}, true, {}},
      {{api::StatusError{503, ""}}, true, {}},
      {{api::StatusError{401, ""}}, true, {}},
      {{api::StatusError{408, ""}}, true, {}},
      {{api::StatusError{425, ""}}, true, {}},
      {{api::StatusError{429, ""}}, true, {}},
      {{api::StatusError{402, quota}}, false, UploadError::storage_full("Full up")},
      {{api::StatusError{402, R"({"message":"Plan","upgrade_hint":"Upgrade"})"}}, false,
       UploadError::plan_hold("Plan Upgrade")},
      {{api::StatusError{413, quota}}, false, UploadError::storage_full("Full up")},
      {{api::StatusError{413, "too big"}}, false, UploadError::http(413, "too big")},
      {{api::StatusError{400, "bad"}}, false, UploadError::http(400, "bad")},
      {{api::StatusError{404, "gone"}}, false, UploadError::http(404, "gone")},
      {{api::StatusError{410, ""}}, false, UploadError::http(410, "")},
      {{api::RevokedError{}}, false, UploadError::revoked()},
      {{api::UpdateRequiredError{"Update now.", "1.0"}}, false, UploadError::update_required("Update now.")},
      {{api::ProtocolError{"error decoding response body"}}, false,
       UploadError::failed("chunk 2/3: unexpected server response: error decoding response body")},
      {{api::TokenError{400, "token_invalid", std::nullopt}}, false,
       UploadError::failed("chunk 2/3: " + api::fmt_api_error(ApiError{api::TokenError{400, "token_invalid", std::nullopt}}))},
  };
  for (const Row& row : rows) {
    // The label should appear only in the conflict and catch-all messages, as the expected texts
    // above show.
    const FailureClass got = classify_failure("chunk 2/3", row.error);
    EXPECT_EQ(got.try_again, row.again) << api::fmt_api_error(row.error);
    if (!row.again) {
      EXPECT_EQ(got.error, row.result) << api::fmt_api_error(row.error);
    }
  }
  // The outer optional says the hub must be told, the inner one holds the server's minimum
  // version.
  EXPECT_EQ(classify_failure("x", ApiError{api::UpdateRequiredError{"m", "2.0"}}).update_required,
            std::optional<std::optional<std::string>>(std::optional<std::string>("2.0")));
}

TEST(SendWithRetries, SevenNetworkFailuresThenSuccess) {
  Rig rig;
  route_status(rig);
  // Subscribes before the first send so that no problem event is missed.
  auto [snap, rx] = rig.hub->subscribe_events();
  LogCapture log;
  auto ctx = rig.context();
  // Exactly seven transport failures (a dropped connection may also be retried by curl itself).
  auto failures = std::make_shared<std::atomic<int>>(7);
  // The counter is shared because each attempt copies the sender; a counter held by value would
  // start at 7 in every copy. fetch_sub returns the old value, so 7 down to 1 fail and the eighth
  // call goes through.
  ctx.send = [failures, real = ctx.send](const api::ApiRequest& r) -> api::ApiResult<api::HttpResponse> {
    if (failures->fetch_sub(1) > 0) return api::api_fail(api::NetworkError{"error sending request: Empty reply from server"});
    return real(r);
  };
  auto got = run_async(fetch_upload_status(ctx, "u1"));
  ASSERT_TRUE(got) << status::fmt_upload_stop(got.error());
  EXPECT_EQ(got->state, "queued");
  // The seven made-up failures never reach the service, so it sees just the final request.
  EXPECT_EQ(rig.service.count("GET", kStatusPath), 1u);
  EXPECT_EQ(log.count("warning larkspire::upload: upload status failed (network error: "), 7u);
  // Waits under 0.05 s print as 0.0s, and each retry number must appear exactly once.
  for (int k = 1; k <= 7; ++k) EXPECT_EQ(log.count("; retry " + std::to_string(k) + " in 0.0s"), 1u) << k;
  std::size_t network_problems = 0, cleared = 0;
  // Empties the queue after the call has ended, counting only events that carry a value.
  while (auto e = rx.try_recv()) {
    if (!e->value) continue;
    if (auto* p = std::get_if<status::ProblemEvent>(&*e->value)) network_problems += p->problem.kind == "network";
    if (std::holds_alternative<status::ProblemClearedEvent>(*e->value)) ++cleared;
  }
  EXPECT_EQ(network_problems, 1u);  // the same problem again is not published twice
  EXPECT_EQ(cleared, 1u);
  EXPECT_FALSE(rig.hub->get_problem());
}

TEST(SendWithRetries, EightFailuresGiveUpWithTheLabel) {
  Rig rig;
  route_status(rig);
  // Eight faults match the attempt limit, so the good route is never reached.
  rig.service.inject("GET", kStatusPath, Fault{.status = 500, .body = std::string("oops")}, 8);
  LogCapture log;
  auto got = run_async(fetch_upload_status(rig.context(), "u1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UploadError::gave_up("upload status: server returned HTTP 500: oops"));
  EXPECT_EQ(status::fmt_upload_stop(got.error()), "temporary failure: upload status: server returned HTTP 500: oops");
  EXPECT_EQ(rig.service.count("GET", kStatusPath), 8u);
  EXPECT_EQ(log.count("retry "), 7u);  // no retry line for the last failure
  // Giving up does not clear the hub, so the problem from the seventh failure is still there.
  ASSERT_TRUE(rig.hub->get_problem());
  EXPECT_EQ(rig.hub->get_problem()->kind, "server");
}

TEST(SendWithRetries, RetryThenFinalStatusKeepsTheServerProblem) {
  Rig rig;
  route_status(rig);
  // The 503 is retried and publishes a problem; the 404 that follows ends the call.
  rig.service.inject("GET", kStatusPath, Fault{.status = 503, .body = std::string("busy")}, 1);
  rig.service.inject("GET", kStatusPath, Fault{.status = 404, .body = std::string("no such upload")}, 1);
  auto got = run_async(fetch_upload_status(rig.context(), "u1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UploadError::http(404, "no such upload"));
  // Only a success clears the problem, so the one set by the 503 outlives the final 404.
  EXPECT_EQ(rig.hub->get_problem()->kind, "server");
}

TEST(SendWithRetries, UpdateRequiredReachesTheHub) {
  Rig rig;
  route_status(rig);
  rig.service.inject("GET", kStatusPath,
                     Fault{.status = 426, .body = std::string(R"({"message":" Please update. ","min_version":"9.9"})")});
  auto got = run_async(fetch_upload_status(rig.context(), "u1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UploadError::update_required("Please update."));
  ASSERT_TRUE(rig.hub->get_snapshot().update);
  EXPECT_EQ(rig.hub->get_snapshot().update->status, "required");
  EXPECT_EQ(rig.hub->get_snapshot().update->min_version, "9.9");
}

TEST(SendWithRetries, RetryPressedDuringTheWaitStartsTheNextAttempt) {
  Rig rig;
  route_status(rig);
  rig.service.inject("GET", kStatusPath, Fault{.status = 502}, 1);
  // Nothing advances this clock, so the 40 s wait can end only through the retry request.
  async::ManualClock clock;
  auto ctx = rig.context();
  ctx.clock = &clock;
  ctx.jitter = [](std::uint64_t) { return std::uint64_t{40'000}; };
  ctx.unix_seconds = [] { return std::int64_t{1000}; };
  std::atomic<bool> finished{false};
  // Waits for a pending timer, so the retry is pressed while the loop is in its back-off. The
  // finished flag lets the thread leave if the fetch ends without ever waiting.
  std::thread user([&] {
    while (!finished && clock.pending_timers() == 0) std::this_thread::sleep_for(1ms);
    // The 40,000 ms draw rounds to 40 s, and 1000 + 40 = 1040.
    EXPECT_EQ(rig.hub->get_problem()->retry_at, status::timestamp_text(1040));
    EXPECT_TRUE(rig.hub->request_retry());
  });
  auto got = run_async(fetch_upload_status(ctx, "u1"));
  // Set before the join, which could otherwise wait forever on the polling loop.
  finished = true;
  user.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(rig.service.count("GET", kStatusPath), 2u);
}

TEST(SendWithRetries, StopDuringARequestEndsItAtOnce) {
  Rig rig;
  route_status(rig);
  rig.service.inject("GET", kStatusPath, Fault{.delay = 1500ms});
  auto ctx = rig.context();
  // Raises the stop only once the service has counted the request, so it arrives during the
  // delayed reply.
  std::thread stopper([&] {
    while (rig.service.count("GET", kStatusPath) == 0) std::this_thread::sleep_for(1ms);
    async::raise_stop(*rig.stop.sender);
  });
  const auto t0 = std::chrono::steady_clock::now();
  UploadResult<api::StatusResp> got;
  run_async([&]() -> asio::awaitable<void> {
    got = co_await fetch_upload_status(ctx, "u1");
    // Measured inside the coroutine, right after the fetch returns, so time run_async spends
    // finishing is left out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);  // not the request's 1.5 s
  }());
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), UploadError::stopped());
  // A stop is not a failure, so nothing is published.
  EXPECT_FALSE(rig.hub->get_problem());
}

TEST(SleepUnlessStopped, StopAlreadyRaisedWins) {
  auto stop = async::make_stop_signal();
  async::raise_stop(*stop.sender);
  // Never advanced, so the 10 s timer cannot fire and only the stop can end the first sleep.
  async::ManualClock clock;
  EXPECT_EQ(run_async(sleep_unless_stopped(clock, 10s, stop.receiver)), SleepEnd::Stopped);
  auto running = async::make_stop_signal();
  // A zero-length sleep ends without the clock moving, and with no stop raised it reports Slept.
  EXPECT_EQ(run_async(sleep_unless_stopped(clock, 0s, running.receiver)), SleepEnd::Slept);
}

}  // namespace
}  // namespace lk::upload
