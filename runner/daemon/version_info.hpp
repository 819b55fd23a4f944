// The server's version document in the running service: one fetch under a time limit, the
// follow-up check of the window program, the hourly version timer and the one-shot refresh.
//
// - `fetch_server_meta`: GET /api/v1/meta raced against a sleep of `limit` on the injected
//   clock; at the limit the request is abandoned (it finishes on the blocking pool and its
//   reply is dropped). Logs under "larkspire::daemon": DEBUG "fetching the server's version
//   information timed out", DEBUG "could not fetch the server's version information: {}",
//   DEBUG "server publishes no version information; using the older detection" (404: the
//   stored document stays), INFO "server {} (api {}), newest runner {}" ("none" without a
//   newest runner), after which the document is stored in the hub and applied. True when the
//   server answered (a document or 404). Never fails.
// - `apply_server_meta`: with the runner's path known to the hub (and not empty), the
//   window-program check on the blocking pool (an empty check: `inspect_window_program` with
//   the process probe), its result stored with `set_update_flag`; a check that ends abnormally
//   stores nothing.
// - `run_version_timer`: fetches (30 s limit) one wait after it starts and after every fetch's
//   start: the period (at most 900 s while an update is required) plus up to 10 % jitter. The
//   wait is measured on the wall clock in steps of at most 60 s, so a clock set back delays
//   the fetch and one set forward is noticed within a step. The hub's check-updates signal
//   fetches at once and reports the outcome with `note_update_check` (only then). Ends on the
//   stop signal (or when cancelled).
// - `refresh_server_meta_once`: one fetch with a 10 s limit; the outcome is dropped.
//
// Thread-safety: tasks on the service's runtime; the hub and client are shared.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "common/async/stop.hpp"
#include "runner/api/api.hpp"
#include "runner/daemon/service_env.hpp"

namespace lk::status {
class StatusHub;
}

namespace lk::daemon {

inline constexpr async::Clock::duration kStartupMetaLimit = std::chrono::seconds(10);
inline constexpr async::Clock::duration kTimerMetaLimit = std::chrono::seconds(30);
inline constexpr async::Clock::duration kRequiredCheckCap = std::chrono::seconds(900);
inline constexpr async::Clock::duration kTimerStep = std::chrono::seconds(60);

// What the version operations need of the service: its clocks and the window check.
struct MetaEnv {
  async::Clock* clock = &async::system_clock();
  WallClock wall_clock;             // empty: the system time
  WindowProgramCheck window_check;  // empty: Nothing
};

asio::awaitable<bool> fetch_server_meta(async::Clock::duration limit, api::ApiClient client,
                                        std::shared_ptr<status::StatusHub> hub, MetaEnv env);

asio::awaitable<void> apply_server_meta(std::shared_ptr<status::StatusHub> hub, api::Meta meta,
                                        WindowProgramCheck check);

// `random01`: uniform in [0, 1); empty: the thread's cryptographically seeded generator.
asio::awaitable<void> run_version_timer(api::ApiClient client, async::Clock::duration period,
                                        std::shared_ptr<status::StatusHub> hub, async::StopReceiver stop,
                                        MetaEnv env, std::function<double()> random01 = {});

asio::awaitable<void> refresh_server_meta_once(api::ApiClient client, std::shared_ptr<status::StatusHub> hub,
                                               MetaEnv env);

// The timer's wait before its next fetch: base (the period, capped at 900 s while an update is
// required) plus base × 0.1 × u, rounded to the nanosecond.
async::Clock::duration version_timer_wait(async::Clock::duration period, bool update_required, double u);

}  // namespace lk::daemon
