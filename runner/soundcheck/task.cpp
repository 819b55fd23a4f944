/*
 * Drives the soundcheck engine from one coroutine, with the slow work handed to the blocking pool.
 * Data flows in a ring: commands and the capture go into an engine pass, the pass gives back a
 * view, a possible upload and the capture, and the sync reply changes the engine that the next
 * round reads. The engine sits in a SharedEngine whose mutex guards each access, while the capture
 * belongs to whichever side is working and is moved between them.
 */
#include "runner/soundcheck/task.hpp"

#include <spdlog/spdlog.h>

#include <utility>
#include <vector>

#include "common/async/blocking.hpp"
#include "common/log/log.hpp"
#include "runner/api/async_api.hpp"
#include "runner/proglink/controller.hpp"
#include "runner/soundcheck/sync.hpp"
#include "runner/status/status.hpp"

namespace lk::soundcheck {
namespace {

using Clock = async::Clock;

spdlog::logger& soundcheck_log() { return log::logger(kSoundcheckTarget); }

// False for failures that carry no HTTP status at all, so those take the general error path.
bool is_status(const api::ApiError& e, std::uint16_t code) {
  const auto* s = e.as<api::StatusError>();
  return s && s->code == code;
}

// One web call raced against the stop: none when the stop came first.
asio::awaitable<std::optional<api::ApiResult<json::Value>>> post_json(SoundcheckTaskInputs& in, const char* path,
                                                                      std::string body) {
  api::ApiRequest request = api::new_api_request("POST", path);
  request.json = std::move(body);
  // The local pointer keeps this client alive until the call ends, even if in.client starts to
  // hand out another one meanwhile.
  const std::shared_ptr<api::DeviceClient> client = in.client();
  auto call = api::call_json_api_async(*client, request);
  auto out = co_await async::until_stopped(std::move(call), in.stop);
  if (!out) co_return std::nullopt;
  co_return std::move(*out);
}

}  // namespace

asio::awaitable<void> run_soundcheck_task(SoundcheckTaskInputs in) {
  if (!in.home) co_return;
  const std::filesystem::path home = *in.home;
  Clock& clock = *in.clock;
  // Shared because the pass running on the pool holds its own reference to the engine.
  auto shared = std::make_shared<SharedEngine>();
  shared->engine.file_now = in.file_now;
  const Clock::time_point started = clock.now();
  // One hour back is more than the longest period of 5 s, so the first round syncs without
  // waiting.
  Clock::time_point last_sync = started - std::chrono::hours(1);
  bool was_relaying = false;
  std::optional<std::string> last_take_key;
  auto wake = in.hub->watch_signal(status::WakeSignal::Sound);
  std::unique_ptr<LevelSource> capture;

  for (;;) {
    // Gate.
    if (in.hub->has_server_capability("soundcheck") != true) {
      const async::SleepEnd slept = co_await async::until_stopped(clock, kGateWait, in.stop);
      if (slept == async::SleepEnd::Stopped) break;
      continue;
    }

    std::vector<status::SoundCommand> commands = in.hub->take_sound_commands();

    // Capture.
    bool needed = false;
    bool active = false;
    {
      // Both answers are read under one lock so that they describe the same engine state.
      std::lock_guard lock(shared->mutex);
      needed = levels_needed(shared->engine);
      active = check_active(shared->engine);
    }
    if (needed) {
      if (!capture || capture->capture_ended()) {
        // The ended capture is released before the factory opens another.
        capture.reset();
        // A copy goes to the pool, since a later round may need the factory again.
        if (in.factory) {
          auto make = in.factory;
          auto made = co_await async::run_blocking(std::move(make));
          if (made) capture = std::move(*made);
        }
      }
    } else if (!active) {
      // An active check that needs no levels just now keeps its capture, so it need not be
      // reopened for the next track.
      capture.reset();
    }

    // Pass.
    const double now = std::chrono::duration<double>(clock.now() - started).count();
    // The capture is moved in and comes back in the result. If the job yields nothing, it is gone,
    // the published view is none, and a later round makes a new one when needed.
    auto pass = [shared, commands = std::move(commands), capture = std::move(capture), link = in.link, now,
                 home]() mutable {
      return run_engine_pass(*shared, commands, std::move(capture), *link, now, home);
    };
    auto passed = co_await async::run_blocking(std::move(pass));
    std::optional<status::SoundInfo> view;
    std::optional<std::string> upload;
    if (passed) {
      view = std::move(passed->view);
      upload = std::move(passed->upload);
      capture = std::move(passed->capture);
      was_relaying = passed->relaying;
    }
    in.hub->set_sound_check(std::move(view));

    // Backup upload.
    if (upload) {
      auto reply = co_await post_json(in, kBackupPath, std::move(*upload));
      if (!reply) break;
      std::expected<json::Value, std::string> outcome;
      if (*reply) {
        outcome = std::move(**reply);
      } else if (is_status(reply->error(), 413)) {
        outcome = std::unexpected(std::string(kTooBigReply));
      } else {
        outcome = std::unexpected(api::fmt_api_error(reply->error()));
      }
      // Locked only now, after the request, and released at the end of this block before the next
      // wait.
      std::lock_guard lock(shared->mutex);
      apply_backup_result(shared->engine, outcome);
    }

    // Take key.
    std::optional<std::string> take_key;
    {
      std::lock_guard lock(shared->mutex);
      take_key = shared->engine.take_key;
    }
    // A reply without a key leaves last_take_key alone, so F9, none, F9 installs once.
    if (take_key && take_key != last_take_key) {
      last_take_key = take_key;
      auto install = [home, key = *take_key, desktop = in.desktop] { return setup::install_take_key(home, key, desktop); };
      auto installed = co_await async::run_blocking(std::move(install));
      if (installed && *installed) in.hub->set_take_key(std::move(**installed));
    }

    // Sync.
    std::chrono::milliseconds period;
    {
      std::lock_guard lock(shared->mutex);
      period = sync_period(shared->engine, was_relaying);
    }
    if (clock.now() - last_sync >= period) {
      // Stamped before the request, so the period runs from start to start: with 5 s and a request
      // of 1 s, the next sync is due 4 s after the reply. A failed request waits just as long.
      last_sync = clock.now();
      std::string body;
      {
        std::lock_guard lock(shared->mutex);
        body = build_soundcheck_report(shared->engine);
      }
      auto reply = co_await post_json(in, kSyncPath, std::move(body));
      if (!reply) break;
      if (*reply) {
        std::lock_guard lock(shared->mutex);
        apply_soundcheck_reply(shared->engine, **reply);
      } else if (is_status(reply->error(), 404)) {
        // This sleep listens to the stop but not to wake, so a queued command doesn't cut it
        // short.
        const async::SleepEnd slept = co_await async::until_stopped(clock, kNoSyncWait, in.stop);
        if (slept == async::SleepEnd::Stopped) break;
      } else {
        soundcheck_log().debug("sound check sync failed: {}", api::fmt_api_error(reply->error()));
      }
    }

    // Wait.
    std::chrono::milliseconds wait;
    {
      std::lock_guard lock(shared->mutex);
      // Read after the reply was applied, so a reply that starts a check already shortens this
      // wait.
      wait = pass_wait(shared->engine);
    }
    const async::WakeEnd end = co_await async::wait_stop_wake_or_timer(in.stop, wake, clock, wait);
    if (end == async::WakeEnd::Stopped) break;
  }
  capture.reset();
}

}  // namespace lk::soundcheck
