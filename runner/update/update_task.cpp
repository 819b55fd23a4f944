/*
 * Serves update requests one after the other in a single coroutine that sleeps between them. A run
 * takes one copy of the server's version document through the runner step and then the window
 * step, and leaves its outcome in the status hub. A failed runner step ends the run early. The
 * stop signal is both what ends the loop and what the exit-code restart raises.
 */
#include "runner/update/update_task.hpp"

#include <spdlog/spdlog.h>

#include <optional>
#include <variant>

#include "common/async/select.hpp"
#include "common/log/log.hpp"
#include "common/text/utf8.hpp"
#include "runner/status/status.hpp"
#include "runner/update/install.hpp"
#include "runner/update/plan.hpp"

namespace lk::update {
namespace {

constexpr const char* kDaemonTarget = "larkspire::daemon";

// The window step's log line (none for Nothing).
void log_window_outcome(spdlog::logger& log, const WindowStepOutcome& window) {
  if (const auto* updated = std::get_if<WindowUpdated>(&window)) {
    log.info("window app updated {} -> {}; an open window restarts itself", updated->from, updated->to);
  } else if (std::holds_alternative<WindowNeedsParts>(window)) {
    log.info("the newest window app needs new system parts; it was not swapped in");
  } else if (const auto* failed = std::get_if<WindowFailed>(&window)) {
    log.warn("window app not updated: {}", failed->sentence);
  }
}

enum class Wait { Run, End };

// The stop against the next UpdateNow raise.
asio::awaitable<Wait> wait_for_request(async::StopReceiver& stop, async::WatchReceiver<std::uint64_t>& requests) {
  async::StopBranch stopped(stop);
  async::ChangedBranch<std::uint64_t> requested(requests);
  // The order of the branches fixes the answer: 0 is the stop, 1 is a request.
  const std::size_t won = co_await async::select(stopped, requested);
  // A stop wins over a request that came with it: an update is never started on the way out
  // (select may find both ready and answer either).
  if (won != 1 || stop.get()) co_return Wait::End;
  // A closed signal would count as changed each time, so going back to the loop would spin; only
  // the stop is left to wait for.
  if (requested.closed()) {  // the hub is gone: nothing can ask any more
    co_await async::wait_for_stop(stop);
    co_return Wait::End;
  }
  co_return Wait::Run;
}

}  // namespace

// Only 255 leads to a question to systemctl; a configured 1 stays 1 even under systemd.
std::uint8_t resolve_restart_mode(std::uint8_t configured, const SystemctlLimits& limits) {
  if (configured != kRestartAutomaticMode) return configured;
  return is_systemd_service(limits) ? kRestartBySystemd : kRestartByExitCode;
}

asio::awaitable<void> run_update_task(UpdateTaskInputs in) {
  auto& log = lk::log::logger(kDaemonTarget);
  status::StatusHub& hub = *in.hub;
  // Subscribing comes before reading the mark, so a request accepted in between is still seen by
  // one of the two. The other way round it could be missed.
  auto requests = hub.watch_signal(status::WakeSignal::UpdateNow);
  bool pending = hub.updating();
  const ProcessProbe process_probe;
  // The fallback objects live in the coroutine's frame, so the pointers in `options` stay valid
  // across every wait.
  const ProgramProbe& probe = in.probe ? *in.probe : process_probe;
  const ProcessSystemTools system_tools;
  const SystemTools& tools = in.tools ? *in.tools : system_tools;
  const std::string own = in.own_version.empty() ? status::runner_version() : in.own_version;

  for (;;) {
    if (pending) {
      pending = false;
    } else {
      const Wait next = co_await wait_for_request(in.stop.receiver, requests);
      if (next == Wait::End) co_return;
    }

    // A copy held for the whole run, so both steps and the follow-up judge by the same document
    // even if the hub's cached one changes meanwhile.
    std::optional<api::Meta> meta = hub.cached_server_meta();
    if (!meta) {
      hub.set_update_error(std::string(kNoMetaText));
      continue;
    }
    const InstallOptions options{&probe, &tools, {}, in.download};
    auto runner_step = run_runner_step(in.program, own, in.client, *meta, in.release_key, options);
    const RunnerStepOutcome runner = co_await std::move(runner_step);
    if (const auto* failed = std::get_if<RunnerFailed>(&runner)) {
      const std::string text = failed->error.display();
      log.warn("update failed: {}", text);
      hub.set_update_error(text);
      // Leaves before the window step, so a failed runner update does not put a newer window
      // program beside the old runner.
      continue;
    }
    auto window_step = run_window_step(in.program, in.client, *meta, in.release_key, options);
    const WindowStepOutcome window = co_await std::move(window_step);
    // Runs after the window step so that the inspection sees the program now in place.
    if (in.apply_server_meta) {
      auto applied = in.apply_server_meta(*meta);
      co_await std::move(applied);
    }
    log_window_outcome(log, window);

    const auto* updated = std::get_if<RunnerUpdated>(&runner);
    // The runner was already current, so the window outcome alone decides the report. With a new
    // runner, a window failure is only logged.
    if (!updated) {
      if (const auto* failed = std::get_if<WindowFailed>(&window)) {
        hub.set_update_error(failed->sentence);
      } else if (std::holds_alternative<WindowNothing>(window)) {
        hub.set_update_error(std::string(kAlreadyUpToDateText));
      } else {
        hub.reset_update_error();
      }
      continue;
    }
    log.info("updated {} -> {}; the previous version is kept as {}", updated->old_version, updated->new_version,
             lk::text::path_lossy(updated->previous));
    hub.set_update_error(std::nullopt);  // the mark stays: "updating" until the restart
    // Any value other than 0 takes the exit-code way below, which is why the mode has to be
    // resolved beforehand.
    if (in.restart_mode == kRestartBySystemd) {
      if (auto restarted = restart_service(); !restarted)
        hub.set_update_error("Updated to " + updated->new_version + ", but the runner could not restart itself (" +
                             restarted.error().to_string() + "). Restart it to use the new version.");
      // After a successful request the task simply waits again until the restart stops it.
      continue;
    }
    // No return is needed: this raises the stop, and the next wait sees it and ends the task.
    co_await async::end_with_code(in.exit_code, kUpdatedExitCode, in.stop.sender, *in.clock);
  }
}

}  // namespace lk::update
