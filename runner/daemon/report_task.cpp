/*
 * Helpers of the report tasks: one turns a cycle's verdict into a sleep that a stop can cut short,
 * the others recognise an HTTP status and hand out a logger.
 */
#include "runner/daemon/report_task.hpp"

#include <spdlog/logger.h>

#include "common/log/log.hpp"

namespace lk::daemon {

asio::awaitable<bool> wait_for_next_cycle(CycleEnd end, async::Clock::duration period, ReportInputs& in) {
  if (end == CycleEnd::Done) co_return false;
  const async::Clock::duration wait = end == CycleEnd::Retry ? kReportRetryWait : period;
  const async::SleepEnd slept = co_await async::until_stopped(*in.clock, wait, in.stop);
  // A false here makes the calling loop return.
  co_return slept == async::SleepEnd::Elapsed;
}

bool is_http_status(const api::ApiError& e, std::uint16_t code) {
  const auto* status = e.as<api::StatusError>();
  // An error of another kind carries no status and gives false.
  return status && status->code == code;
}

std::shared_ptr<spdlog::logger> report_log(const char* target) {
  // The process-wide logger lives as long as the process: the pointer owns nothing.
  return std::shared_ptr<spdlog::logger>(std::shared_ptr<void>(), &log::logger(target));
}

}  // namespace lk::daemon
