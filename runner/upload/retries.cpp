/*
 * Carries one API request through repeated attempts to a final result, an error or a stop. The
 * public senders pair a request with a reply reader and hand both to one shared loop, which runs
 * each attempt on the context's lane and sorts failures into those worth repeating and those that
 * end the call. Between attempts the hub holds the problem shown to the user, and the wait listens
 * to the hub, the clock and the stop together. Reader errors take the same route as transport
 * errors, so an unreadable reply is classified too.
 */
#include "runner/upload/retries.hpp"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <limits>
#include <random>

#include "common/async/blocking.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "runner/api/session.hpp"
#include "runner/status/problems.hpp"
#include "runner/status/status.hpp"
#include "runner/status/waits.hpp"
#include "runner/upload/after_upload.hpp"
#include "runner/upload/upload_log.hpp"

namespace lk::upload {
namespace {

// A plain function pointer, so the job can copy it and hold no reference to the caller.
template <class T>
using ReplyReader = api::ApiResult<T> (*)(const api::HttpResponse&);

// Ignores the body, so once the sender returns a reply this step cannot fail.
api::ApiResult<std::monostate> accept_reply(const api::HttpResponse&) { return std::monostate{}; }
api::ApiResult<api::CreateResp> read_create_reply(const api::HttpResponse& r) { return api::read_reply(r, &api::read_create); }
api::ApiResult<api::StatusResp> read_status_reply(const api::HttpResponse& r) { return api::read_reply(r, &api::read_status); }

// One attempt raced against the stop; none when the stop came first. The blocking send owns
// copies of everything it uses, so an abandoned one finishes harmlessly on its own.
template <class T>
asio::awaitable<std::optional<api::ApiResult<T>>> attempt_or_stop(const UploadContext& ctx, const api::ApiRequest& request,
                                                                  ReplyReader<T> read) {
  // The context is const, so the race waits on a receiver of its own.
  async::StopReceiver stop = ctx.stop;
  auto ex = co_await asio::this_coro::executor;
  auto job = [send = ctx.send, request, read]() -> api::ApiResult<T> {
    auto reply = send(request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read(*reply);
  };
  auto blocking = async::run_blocking(*ctx.sends, std::move(job));
  auto task = async::spawn(ex, std::move(blocking));
  async::JoinBranch<Result<api::ApiResult<T>>> joined(task);
  async::StopBranch stopped(stop);
  const std::size_t won = co_await async::select(joined, stopped);
  if (won != 0) co_return std::nullopt;  // the task runs on unobserved; its reply is dropped
  // Two layers wrap the API result: the outer one fails when the spawned task fails, the inner one
  // when the blocking run does. Both become NetworkError, which classify_failure marks for another
  // try.
  auto out = joined.outcome();
  if (!out) co_return api::ApiResult<T>(api::api_fail(api::NetworkError{out.error().to_string()}));
  if (!*out) co_return api::ApiResult<T>(api::api_fail(api::NetworkError{out->error().to_string()}));
  co_return std::move(**out);
}

// Borrows the context and request across every suspension, so the caller must keep both alive
// until the result arrives. Each pass makes one attempt and either returns or waits before the
// next.
template <class T>
asio::awaitable<UploadResult<T>> retry_loop(const UploadContext& ctx, std::string label, const api::ApiRequest& request,
                                            ReplyReader<T> read) {
  std::uint32_t failures = 0;
  for (;;) {
    auto got = co_await attempt_or_stop<T>(ctx, request, read);
    if (!got) co_return upload_fail(UploadError::stopped());
    if (*got) {
      // Clears only after a failure in this call, so a first-try success leaves a problem set
      // elsewhere alone.
      if (failures > 0) ctx.hub->clear_problem();
      co_return std::move(**got);
    }
    const api::ApiError& error = got->error();
    FailureClass verdict = classify_failure(label, error);
    // A final error returns without clearing the hub, so a problem published by an earlier retry
    // stays visible.
    if (!verdict.try_again) {
      if (verdict.update_required) ctx.hub->set_update_required(*verdict.update_required);
      co_return upload_fail(std::move(verdict.error));
    }
    const std::uint32_t k = ++failures;
    const std::string shown = api::fmt_api_error(error);
    // Checked before the wait: with a limit of 8 there are eight sends and seven waits, and the
    // last failure is neither logged as a retry nor published.
    if (k >= ctx.policy.max_attempts) co_return upload_fail(UploadError::gave_up(fmt::format("{}: {}", label, shown)));
    // k counts failures from 1 while retry_delay counts from 0, so the first wait uses the
    // undoubled base.
    const auto delay = retry_delay(ctx.policy, k - 1, [&ctx](std::uint64_t m) { return ctx.draw(m); });
    upload_log().warn("{} failed ({}); retry {} in {:.1f}s", label, shown, k, static_cast<float>(delay.count()) / 1000.0f);
    const std::int64_t now = ctx.now_unix();
    // Rounds up to whole seconds so the shown time is not earlier than the wait's end: 1500 ms
    // gives 2499 / 1000 = 2.
    const std::int64_t ahead = (delay.count() + 999) / 1000;
    // Stops at the largest value, because signed overflow would be undefined behaviour.
    const std::int64_t retry_at =
        now > std::numeric_limits<std::int64_t>::max() - ahead ? std::numeric_limits<std::int64_t>::max() : now + ahead;
    // Only NetworkError and some StatusError codes get this far, so "server" stands for an HTTP
    // status.
    const std::string_view kind = error.is<api::NetworkError>() ? "network" : "server";
    ctx.hub->set_problem(status::problem_for_kind(kind, retry_at));
    async::StopReceiver stop = ctx.stop;
    const auto end = co_await status::wait_retry_or_timeout(delay, *ctx.hub, stop, *ctx.clock);
    // A timeout and the user's retry both fall through to the next attempt; failures keeps its
    // count, so pressing retry does not extend the limit.
    if (end == status::RetryWaitEnd::StopRequested) co_return upload_fail(UploadError::stopped());
  }
}

}  // namespace

RequestSender device_sender(std::shared_ptr<api::DeviceClient> client) {
  // The function shares ownership of the client, and every job copies the function, so an
  // abandoned send still has a live client.
  return [client = std::move(client)](const api::ApiRequest& request) { return api::send_authenticated(*client, request); };
}

std::int64_t UploadContext::now_unix() const { return unix_seconds ? unix_seconds() : system_unix_seconds(); }

std::uint64_t UploadContext::draw(std::uint64_t max_inclusive) const {
  if (jitter) return jitter(max_inclusive);
  // One generator per thread, seeded on first use, so draws need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::uint64_t>(0, max_inclusive)(rng);
}

std::chrono::milliseconds retry_delay(const UploadPolicy& policy, std::uint32_t n,
                                      const std::function<std::uint64_t(std::uint64_t)>& draw) {
  // The exponent stops at 31, which keeps the shift below the width of the 64-bit count.
  const std::uint32_t e = n < 31 ? n : 31;
  const auto base = policy.retry_base.count();
  const auto cap = policy.retry_cap.count();
  // base × 2^e; a product past the duration's range counts as above any cap.
  std::int64_t d = cap;
  // Handled first, because a negative base would pass the overflow test below.
  if (base <= 0) {
    d = 0;
  } else if (base <= (std::numeric_limits<std::int64_t>::max() >> e)) {
    // Works in nanoseconds: a 1 s base with n = 2 gives 4 s, while n = 9 gives 512 s, which a 300
    // s cap cuts to 300 s.
    d = std::min<std::int64_t>(base << e, cap);
  }
  // A negative cap is raised to 0 before the cast to unsigned below, which would otherwise turn it
  // into a huge range.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(d < 0 ? 0 : d));
  return std::chrono::milliseconds(static_cast<std::int64_t>(draw(static_cast<std::uint64_t>(ms.count()))));
}

// Turns an error into a verdict without touching the hub or the log; the caller acts on it. The
// order of the status tests matters, since the quota check must come before the general 402 case.
FailureClass classify_failure(std::string_view label, const api::ApiError& error) {
  FailureClass out;
  if (error.is<api::NetworkError>()) {
    out.try_again = true;
  } else if (auto* s = error.as<api::StatusError>()) {
    const std::uint16_t code = s->code;
    if (code == 409) {
      out.error = UploadError::failed(fmt::format("{}: server conflict (409) {}", label, s->body));
    } else if (code >= 500 || code == 401 || code == 408 || code == 425 || code == 429) {
      out.try_again = true;
    } else if ((code == 402 || code == 413) && status::is_quota_exceeded(s->body)) {
      out.error = UploadError::storage_full(status::storage_full_message(s->body));
    } else if (code == 402) {
      out.error = UploadError::plan_hold(status::plan_hold_message(s->body));
    } else {
      out.error = UploadError::http(code, s->body);
    }
  } else if (error.is<api::RevokedError>()) {
    out.error = UploadError::revoked();
  } else if (auto* u = error.as<api::UpdateRequiredError>()) {
    // Filling the outer optional is what makes retry_loop tell the hub; the inner one carries the
    // version.
    out.update_required = u->min_version;
    out.error = UploadError::update_required(u->message);
  } else {
    out.error = UploadError::failed(fmt::format("{}: {}", label, api::fmt_api_error(error)));
  }
  return out;
}

asio::awaitable<SleepEnd> sleep_unless_stopped(async::Clock& clock, async::Clock::duration d,
                                               const async::StopReceiver& stop) {
  async::StopReceiver fresh = stop;
  async::SleepBranch timer(clock, d);
  async::StopBranch stopped(fresh);
  const std::size_t won = co_await async::select(timer, stopped);
  // The timer is the first branch passed to select, so index 0 means the full sleep elapsed.
  co_return won == 0 ? SleepEnd::Slept : SleepEnd::Stopped;
}

asio::awaitable<UploadResult<>> send_with_retries(const UploadContext& ctx, std::string label,
                                                  const api::ApiRequest& request) {
  auto r = co_await retry_loop<std::monostate>(ctx, std::move(label), request, &accept_reply);
  // Passes on only the error; the placeholder value of a success is dropped.
  if (!r) co_return upload_fail(std::move(r.error()));
  co_return UploadResult<>();
}

asio::awaitable<UploadResult<api::CreateResp>> send_create_with_retries(const UploadContext& ctx,
                                                                        const api::ApiRequest& request) {
  auto created = co_await retry_loop<api::CreateResp>(ctx, "create upload", request, &read_create_reply);
  co_return created;
}

asio::awaitable<UploadResult<api::StatusResp>> fetch_upload_status(const UploadContext& ctx,
                                                                   const std::string& upload_id) {
  // Lives in this coroutine's frame, which outlasts the loop that borrows it.
  const api::ApiRequest request = api::new_api_request("GET", "/api/v1/uploads/" + upload_id);
  auto status = co_await retry_loop<api::StatusResp>(ctx, "upload status", request, &read_status_reply);
  co_return status;
}

}  // namespace lk::upload
