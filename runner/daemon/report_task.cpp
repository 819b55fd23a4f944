#include "runner/daemon/report_task.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace lk::daemon {

ClientSource fixed_client(std::shared_ptr<api::DeviceClient> client) {
  return [client = std::move(client)] { return client; };
}

asio::awaitable<bool> wait_for_next_cycle(CycleEnd end, async::Clock::duration period, ReportInputs& in) {
  if (end == CycleEnd::Done) co_return false;
  const async::Clock::duration wait = end == CycleEnd::Retry ? kReportRetryWait : period;
  const async::SleepEnd slept = co_await async::until_stopped(*in.clock, wait, in.stop);
  co_return slept == async::SleepEnd::Elapsed;
}

bool is_http_status(const api::ApiError& e, std::uint16_t code) {
  const auto* status = e.as<api::StatusError>();
  return status && status->code == code;
}

std::shared_ptr<spdlog::logger> report_log(const char* target) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(target)) return existing;
  auto created = std::make_shared<spdlog::logger>(target, std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  created->set_level(spdlog::level::info);
  spdlog::register_logger(created);
  return created;
}

}  // namespace lk::daemon
