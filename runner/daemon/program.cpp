/*
 * Keeps the server informed of the music program that runner.toml names, in cycles that stay quiet
 * while the choice is unchanged. The loop owns the record of the last accepted report and lends it
 * to each cycle; a cycle passes its gates, makes at most one API call and answers how the task
 * goes on. That answer goes to the shared wait, which sleeps or tells the loop to return.
 */
#include "runner/daemon/program.hpp"

#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "common/json/json.hpp"
#include "runner/api/async_api.hpp"
#include "runner/state/config.hpp"
#include "runner/status/status.hpp"

namespace lk::daemon {
namespace {

spdlog::logger& program_log() {
  static const std::shared_ptr<spdlog::logger> log = report_log(kProgramTarget);
  return *log;
}

// What this task reported last, and when (monotonic).
struct Reported {
  std::string program;
  async::Clock::time_point at;
};

asio::awaitable<CycleEnd> music_program_cycle(const std::filesystem::path& runner_toml, std::optional<Reported>& last,
                                              ReportInputs& in) {
  if (in.hub->has_server_capability("daw_program") != true) co_return CycleEnd::Period;
  auto config = state::load_runner_config(runner_toml);
  if (!config || !config->daw) co_return CycleEnd::Period;
  const std::string program = *config->daw;
  // A changed text passes at once, an unchanged one by age: 86399 s after the last report it is
  // held back, at 86400 s it is sent.
  if (last && last->program == program && in.clock->now() - last->at < kProgramRefresh) co_return CycleEnd::Period;

  api::ApiRequest request = api::new_api_request("POST", kProgramPath);
  request.json = "{\"program\":" + lk::json::quote(program) + "}";
  // Held in the coroutine frame, so this client outlives the await even if the source hands out
  // another one meanwhile.
  const std::shared_ptr<api::DeviceClient> client = in.client();
  auto reply = co_await api::call_json_api_async(*client, request);
  if (reply) {
    // Set only on success, so a failed report is tried again in the next cycle.
    last = Reported{program, in.clock->now()};
    co_return CycleEnd::Period;
  }
  if (is_http_status(reply.error(), 404)) {
    program_log().debug("server has no program endpoint; not reporting the music program");
    co_return CycleEnd::Done;
  }
  if (const auto* too_old = reply.error().as<api::UpdateRequiredError>()) {
    in.hub->set_update_required(too_old->min_version);
    co_return CycleEnd::Period;
  }
  program_log().debug("reporting the music program failed: {}", api::fmt_api_error(reply.error()));
  co_return CycleEnd::Period;
}

}  // namespace

asio::awaitable<void> report_music_program(std::filesystem::path runner_toml, async::Clock::duration period,
                                           ReportInputs in) {
  std::optional<Reported> last;
  for (;;) {
    const CycleEnd end = co_await music_program_cycle(runner_toml, last, in);
    const bool again = co_await wait_for_next_cycle(end, period, in);
    if (!again) co_return;
  }
}

}  // namespace lk::daemon
