/*
 * Polls in a loop built from two parts: a cycle that makes at most one request, and a wait that
 * decides whether another follows. The cycle reports only how it ended, `Done` or `Period`, and
 * `wait_for_next_cycle` turns that into going on or finishing. Nothing is remembered between
 * cycles except `in`, which the outer coroutine owns.
 */
#include "runner/daemon/joins.hpp"

#include <spdlog/spdlog.h>

#include "runner/api/async_api.hpp"
#include "runner/api/replies.hpp"
#include "runner/status/status.hpp"

namespace lk::daemon {
namespace {

spdlog::logger& joins_log() {
  static const std::shared_ptr<spdlog::logger> log = report_log(kJoinsTarget);
  return *log;
}

asio::awaitable<CycleEnd> pending_joins_cycle(ReportInputs& in) {
  const auto listed = in.hub->has_server_capability("pending_joins");
  // An empty answer is not a no: only a present false ends the polling here, otherwise the server
  // is asked.
  if (listed && !*listed) {
    joins_log().debug("server does not advertise pending_joins; join notifications are off");
    co_return CycleEnd::Done;
  }
  // Fetched anew in each cycle; the local pointer keeps this client alive while the request is
  // suspended.
  const std::shared_ptr<api::DeviceClient> client = in.client();
  const api::ApiRequest request = api::new_api_request("GET", kPendingJoinsPath);
  auto response = co_await api::send_authenticated_async(*client, request);
  const api::ApiResult<api::R> joins = read_report_reply(response, api::read_pending_joins);
  if (joins) {
    in.hub->events().send(status::PendingJoinsEvent{joins->count});
    co_return CycleEnd::Period;
  }
  const api::ApiError& error = joins.error();
  if (is_http_status(error, 404)) {
    joins_log().debug("server has no pending-joins endpoint; join notifications are off");
    co_return CycleEnd::Done;
  }
  if (const auto* too_old = error.as<api::UpdateRequiredError>()) {
    in.hub->set_update_required(too_old->min_version);
    co_return CycleEnd::Period;
  }
  joins_log().debug("pending-joins check failed: {}", api::fmt_api_error(error));
  co_return CycleEnd::Period;
}

}  // namespace

asio::awaitable<void> poll_pending_joins(async::Clock::duration period, ReportInputs in) {
  for (;;) {
    const CycleEnd end = co_await pending_joins_cycle(in);
    const bool again = co_await wait_for_next_cycle(end, period, in);
    if (!again) co_return;
  }
}

}  // namespace lk::daemon
