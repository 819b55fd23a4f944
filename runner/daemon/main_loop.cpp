#include "runner/daemon/main_loop.hpp"

#include <spdlog/spdlog.h>

#include <asio/this_coro.hpp>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/blocking.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/async/task_group.hpp"
#include "common/text/path_key.hpp"
#include "runner/api/api.hpp"
#include "runner/daemon/client.hpp"
#include "runner/daemon/daemon_log.hpp"
#include "runner/daemon/joins.hpp"
#include "runner/daemon/known_report.hpp"
#include "runner/daemon/native_step.hpp"
#include "runner/daemon/practice.hpp"
#include "runner/daemon/program.hpp"
#include "runner/daemon/setupcheck.hpp"
#include "runner/daemon/share.hpp"
#include "runner/daemon/soundcheck_start.hpp"
#include "runner/daemon/update_wiring.hpp"
#include "runner/daemon/version_info.hpp"
#include "runner/daemon/watcher.hpp"
#include "runner/proglink/care_link.hpp"
#include "runner/proglink/task.hpp"
#include "runner/setup/checklist.hpp"
#include "runner/state/keystore.hpp"
#include "runner/state/state.hpp"
#include "runner/status/problems.hpp"
#include "runner/status/status.hpp"
#include "runner/upload/upload_worker.hpp"

