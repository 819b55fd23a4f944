/*
 * Reports the setup checklist from a loop around a one-cycle coroutine. Each cycle returns a
 * CycleEnd, which wait_for_next_cycle turns into a wait or the end of the task. The memory lives
 * in the loop's frame and is passed by reference, so a cycle works on what earlier ones carried
 * and remembered.
 */
#include "runner/daemon/setupcheck.hpp"

#include <spdlog/spdlog.h>

#include "runner/api/async_api.hpp"
#include "runner/status/status.hpp"

namespace lk::daemon {
namespace {

spdlog::logger& setup_check_log() {
  static const std::shared_ptr<spdlog::logger> log = report_log(kSetupCheckTarget);
  return *log;
}

asio::awaitable<CycleEnd> setup_check_cycle(const SetupCheckBuilder& build, const UnixSeconds& unix_seconds,
                                            setup::SetupCheckMemory& memory, ReportInputs& in) {
  // An unknown capability (empty optional) compares unequal to true, so it skips the cycle just as
  // false does.
  if (in.hub->has_server_capability("setup_check") != true) co_return CycleEnd::Period;
  auto items = build(in.hub->get_snapshot());
  if (!items) co_return CycleEnd::Period;
  const std::int64_t now = unix_seconds();
  // Must precede the due check, which judges the items through memory. The carried items stay
  // there even when nothing is sent.
  setup::carry_setup_check_times(memory, std::move(*items), now);
  if (!setup::setup_check_due(memory, now)) co_return CycleEnd::Period;

  api::ApiRequest request = api::new_api_request("POST", kSetupCheckPath);
  request.json = setup::serialize_setup_check_report(setup::setup_check_report(memory));
  const std::shared_ptr<api::DeviceClient> client = in.client();
  auto reply = co_await api::call_json_api_async(*client, request);
  if (reply) {
    // Uses the time taken before the request: with now = 1000 and a reply at 1005, 1000 is
    // remembered.
    setup::remember_setup_check(memory, now);
    co_return CycleEnd::Period;
  }
  const api::ApiError& error = reply.error();
  if (is_http_status(error, 404)) {
    setup_check_log().debug("server has no setup-check endpoint; not reporting the setup check");
    co_return CycleEnd::Done;
  }
  if (is_http_status(error, 429)) co_return CycleEnd::Period;
  if (const auto* too_old = error.as<api::UpdateRequiredError>()) {
    in.hub->set_update_required(too_old->min_version);
    co_return CycleEnd::Period;
  }
  setup_check_log().debug("reporting the setup check failed: {}", api::fmt_api_error(error));
  co_return CycleEnd::Period;
}

}  // namespace

// Inputs are taken by value so that this frame owns them while cycles hold references across
// suspensions.
asio::awaitable<void> report_setup_check(async::Clock::duration period, SetupCheckBuilder build,
                                         UnixSeconds unix_seconds, ReportInputs in) {
  setup::SetupCheckMemory memory;
  for (;;) {
    const CycleEnd end = co_await setup_check_cycle(build, unix_seconds, memory, in);
    const bool again = co_await wait_for_next_cycle(end, period, in);
    if (!again) co_return;
  }
}

}  // namespace lk::daemon
