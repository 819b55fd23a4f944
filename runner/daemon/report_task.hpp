// What the four server-gated report tasks share: their inputs, the wait between two cycles
// and the reading of a reply record.
//
// Each report task (joins.hpp, share.hpp, program.hpp, setupcheck.hpp) runs its first cycle
// at once, then sleeps from the end of the cycle for the next wait (its period, or
// `kReportRetryWait` where its rules say so) on the injected clock, raced against the stop
// signal; the stop ends the task. Between cycles a task holds no lock and no request. A cycle
// asks the hub whether the server's version document lists the task's capability word
// (nothing while no document is stored) and sends its request with the run's signed-in
// client. Report failures are DEBUG lines under each task's own logger.
//
// Thread-safety: every input is shared with the run's other tasks (the hub, the client and the
// clock are thread-safe); the stop receiver is the task's own copy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "common/async/stop.hpp"
#include "runner/api/api_error.hpp"
#include "runner/api/http.hpp"

namespace lk::api {
class DeviceClient;
}
namespace lk::status {
class StatusHub;
}
namespace spdlog {
class logger;
}

namespace lk::daemon {

// The signed-in client for the next request. The run's client may be replaced while the run
// goes on (a new device key), so a task asks for it again in every cycle.
using ClientSource = std::function<std::shared_ptr<api::DeviceClient>()>;

struct ReportInputs {
  std::shared_ptr<status::StatusHub> hub;
  ClientSource client;
  async::Clock* clock;  // monotonic: the waits, the program report's age
  async::StopReceiver stop;
};

// The wait after a failed share-link check, or while the server's document is missing.
inline constexpr async::Clock::duration kReportRetryWait = std::chrono::seconds(60);

// What a cycle decides about its task.
enum class CycleEnd {
  Period,  // sleep the task's period
  Retry,   // sleep kReportRetryWait
  Done,    // the task ends
};

// Sleeps the wait that `end` asks for (nothing for Done); false when the stop came first.
asio::awaitable<bool> wait_for_next_cycle(CycleEnd end, async::Clock::duration period, ReportInputs& in);

// The reply's record read with `reader`: the send's own failure as it is; a body that broke
// off, or one the reader refuses, a Protocol error carrying the HTTP client's or the reader's
// text.
template <class T>
api::ApiResult<T> read_report_reply(const api::ApiResult<api::HttpResponse>& response,
                                    Result<T> (*reader)(std::string_view)) {
  if (!response) return std::unexpected(response.error());
  if (response->body_error) return api::api_fail(api::ProtocolError{*response->body_error});
  auto r = reader(response->body);
  if (!r) return api::api_fail(api::ProtocolError{r.error().to_string()});
  return std::move(*r);
}

// Whether the error is the HTTP status `code` (a Status error).
bool is_http_status(const api::ApiError& e, std::uint16_t code);

// The named logger of one report task: the process-wide logger of `target` (common/log), so it
// writes to the process's one sink and tests can add a sink of their own. It lives for the
// whole process; the pointer owns nothing.
std::shared_ptr<spdlog::logger> report_log(const char* target);

}  // namespace lk::daemon
