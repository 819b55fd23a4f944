/*
 * Keeps the hub's copy of the server's version document fresh. The timer and the one-shot refresh
 * both go through `fetch_server_meta`, which races a blocking request against a sleep, stores a
 * received document and then has the window program checked. The timer sleeps on the injected
 * clock but decides by the wall clock whether a fetch is due. Failures are logged and end in
 * false, so the timer carries on with its next wait.
 */
#include "runner/daemon/version_info.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <random>

#include "common/async/blocking.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/select.hpp"
#include "common/crypto/random.hpp"
#include "runner/daemon/daemon_log.hpp"
#include "runner/daemon/update_wiring.hpp"
#include "runner/status/status.hpp"

namespace lk::daemon {

namespace {

using Reply = api::ApiResult<std::optional<api::Meta>>;

double thread_random01() {
  thread_local std::mt19937_64 rng = [] {
    std::array<std::uint8_t, 8> seed{};
    std::uint64_t s = std::random_device{}();
    // If the crypto generator fails, the seed from `random_device` stays in use.
    if (crypto::random_bytes(seed)) std::memcpy(&s, seed.data(), sizeof s);
    return std::mt19937_64(s);
  }();
  // The shift keeps 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53
  // and never 1.
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

}  // namespace

// With a period of 3600 s, an update required and u = 0.5, the base is 900 s and the jitter 900 ×
// 0.1 × 0.5 = 45 s, giving 945 s. A period already below the cap is kept.
async::Clock::duration version_timer_wait(async::Clock::duration period, bool update_required, double u) {
  auto base = period;
  if (update_required && period > kRequiredCheckCap) base = kRequiredCheckCap;
  const double base_s = std::chrono::duration<double>(base).count();
  const auto jitter = std::chrono::nanoseconds(std::llround(base_s * 0.1 * u * 1e9));
  return base + jitter;
}

asio::awaitable<void> apply_server_meta(std::shared_ptr<status::StatusHub> hub, api::Meta meta,
                                        WindowProgramCheck check) {
  // Without the runner's own path there is no folder to look for the window program in.
  auto path = hub->runner_path();
  if (!path || path->path.empty()) co_return;
  if (!check) check = inspect_window_program_now;
  auto job = [check, runner = path->path, meta = std::move(meta)] { return check(runner, meta); };
  auto result = co_await async::run_blocking(std::move(job));
  if (result) hub->set_update_flag(*result);
}

asio::awaitable<bool> fetch_server_meta(async::Clock::duration limit, api::ApiClient client,
                                        std::shared_ptr<status::StatusHub> hub, MetaEnv env) {
  auto& log = daemon_log();
  auto [tx, rx] = async::oneshot_channel<Reply>();
  // The request owns its inputs: at the limit nobody waits for it any more.
  async::spawn_blocking([client, tx = std::move(tx)]() mutable { tx.send(api::get_server_meta(client)); });
  async::OneshotBranch<Reply> answered(rx);
  async::SleepBranch expired(*env.clock, limit);
  const std::size_t won = co_await async::select(answered, expired);
  if (won != 0) {
    log.debug("fetching the server's version information timed out");
    co_return false;
  }
  auto reply = answered.take();
  // The reply has three layers: no value when the sender went away without sending, then an API
  // error, then an empty document when the server publishes none. Only the last counts as an
  // answer.
  if (!reply) {
    log.debug("could not fetch the server's version information: {}", "the request ended without an answer");
    co_return false;
  }
  if (!*reply) {
    log.debug("could not fetch the server's version information: {}", api::fmt_api_error(reply->error()));
    co_return false;
  }
  if (!reply->value()) {
    log.debug("server publishes no version information; using the older detection");
    co_return true;
  }
  api::Meta meta = std::move(*reply->value());
  log.info("server {} (api {}), newest runner {}", meta.server_version, meta.api_version,
           meta.latest_runner ? meta.latest_runner->version : std::string("none"));
  // Stores a copy, because the check below consumes the document.
  hub->set_server_meta(meta);
  co_await apply_server_meta(hub, std::move(meta), env.window_check);
  co_return true;
}

asio::awaitable<void> run_version_timer(api::ApiClient client, async::Clock::duration period,
                                        std::shared_ptr<status::StatusHub> hub, async::StopReceiver stop,
                                        MetaEnv env, std::function<double()> random01) {
  auto wall_now = [&] { return env.wall_clock ? env.wall_clock() : std::chrono::system_clock::now(); };
  auto start = wall_now();
  auto checks = hub->watch_signal(status::WakeSignal::CheckUpdates);
  for (;;) {
    // Drawn once per round: a new draw at each step would keep moving the due time. The required
    // flag is read here too, so a change during the wait counts from the next round.
    const double u = random01 ? random01() : thread_random01();
    const auto wait = version_timer_wait(period, hub->update_required(), u);
    bool woken = false;
    for (;;) {
      const auto now = wall_now();
      // A clock set back before `start` gives zero instead of a negative time, so the remaining
      // wait never exceeds `wait`.
      const auto elapsed = now >= start ? std::chrono::duration_cast<async::Clock::duration>(now - start)
                                        : async::Clock::duration::zero();
      if (elapsed >= wait) break;
      // The last step is only the remainder: a wait of 130 s is slept as 60, 60 and 10.
      const auto step = std::min<async::Clock::duration>(wait - elapsed, kTimerStep);
      const auto end = co_await async::wait_stop_wake_or_timer(stop, checks, *env.clock, step);
      if (end == async::WakeEnd::Stopped) co_return;
      if (end == async::WakeEnd::Woken) {
        woken = true;
        break;
      }
      // Elapsed: look at the wall clock again. (The signal lives in the hub, which this task
      // holds, so it cannot close.)
    }
    // Taken before the fetch, so a slow request does not lengthen the cycle. A woken fetch
    // restarts the wait as well.
    start = wall_now();
    const bool ok = co_await fetch_server_meta(kTimerMetaLimit, client, hub, env);
    if (woken) hub->note_update_check(ok);
  }
}

asio::awaitable<void> refresh_server_meta_once(api::ApiClient client, std::shared_ptr<status::StatusHub> hub,
                                               MetaEnv env) {
  co_await fetch_server_meta(kStartupMetaLimit, std::move(client), std::move(hub), std::move(env));
}

}  // namespace lk::daemon
