#include "runner/daemon/service.hpp"

#include <spdlog/spdlog.h>

#include <asio/this_coro.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/async/blocking.hpp"
#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/async/watch.hpp"
#include "common/platform/files.hpp"
#include "common/platform/folders.hpp"
#include "runner/api/pair_hub.hpp"
#include "runner/daemon/commands.hpp"
#include "runner/daemon/daemon_log.hpp"
#include "runner/daemon/main_loop.hpp"
#include "runner/daemon/pairing_gate.hpp"
#include "runner/daemon/status_pipe.hpp"
#include "runner/daemon/update_wiring.hpp"
#include "runner/proglink/controller.hpp"
#include "runner/setup/setup_task.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/status/desktop_notify.hpp"
#include "runner/status/status.hpp"
#include "runner/status/toast.hpp"
#include "runner/upload/upload_worker.hpp"

namespace lk::daemon {
namespace fs = std::filesystem;

namespace {

using PairingHandle = async::JoinHandle<api::PairOutcome>;

// The recipes task's system-scan input. A given detection result skips the scan and the
// detection; its folders are expanded against the user's home folder, as a scan would have
// found it.
setup::ScanInput scan_input(const ProgramDetection& detection) {
  if (std::holds_alternative<NoProgramDetection>(detection)) return setup::NoScan{};
  if (const auto* given = std::get_if<GivenPrograms>(&detection)) {
    setup::GivenDetection out;
    if (given->result) out.result = *given->result;
    out.home = platform::home_dir().value_or(fs::path());
    return out;
  }
  return setup::GatherScan{};
}

setup::RecipeSource recipe_source(const ServiceEnv& env) {
  setup::RecipeSource source;
  source.wall_clock = env.wall_clock;
  source.test_ca_file = env.http.test_ca_file;
  return source;
}

state::WatchError refusal(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

// The runner's own program file: the option, else the running program, else empty.
fs::path runner_program(const ServiceTimings& timings) {
  if (timings.runner_program) return *timings.runner_program;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

status::Problem pairing_problem(api::PairFailure f) {
  status::Problem p;
  switch (f) {
    case api::PairFailure::Declined:
      p.kind = "pair_declined";
      p.message = "Your band said no to this computer.";
      break;
    case api::PairFailure::Expired:
      p.kind = "pair_expired";
      p.message = "That code ran out.";
      break;
    case api::PairFailure::Removed:
      p.kind = "pair_removed";
      p.message = "This computer was taken off your band's list before it finished connecting.";
      break;
    case api::PairFailure::Network:
      p.kind = "pair_network";
      p.message = "Larkspire can't reach the website. Check this computer's internet connection, then try again.";
      break;
    case api::PairFailure::NotAServer:
      // Not a network matter: the window shows it on the pairing form, where the address is.
      p.kind = "server";
      p.message = "That address answered, but it isn't a Larkspire server. Check the address, then try again.";
      break;
  }
  p.action = "pair_again";
  return p;
}

// One run of `run_service` after the pipe step: the gate, then the main loop.
class Gate {
 public:
  Gate(const ServiceTimings& timings, const state::RunnerDirs& dirs, const ServiceEnv& env,
       std::shared_ptr<status::StatusHub> hub, async::StopSignal stop, CommandReceiver& commands)
      : timings_(timings), dirs_(dirs), env_(env), hub_(std::move(hub)), stop_(std::move(stop)), commands_(commands) {}

  asio::awaitable<Result<std::uint32_t>> run() {
    executor_ = co_await asio::this_coro::executor;
    auto config = state::load_runner_config(state::runner_config_path(dirs_));
    if (!config) co_return fail(std::move(config.error()));
    config_ = std::move(*config);
    auto device = state::load_device_state(state::device_state_path(dirs_));
    if (!device) co_return fail(std::move(device.error()));
    device_ = std::move(*device);
    hub_->set_device(device_, device_key_fingerprint(dirs_), configured_server(config_, device_));
    async::Interval tick(*env_.clock, kGateTick);

    for (;;) {
      const bool revoked = device_ && device_->revoked;
      if (revoked && !refused_) refuse();
      if (!revoked) refused_ = false;
      if (device_ && !revoked && device_->band_confirmed) {
        auto end = co_await main_loop();
        if (!end) co_return fail(std::move(end.error()));
        if (!*end) continue;  // device.toml changed under the run: the gate decides again
        if (**end != upload::kExitDeviceRefused) co_return **end;
        // The server refused the device while uploading: wait here, where the window can
        // show why and connect the computer again.
        device_->revoked = true;
        continue;
      }
      const auto state = hub_->get_snapshot().state;
      if (revoked) {
        if (state != status::RunnerState::Revoked) hub_->set_revoked();
      } else if (device_) {
        if (state != status::RunnerState::AwaitingBandConfirm) hub_->set_state(status::RunnerState::AwaitingBandConfirm);
      } else if (!pairing_) {
        if (state != status::RunnerState::Unpaired) hub_->set_unpaired(config_.server.value_or(""));
      }
      log_waiting(revoked   ? "connect this computer again (pair_start)"
                  : device_ ? "confirm the band (confirm_band)"
                            : "pair this computer (pair_start)");

      auto ev = co_await select_pairing_gate_event<ServiceMessage, api::PairOutcome>(
          stop_.receiver, tick, commands_, pairing_ ? &*pairing_ : nullptr, !pairing_);
      if (!ev) co_return fail(std::move(ev.error()));
      using Kind = GateEvent<ServiceMessage, api::PairOutcome>::Kind;
      switch (ev->kind) {
        case Kind::Stop:
          if (pairing_) pairing_->abort();
          pairing_.reset();
          // A service that ends while its device is refused says so in its exit code.
          co_return refused_ ? upload::kExitDeviceRefused : 0u;
        case Kind::Tick: take_up_device_file(); break;
        case Kind::Command: {
          if (!ev->command) break;
          auto handled = co_await answer(std::move(*ev->command));
          if (!handled) co_return fail(std::move(handled.error()));
          break;
        }
        case Kind::Pairing:
          pairing_.reset();
          pairing_ended(std::move(*ev->pairing));
          break;
      }
    }
  }

 private:
  // The main loop runs under a stop signal of its own that follows the service's: a task that
  // ends the loop (a refused device, an update) raises that one, so the gate can carry on
  // after a refusal while the service's own stop still ends everything. Gives the exit code,
  // or nothing when device.toml changed under the run and the gate must look at it again.
  asio::awaitable<Result<std::optional<std::uint32_t>>> main_loop() {
    auto& log = daemon_log();
    async::StopSignal run_stop = async::make_stop_signal();
    auto follow = async::spawn(executor_, follow_stop(stop_.receiver, run_stop.sender));
    Result<std::optional<std::uint32_t>> result = std::optional<std::uint32_t>();
    for (;;) {
      LoopInputs in{*device_, dirs_, run_stop, timings_, env_, hub_, commands_, bitwig_restart_};
      auto end = co_await watch_and_upload(std::move(in));
      if (!end) {
        result = fail(std::move(end.error()));
        break;
      }
      if (end->kind == LoopEnd::Kind::Stop) {
        result = std::optional<std::uint32_t>(end->exit_code);
        break;
      }
      if (end->kind == LoopEnd::Kind::DeviceChanged) {
        follow_device_file();
        result = std::optional<std::uint32_t>();
        break;
      }
      log.info("watch folders changed; reloading");
    }
    follow.abort();
    co_return result;
  }

  static asio::awaitable<void> follow_stop(async::StopReceiver service, std::shared_ptr<async::StopSender> run) {
    co_await async::wait_for_stop(service);
    async::raise_stop(*run);
  }

  // Entering the refused state: the reason goes to standard error (for `larkspire run` in a
  // terminal) and to the log (for everyone else), once per refusal.
  void refuse() {
    refused_ = true;
    const std::string reason = state::refusal_reason(*device_).value_or("revoked");
    daemon_log().warn("uploads refused: {}", reason);
    const std::string line = "uploads refused: " + reason + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  // device.toml as another process left it, shown as it is: the snapshot and `status` read
  // the same file. Gone, or no longer paired, is unpaired; unreadable keeps what the run had.
  void follow_device_file() {
    auto read = state::load_device_state(state::device_state_path(dirs_));
    if (!read) {
      daemon_log().warn("could not read device.toml again: {}", read.error().to_string());
      return;
    }
    device_ = *read && (**read).paired ? std::optional(**read) : std::nullopt;
    hub_->set_device(device_, device_key_fingerprint(dirs_), configured_server(config_, device_));
    if (!device_) hub_->set_unpaired(config_.server.value_or(""));
  }

  void log_waiting(const std::string& text) {
    const auto now = env_.clock->now();
    // The same text again within 600 s (or on a clock that went back) is not written again.
    if (last_waiting_ && last_waiting_->first == text &&
        (now < last_waiting_->second || now - last_waiting_->second < kWaitingLineRepeat))
      return;
    daemon_log().info("waiting on the status socket: {}", text);
    last_waiting_ = {text, now};
  }

  // A device.toml written by another process (`pair`, `confirm`, `unpair`) is taken up at the
  // tick.
  void take_up_device_file() {
    auto read = state::load_device_state(state::device_state_path(dirs_));
    if (!read) return;
    if (device_ && device_->revoked) {
      // A refused computer unpaired (`larkspire unpair`) or paired again (`larkspire pair`)
      // from a terminal.
      if (!*read) {
        device_.reset();
        hub_->clear_problem();
        hub_->set_unpaired(config_.server.value_or(""));
        return;
      }
      const state::DeviceState& file = **read;
      if (!file.paired || file.revoked) return;
      device_ = file;
      hub_->clear_problem();
      hub_->set_server(file.server);
      hub_->set_device_approved(file, file.server, device_key_fingerprint(dirs_));
      return;
    }
    if (!*read || !(*read)->paired) {
      // Unpaired meanwhile: the pairing waiting for its confirmation is gone.
      if (device_ && !pairing_) {
        device_.reset();
        hub_->set_unpaired(config_.server.value_or(""));
      }
      return;
    }
    const state::DeviceState& file = **read;
    if (!device_) {
      device_ = file;
      hub_->set_server(file.server);
      hub_->set_device_approved(file, file.server, device_key_fingerprint(dirs_));
    } else if (!device_->band_confirmed && file.band_confirmed) {
      device_ = file;
    }
  }

  void start_pairing(bool renewed) {
    api::PairingTaskInput input;
    input.env.dirs = dirs_;
    input.env.clock = env_.clock;
    input.env.client = env_.http;
    input.env.host_name_override = env_.host_name_override;
    input.server = remembered_server_;
    input.device_name = remembered_name_;
    input.token_file = renewed ? std::nullopt : token_file_;
    input.consume_token_file = renewed ? false : consume_;
    input.renewed = renewed;
    input.hub = hub_;
    input.unix_seconds = unix_seconds_of(env_.wall_clock);
    pairing_.emplace(async::spawn(executor_, api::pairing_task(std::move(input))));
  }

  // A save failure (confirm) or a removal failure (decline) ends the service; the reply slot
  // is then dropped unanswered.
  asio::awaitable<Result<>> answer(ServiceMessage message) {
    auto& log = daemon_log();
    CommandReply reply;
    if (auto* confirm = std::get_if<ConfirmBand>(&message.command)) {
      if (!device_) {
        reply = std::unexpected(refusal("not_paired", "This computer is not paired."));
      } else if (device_->band_confirmed) {
        reply = std::unexpected(refusal(std::string(state::kBadRequest), "There is no pairing waiting to be confirmed."));
      } else if (confirm->yes) {
        device_->band_confirmed = true;
        if (auto saved = state::save_device_state(*device_, state::device_state_path(dirs_)); !saved)
          co_return fail(std::move(saved.error()));
        hub_->set_paired(device_->band_name);
        log.info("paired to band {}; uploads enabled", device_->band_name);
      } else {
        if (auto forgot = forget_pairing(dirs_); !forgot) co_return fail(std::move(forgot.error()));
        device_.reset();
        hub_->set_unpaired(config_.server.value_or(""));
        log.info("band not confirmed; unpaired");
      }
    } else if (auto* start = std::get_if<PairStart>(&message.command)) {
      bool reconnecting = false;
      // "Connect again" on a refused computer: its old pairing is forgotten first, as
      // `larkspire unpair` would, and the new one starts from nothing.
      if (device_ && device_->revoked) {
        if (auto checked = api::check_pairing_address(start->server); !checked) {
          reply = std::unexpected(refusal(std::string(state::kBadRequest), checked.error().to_string()));
          message.reply.send(std::move(reply));
          co_return Result<>{};
        }
        if (auto forgot = forget_pairing(dirs_); !forgot) {
          log.warn("could not forget the refused pairing: {}", forgot.error().to_string());
          reply = std::unexpected(refusal(std::string(state::kConfigError),
                                          "Larkspire could not remove the old connection: " + forgot.error().to_string()));
          message.reply.send(std::move(reply));
          co_return Result<>{};
        }
        log.info("forgot the refused pairing to connect again");
        device_.reset();
        refused_ = false;
        reconnecting = true;
        hub_->set_device(std::nullopt, std::nullopt, config_.server.value_or(""));
      }
      if (device_) {
        reply = std::unexpected(
            refusal("already_paired", "This computer is already paired. Confirm the band or unpair first."));
      } else if (pairing_) {
        reply = std::unexpected(refusal("busy", "Pairing is already running."));
      } else if (auto checked = api::check_pairing_address(start->server); !checked) {
        // The pairing rule also refuses an address holding a password, before it is stored
        // or shown anywhere.
        reply = std::unexpected(refusal(std::string(state::kBadRequest), checked.error().to_string()));
      } else {
        hub_->clear_problem();
        hub_->set_server(start->server);
        remembered_server_ = start->server;
        remembered_name_ = start->device_name;
        token_file_ = start->token_file;
        consume_ = start->consume_token_file;
        start_pairing(false);
        // Straight from "removed" to "connecting", never through the unpaired state, which a
        // window would answer with a pairing of its own.
        if (reconnecting) hub_->set_state(status::RunnerState::Pairing);
      }
    } else if (pairing_) {  // PairCancel
      pairing_->abort();
      pairing_.reset();
      hub_->clear_pairing();
      hub_->set_state(status::RunnerState::Unpaired);
    }
    message.reply.send(std::move(reply));
    co_return Result<>{};
  }

  void pairing_ended(Result<api::PairOutcome> ended) {
    auto& log = daemon_log();
    if (ended && *ended) {
      state::DeviceState device = (*ended)->device;
      if ((*ended)->band_bound) {
        device.band_confirmed = true;
        if (auto saved = state::save_device_state(device, state::device_state_path(dirs_)); !saved)
          log.warn("could not save the pairing: {}", saved.error().to_string());
        hub_->set_device_approved(device, device.server, device_key_fingerprint(dirs_));
        hub_->set_paired(device.band_name);
        log.info("paired to band {} (band-bound approval); uploads enabled", device.band_name);
      } else {
        hub_->set_device_approved(device, device.server, device_key_fingerprint(dirs_));
      }
      device_ = std::move(device);
      return;
    }
    const api::PairFailure* failure = ended ? ended->error().failure() : nullptr;
    if (failure && *failure == api::PairFailure::Expired && !token_file_) {
      log.info("pairing code expired; asking for a new one");
      start_pairing(true);
      return;
    }
    hub_->clear_pairing();
    hub_->set_state(status::RunnerState::Unpaired);
    if (failure) {
      log.warn("pairing ended: {}", api::pair_failure_text(*failure));
      hub_->set_problem(pairing_problem(*failure));
      return;
    }
    const std::string text = ended ? ended->error().to_string() : std::string("internal error");
    log.warn("pairing failed: {}", text);
    status::Problem p;
    p.kind = "server";
    p.message = "Connecting did not finish: " + text;
    p.action = "pair_again";
    hub_->set_problem(p);
  }

  const ServiceTimings& timings_;
  const state::RunnerDirs& dirs_;
  const ServiceEnv& env_;
  std::shared_ptr<status::StatusHub> hub_;
  async::StopSignal stop_;
  CommandReceiver& commands_;
  asio::any_io_executor executor_;
  // Lives as long as the service, so a reload of the main loop keeps a Bitwig restart asked for.
  std::shared_ptr<proglink::BitwigRestart> bitwig_restart_ = std::make_shared<proglink::BitwigRestart>();

  state::RunnerConfig config_;
  std::optional<state::DeviceState> device_;
  std::optional<PairingHandle> pairing_;
  std::string remembered_server_;
  std::optional<std::string> remembered_name_;
  std::optional<fs::path> token_file_;
  bool consume_ = false;
  std::optional<std::pair<std::string, async::Clock::time_point>> last_waiting_;
  bool refused_ = false;  // the refusal of the current device has been reported
};

}  // namespace

Result<> forget_pairing(const state::RunnerDirs& dirs) {
  for (const fs::path& file : {state::device_state_path(dirs), state::device_key_path(dirs)}) {
    std::error_code ec;
    if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory)
      return fail(Error::from(ec).context("removing " + file.string()));
  }
  return {};
}

asio::awaitable<Result<std::uint32_t>> run_service(ServiceTimings timings, state::RunnerDirs dirs,
                                                   std::shared_ptr<async::StopSender> stop_sender,
                                                   async::StopReceiver stop, ServiceEnv env) {
  auto& log = daemon_log();
  const fs::path toml = state::runner_config_path(dirs);

  // 1-2. The settings.
  auto config = state::load_runner_config(toml);
  if (!config) co_return fail(std::move(config.error()));
  if (auto valid = state::validate_runner_config(*config); !valid)
    co_return fail(std::move(valid.error()).context("invalid runner.toml"));

  // 3. The hub.
  status::HubClocks clocks;
  clocks.monotonic = env.clock;
  clocks.unix_seconds = unix_seconds_of(env.wall_clock);
  auto hub = status::new_status_hub(config->server.value_or(""), clocks);

  // 4. The runner's program file, read once, and how it may be updated (the package tools
  // may take a moment: off the runtime's threads).
  const fs::path program = runner_program(timings);
  {
    auto manage = [&hub, &program] { publish_update_management(*hub, program); };
    (void)co_await async::run_blocking(std::move(manage));
  }
  hub->set_runner_path(status::RunnerPath{program.string(), 0});
  // 5.
  hub->set_watch_list(config->watch);
  // 6-7. The recipes task, with the device of device.toml (a read failure counts as no device).
  // Never awaited and blind to the stop signal: it is short and ends with the runtime.
  {
    auto device = state::load_device_state(state::device_state_path(dirs));
    std::optional<state::DeviceState> known = device && *device ? std::optional(**device) : std::nullopt;
    setup::SetupInputs recipes{dirs.data, configured_server(*config, known), config->daw,
                               scan_input(timings.program_detection), recipe_source(env)};
    const auto ex = co_await asio::this_coro::executor;
    auto recipes_task = async::spawn(ex, setup::refresh_recipes_task(std::move(recipes), hub));
    { auto dropped = std::move(recipes_task); }
  }

  // 8-10. The command channel and the pipe.
  auto [command_tx, command_rx] = async::mpsc_channel<ServiceMessage>();
  auto [pipe_stop_tx, pipe_stop_rx] = async::watch_channel<bool>(false);
  const auto ex = co_await asio::this_coro::executor;
  std::optional<async::JoinHandle<void>> pipe_server;
  std::shared_ptr<void> lock;  // the single-instance lock, released last
  {
    PipeInputs pipe_in{timings.status_socket, dirs, toml, hub, command_tx, pipe_stop_rx, ex, env.clock};
    auto pipe = start_status_pipe(std::move(pipe_in));
    if (!pipe) co_return fail(std::move(pipe.error()).context("status socket"));
    lock = std::move(pipe->lock);
    if (pipe->socket_error) {
      auto device = state::load_device_state(state::device_state_path(dirs));
      const bool paired = device && *device && (*device)->paired;
      const bool other_runner = pipe->socket_error->outermost().find("already running") != std::string::npos;
      if (!paired || other_runner) co_return fail(std::move(*pipe->socket_error).context("status socket"));
      log.warn("status socket disabled: {}", pipe->socket_error->to_string());
    } else {
      log.info("status socket at {}", pipe->name.string());
      pipe_server = std::move(pipe->server);
    }
  }
  if (env.attach) env.attach(ServiceHandles{hub, command_tx});
  { auto dropped = std::move(command_tx); }  // the pipe and `attach` hold the senders now

  // 11. Notifications.
  std::optional<async::JoinHandle<void>> toasts;
  if (config->notifications) {
    status::NotificationSink sink = timings.notifier ? timings.notifier : status::NotificationSink(status::spawn_notification_job);
    toasts.emplace(status::spawn_toast_tasks(ex, hub, std::move(sink), timings.problem_toast_delay,
                                             status::ToastClocks{env.clock, clocks.unix_seconds}));
  }

  // 12. The gate and the main loop.
  Result<std::uint32_t> result = 0u;
  {
    Gate gate(timings, dirs, env, hub, async::StopSignal{stop_sender, stop}, command_rx);
    result = co_await gate.run();
  }

  // Shutdown: the pipe goes first, so a restarted runner finds the socket and lock free.
  pipe_stop_tx.send(true);
  if (pipe_server) (void)co_await async::join(*pipe_server);
  if (toasts) toasts->abort();
  lock.reset();
  co_return result;
}

}  // namespace lk::daemon