namespace lk::daemon {
namespace fs = std::filesystem;

namespace {

using PathReceiver = async::MpscReceiver<fs::path>;

constexpr const char* kNoFolderLine =
    "no watch directories configured yet; run `larkspire watch add <dir>` (or choose a folder in the window)";
constexpr const char* kNoFolderMessage =
    "No folder is being watched yet. Choose the folder your recording program saves exports to.";

// The wait while nothing is watched.
struct StartupEvent {
  enum class Kind { Stop, Rescan, Reload, Command };
  Kind kind = Kind::Stop;
  std::optional<ServiceMessage> command;
};

asio::awaitable<StartupEvent> select_startup_event(async::StopReceiver& stop,
                                                   async::WatchReceiver<std::uint64_t>& rescan,
                                                   async::WatchReceiver<std::uint64_t>& reload,
                                                   CommandReceiver& commands) {
  async::StopBranch stop_branch(stop);
  async::ChangedBranch<std::uint64_t> rescan_branch(rescan);
  async::ChangedBranch<std::uint64_t> reload_branch(reload);
  async::RecvBranch<ServiceMessage> command_branch(commands, /*disable_when_closed=*/true);
  const std::size_t won = co_await async::select(stop_branch, rescan_branch, reload_branch, command_branch);
  StartupEvent ev;
  switch (won) {
    case 1: ev.kind = StartupEvent::Kind::Rescan; break;
    case 2: ev.kind = StartupEvent::Kind::Reload; break;
    case 3:
      ev.kind = StartupEvent::Kind::Command;
      ev.command = command_branch.take();
      break;
    default: ev.kind = StartupEvent::Kind::Stop; break;
  }
  co_return ev;
}

// The eight sources of the running loop.
enum class LoopSource { Stop, Reload, Command, Rescan, Retry, Path, RescanTick, SettleTick };

struct LoopWaits {
  async::StopReceiver& stop;
  async::WatchReceiver<std::uint64_t>& reload;
  CommandReceiver& commands;
  async::WatchReceiver<std::uint64_t>& rescan;
  async::WatchReceiver<std::uint64_t>& retry;
  PathReceiver& paths;
  async::Interval& rescan_tick;
  async::Interval& settle_tick;
};

struct LoopEvent {
  LoopSource source = LoopSource::Stop;
  std::optional<ServiceMessage> command;
  std::optional<fs::path> path;
};

asio::awaitable<LoopEvent> select_service_event(LoopWaits& w) {
  async::StopBranch stop(w.stop);
  async::ChangedBranch<std::uint64_t> reload(w.reload);
  async::RecvBranch<ServiceMessage> command(w.commands, true);
  async::ChangedBranch<std::uint64_t> rescan(w.rescan);
  async::ChangedBranch<std::uint64_t> retry(w.retry);
  async::RecvBranch<fs::path> path(w.paths, true);
  async::TickBranch rescan_tick(w.rescan_tick);
  async::TickBranch settle_tick(w.settle_tick);
  const std::size_t won = co_await async::select(stop, reload, command, rescan, retry, path, rescan_tick, settle_tick);
  LoopEvent ev;
  if (won == async::kAllDisabled) co_return ev;  // the stop branch never is: not reached
  ev.source = static_cast<LoopSource>(won);
  if (ev.source == LoopSource::Command) ev.command = command.take();
  if (ev.source == LoopSource::Path) ev.path = path.take();
  co_return ev;
}

// device.toml's identity and stamp (device, inode, size, change time); absent when it cannot
// be looked at.
using FileStamp = std::array<std::int64_t, 5>;
std::optional<FileStamp> file_stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Whether device.toml no longer holds the device the run works with. The file is read only
// when its stamp moved since the last look (`seen`, empty before the first). A file that is
// gone or no longer paired differs; one that cannot be read or parsed is taken for unchanged
// (it is replaced whole, so that is another process's failure, not a new answer).
bool device_file_differs(const fs::path& p, const state::DeviceState& used, std::optional<FileStamp>& seen,
                         bool& looked) {
  const auto stamp = file_stamp(p);
  if (looked && stamp == seen) return false;
  looked = true;
  seen = stamp;
  auto loaded = state::load_device_state(p);
  if (!loaded) return false;
  if (!*loaded || !(*loaded)->paired) return true;
  return **loaded != used;
}

status::Problem no_folder_problem() {
  status::Problem p;
  p.kind = "config";
  p.message = kNoFolderMessage;
  p.action = "add_folder";
  return p;
}

}  // namespace

bool watch_recursively(const state::RunnerConfig& config, const fs::path& folder) {
  for (const auto& w : config.watch) {
    if (!w.stems) continue;
    if (state::same_path_components(state::expand_home(w.path).string(), folder.string(), state::PathRules::kNative))
      return true;
  }
  return false;
}

std::string configured_server(const state::RunnerConfig& config, const std::optional<state::DeviceState>& device) {
  if (config.server) return *config.server;
  if (device && !device->server.empty()) return device->server;
  return {};
}

std::optional<std::string> device_key_fingerprint(const state::RunnerDirs& dirs) {
  auto key = state::load_device_key(state::device_key_path(dirs));
  if (!key) return std::nullopt;
  return state::key_fingerprint(key->public_key());
}

asio::awaitable<Result<LoopEnd>> watch_and_upload(LoopInputs in) {
  auto& log = daemon_log();
  auto& hub = *in.hub;
  const auto& timings = in.timings;
  const auto& env = in.env;
  const fs::path toml = state::runner_config_path(in.dirs);
  async::StopReceiver& stop = in.stop.receiver;

  // Taken first, so a rescan or folder change made during the start-up is not lost.
  auto rescan_rx = hub.watch_signal(status::WakeSignal::Rescan);
  auto reload_rx = hub.watch_signal(status::WakeSignal::Reload);

  // 1. The configuration, until there is something to watch.
  bool practice_tried = false;
  bool no_folder_logged = false;
  state::RunnerConfig config;
  std::optional<fs::path> move_folder;
  for (;;) {
    auto loaded = state::load_runner_config(toml);
    if (!loaded) co_return fail(std::move(loaded.error()));
    auto valid = state::validate_runner_config(*loaded);
    if (!valid) co_return fail(std::move(valid.error()).context("invalid runner.toml"));
    config = std::move(*loaded);
    move_folder = std::move(*valid);
    if (config.watch.empty() && timings.home && !practice_tried) {
      practice_tried = true;
      auto made = ensure_practice_folder(toml, *timings.home);
      if (made) {
        log.info("watching {} (made by itself)", state::practice_folder(*timings.home).string());
        continue;
      }
      log.warn("could not set up the Practice folder: {}", made.error().to_string());
    }
    if (!config.watch.empty() || (timings.home && config.native_sessions)) break;
    if (!no_folder_logged) {
      log.info(kNoFolderLine);
      no_folder_logged = true;
    }
    hub.set_state(status::RunnerState::Error);
    hub.set_problem(no_folder_problem());
    auto ev = co_await select_startup_event(stop, rescan_rx, reload_rx, in.commands);
    if (ev.kind == StartupEvent::Kind::Stop) co_return LoopEnd{LoopEnd::Kind::Stop, 0};
    if (ev.kind == StartupEvent::Kind::Command && ev.command) reply_already_paired(std::move(*ev.command));
  }

  // 2. Start of the run.
  hub.clear_problem();
  const std::string server = configured_server(config, in.device);
  hub.set_device(in.device, device_key_fingerprint(in.dirs), server);
  hub.set_watch_list(config.watch);
  hub.set_state(status::RunnerState::Idle);
  if (hub.paused_signal().get()) hub.set_paused(true);

  const fs::path key_path = state::device_key_path(in.dirs);
  auto key = state::load_device_key(key_path);
  if (!key) co_return fail(std::move(key.error()));
  auto api_client = api::new_api_client(server, env.http);
  if (!api_client) co_return fail(std::move(api_client.error()));
  auto client = std::make_shared<ServiceClient>(*api_client, in.device.device_id, std::move(*key), key_path);
  auto db = state::open_state_db(state::state_db_path(in.dirs));
  if (!db) co_return fail(std::move(db.error()));
  // What was sent is remembered per band: after pairing with another band, the recordings in
  // the watched folders go to it too. A database that cannot make the change keeps the history
  // it holds (nothing is sent twice to a band that has a recording) and says why.
  if (auto swapped = state::use_band_history(*db, in.device.band_id); !swapped) {
    log.error("state db: could not take up the upload history of band {}: {}", in.device.band_name,
              swapped.error().to_string());
    hub.set_problem(status::records_problem(state::db_storage_fault(swapped.error().to_string()) ==
                                            state::DbStorageFault::Full));
  } else if (*swapped) {
    log.info("upload history of band {} taken up", in.device.band_name);
  }
  (void)state::move_all_status(*db);
  if (auto last = state::latest_done(*db); last && *last) {
    hub.record_done(text::key_display((*last)->path), (*last)->session_id, (*last)->updated);
  }
  std::vector<fs::path> watched;
  for (const auto& w : config.watch) watched.push_back(state::expand_home(w.path));

  // 3. The folder watcher.
  auto [path_tx, path_rx] = async::mpsc_channel<fs::path>();
  auto watcher = FolderWatcher::create(std::move(path_tx));
  if (!watcher) co_return fail(std::move(watcher.error()));
  for (const auto& folder : watched) {
    if (auto ok = (*watcher)->watch(folder, watch_recursively(config, folder)); ok) {
      log.info("watching {}", folder.string());
    } else {
      log.warn("cannot watch {} ({}); relying on periodic rescan", folder.string(), ok.error().to_string());
    }
  }

  // 4. The server's version document.
  const MetaEnv meta_env{env.clock, env.wall_clock, env.window_check};
  co_await fetch_server_meta(kStartupMetaLimit, client->api(), in.hub, meta_env);

  // 5. The tasks. The run's end aborts them all but the upload worker, which ends once its
  // queue is closed; it waits for the worker, the program link and the soundcheck.
  using End = async::TaskGroup::End;
  const auto ex = co_await asio::this_coro::executor;
  async::TaskGroup tasks;
  tasks.spawn(ex, run_version_timer(client->api(), timings.version_check_every, in.hub, stop, meta_env), End::Abort);
  const ReportInputs reports{in.hub, [client] { return client->current(); }, env.clock, stop};
  tasks.spawn(ex, poll_pending_joins(timings.joins_every, reports), End::Abort);
  tasks.spawn(ex, check_share_link(kShareLinkEvery, reports), End::Abort);
  // The program link: a controller at every run (its listener opens at the first connect
  // attempt); the task only with the program-link switch on.
  auto program_link = proglink::new_program_link(proglink::data_folder_connector(in.dirs.data), *env.clock,
                                                 unix_seconds_of(env.wall_clock), in.bitwig_restart);
  if (timings.program_link) {
    proglink::LinkTaskInputs link_in(stop, hub.watch_signal(status::WakeSignal::Link));
    link_in.link = program_link;
    link_in.hub = in.hub;
    link_in.home = timings.home;
    link_in.clock = env.clock;
    link_in.unix_now = unix_seconds_of(env.wall_clock);
    // The Bitwig session care reads bitwig.json, so it is made on the blocking pool.
    auto make_care = [data = in.dirs.data, base = timings.care_base, care_db = *db] {
      return proglink::new_service_care(data, base, care_db);
    };
    auto care = co_await async::run_blocking(std::move(make_care));
    if (care) {
      link_in.care = std::move(*care);
    } else {
      log.warn("Bitwig session care not started: {}", care.error().to_string());
    }
    // A step under way finishes before the run ends; then the last handle of the controller
    // goes with this run, and with it the listener and its port file.
    tasks.spawn(ex, proglink::run_program_link_task(std::move(link_in)), End::AbortAndJoin);
    async::Clock& sound_clock = env.soundcheck_clock ? *env.soundcheck_clock : *env.clock;
    // Likewise a pass under way, so the controller's last handle goes with this run.
    tasks.add(start_soundcheck_task(ex, timings, reports, program_link, sound_clock), End::AbortAndJoin);
  }
  tasks.spawn(ex, report_music_program(toml, timings.program_report_every, reports), End::Abort);
  SetupCheckBuilder checklist = env.setup_checklist ? env.setup_checklist : SetupCheckBuilder(setup::build_setup_check);
  tasks.spawn(ex,
              report_setup_check(timings.setup_check_every, std::move(checklist), unix_seconds_of(env.wall_clock),
                                 reports),
              End::Abort);
  const bool ardour_setup = timings.home && config.native_sessions;
  // The native-session detector, one per run: the settle pass runs it, the upload worker shares
  // its known fingerprints.
  std::shared_ptr<NativeSessionStep> native;
  if (ardour_setup) {
    native = build_native_step(*timings.home,
                               NativeTimings{timings.native_settle, timings.native_hold, timings.native_rediscover},
                               *db, hub, unix_nanos_of(env.wall_clock)(),
                               report_starter(ex, [client] { return client->current(); }));
  }
  if (ardour_setup) setup_ardour_folder(*timings.home, watched, hub, env.ardour_folder);

  auto [queue_tx, queue_rx] = async::mpsc_channel<upload::UploadJob>();
  auto in_flight = std::make_shared<upload::InFlightSet>();
  auto exit_code = async::make_exit_code_cell();
  auto drop_queued = std::make_shared<std::atomic<bool>>(false);
  {
    upload::UploadWorkerInputs w(std::move(queue_rx), in.stop);
    w.send = client->sender();
    w.db = *db;
    w.hub = in.hub;
    w.exit_code = exit_code;
    w.in_flight = in_flight;
    if (native) w.known_sessions = native->detector.shared.known;
    w.policy = timings.upload;
    w.waiting_retry_secs = timings.waiting_retry_secs;
    w.bandwidth_kbps = config.bandwidth_kbps;
    w.after_upload = move_folder;
    w.data_dir = in.dirs.data;
    w.device_state_path = state::device_state_path(in.dirs);
    w.drop_queued = drop_queued;
    w.clock = env.clock;
    w.unix_seconds = unix_seconds_of(env.wall_clock);
    tasks.spawn(ex, upload::run_upload_worker(std::move(w)), End::Join);
  }
  UpdateTaskStart update_start{client->api(), in.hub, in.stop, exit_code, timings.release_key, timings.restart_mode,
                               env.clock, env.window_check};
  tasks.spawn(ex, update_task(std::move(update_start)), End::Abort);

  // 6. Getting ready.
  std::optional<async::MpscSender<upload::UploadJob>> queue(std::move(queue_tx));
  SettleInputs settle_in{
      .watched = watched,
      .config = config,
      .move_folder = move_folder,
      .db = *db,
      .hub = in.hub,
      .in_flight = in_flight,
      .queue = *queue,
      .timings = &timings,
      .clock = env.clock,
      .unix_seconds = unix_seconds_of(env.wall_clock),
      .unix_nanos = unix_nanos_of(env.wall_clock),
      .refresh_meta =
          [ex, api = client->api(), hub = in.hub, meta_env] {
            (void)async::spawn(ex, refresh_server_meta_once(api, hub, meta_env));
          },
      .native = std::move(native),
      .stopping = [stop_rx = stop] { return stop_rx.get(); },
  };
  std::unique_ptr<Settler> settler =
      env.settler ? env.settler(std::move(settle_in)) : settle_recordings(std::move(settle_in));
  settler->rescan();
  async::Interval settle_tick(*env.clock, timings.settle_tick);
  async::Interval rescan_tick(*env.clock, timings.rescan_every);
  (void)rescan_tick.poll_tick();  // the first rescan tick comes one period from now
  auto retry_rx = hub.watch_signal(status::WakeSignal::Retry);
  log.info("runner started for band {}", in.device.band_name);

  // 7. The select.
  bool reload = false;
  bool device_changed = false;
  const fs::path device_file = state::device_state_path(in.dirs);
  std::optional<FileStamp> device_seen;
  bool device_looked = false;
  LoopWaits waits{stop, reload_rx, in.commands, rescan_rx, retry_rx, path_rx, rescan_tick, settle_tick};
  while (!reload) {
    auto ev = co_await select_service_event(waits);
    switch (ev.source) {
      case LoopSource::Stop: break;
      case LoopSource::Reload: reload = true; break;
      case LoopSource::Command:
        if (ev.command) reply_already_paired(std::move(*ev.command));
        continue;
      case LoopSource::Rescan:
        (void)state::move_all_status(*db);
        settler->rediscover_sessions();
        if (ardour_setup) setup_ardour_folder(*timings.home, watched, hub, env.ardour_folder);
        settler->rescan();
        continue;
      case LoopSource::Retry:
        settler->retry_now();
        (void)state::move_all_status(*db);
        if (in_flight->size() == 0) {
          auto problem = hub.get_problem();
          if (!problem || (problem->kind != "update" && problem->kind != "plan")) hub.clear_problem();
        }
        continue;
      case LoopSource::Path:
        if (ev.path) settler->path_reported(*ev.path);
        continue;
      case LoopSource::RescanTick: settler->rescan(); continue;
      case LoopSource::SettleTick:
        if (device_file_differs(device_file, in.device, device_seen, device_looked)) {
          log.info("device.toml changed; following it");
          device_changed = true;
          reload = true;
          // What the old pairing queued is not sent under the new answer; its rows stay due.
          drop_queued->store(true);
          break;
        }
        co_await settler->settle_pass();
        continue;
    }
    break;
  }

  // 8. Ending the run: the tasks are told first, then the queue and the watcher close, and
  // then the worker, the program link and the soundcheck are waited for.
  tasks.abort_all();
  settler.reset();  // holds a sender of the queue
  queue.reset();
  watcher->reset();
  co_await tasks.join_all();
  const std::uint32_t code = exit_code->load();
  if (code == 0 && reload && !stop.get())
    co_return LoopEnd{device_changed ? LoopEnd::Kind::DeviceChanged : LoopEnd::Kind::Reload, 0};
  log.info("runner stopped");
  co_return LoopEnd{LoopEnd::Kind::Stop, code};
}

}  // namespace lk::daemon
