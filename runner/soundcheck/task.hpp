// The soundcheck task, `run_soundcheck_task`: keeps the soundcheck engine going while the web
// service offers the capability "soundcheck", and syncs it with the server.
//
// Without a home folder the task ends at once. Otherwise, until the stop signal, each round:
// - gate: without "soundcheck" in the server's version document (none stored counts as
//   without) it sleeps 60 s and looks again; nothing else happens meanwhile;
// - takes the queued soundcheck commands; makes a PipeWire capture through the factory (on the
//   blocking pool) when the wizard needs levels and none is running, drops it when no check
//   is active;
// - runs one engine pass on the blocking pool and publishes its `sound_check` record;
// - sends a template backup the pass produced (POST /api/v1/template/backup) and hands the
//   outcome to the engine (HTTP 413 reads "the server says the template is too big");
// - installs a new take key the server chose (once per distinct key, even when it fails) and
//   publishes the outcome;
// - when due (sync_period after the last attempt; the first one at once), POST
//   /api/v1/soundcheck/sync with the engine's report and applies the reply. HTTP 404 puts the
//   whole task to sleep for 300 s; any other failure is a DEBUG line "sound check sync failed:
//   {}" under "larkspire::soundcheck";
// - waits 100 ms while a check is active or levels are wanted from a live session (else
//   500 ms), ended early by a queued command (the hub's Sound wake signal).
//
// Time: the task's monotonic clock is injected; the pass's "now" is seconds since the task
// started. Every wait races the stop signal, and so do the web requests.
//
// Concurrency: one task. The engine's lock is held only for short sections (never across a
// wait, never with the hub's lock) and by the pass on the blocking pool; the pass and the
// factory and take-key jobs are awaited before the task goes on, so at most one runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "common/async/stop.hpp"
#include "runner/setup/take_key.hpp"
#include "runner/soundcheck/capture.hpp"
#include "runner/soundcheck/engine.hpp"

namespace lk::api {
class DeviceClient;
}
namespace lk::proglink {
class LinkSource;
}
namespace lk::status {
class StatusHub;
}

namespace lk::soundcheck {

inline constexpr const char* kSoundcheckTarget = "larkspire::soundcheck";
inline constexpr const char* kSyncPath = "/api/v1/soundcheck/sync";
inline constexpr const char* kBackupPath = "/api/v1/template/backup";
inline constexpr std::string_view kTooBigReply = "the server says the template is too big";
inline constexpr async::Clock::duration kGateWait = std::chrono::seconds(60);
inline constexpr async::Clock::duration kNoSyncWait = std::chrono::seconds(300);

struct SoundcheckTaskInputs {
  explicit SoundcheckTaskInputs(async::StopReceiver stop_rx) : stop(std::move(stop_rx)) {}

  std::optional<std::filesystem::path> home;
  // The signed-in client for the next request (it may be replaced while the task runs).
  std::function<std::shared_ptr<api::DeviceClient>()> client;
  std::shared_ptr<status::StatusHub> hub;
  std::shared_ptr<proglink::LinkSource> link;
  LevelSourceFactory factory;  // empty: never a capture
  async::StopReceiver stop;
  async::Clock* clock = &async::system_clock();
  setup::DesktopShortcuts desktop;  // for install_take_key
  FileClock file_now = file_time_now;
};

asio::awaitable<void> run_soundcheck_task(SoundcheckTaskInputs in);

}  // namespace lk::soundcheck
