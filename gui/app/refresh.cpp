/*
 * Combines the runner's snapshot with the window's own state into one view and pushes it to the
 * page. A pass first updates the shared flags and timers, then builds the view, then acts on it
 * with toasts, the tray, the main window and pairing, and last stores and emits it. One-time
 * actions hang on atomic flags whose exchange tells the first pass from later ones. The periodic
 * loop repeats this so that conditions depending on elapsed time also change without a new
 * snapshot.
 */
#include "gui/app/refresh.hpp"

#include <chrono>
#include <ctime>

#include "common/async/select.hpp"
#include "common/json/json.hpp"
#include "gui/app/commands.hpp"
#include "gui/app/ui_state.hpp"
#include "gui/view/build.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui {

namespace {

bool paired_and_confirmed(const Snapshot& s) { return s.device.paired && s.device.band_confirmed; }

// Step 4: whether the running window, the runner and the program file on disk are out of step.
bool versions_out_of_step(const std::optional<Snapshot>& snap, const std::optional<std::string>& probed) {
  const std::string own(window_version());
  const std::optional<std::string> runner =
      snap && !snap->runner_version.empty() ? std::optional(snap->runner_version) : std::nullopt;
  if (probed) {
    // A probed version decides alone: either the window or the runner being older than it is
    // enough. An unknown runner version does not count as older.
    if (is_older_version(own, *probed)) return true;
    return runner && is_older_version(*runner, *probed);
  }
  // Without a probe only a runner older than the window counts; a newer runner or an unknown one
  // gives false.
  return runner && !is_older_version(own, *runner) && is_older_version(*runner, own);
}

bool whole_secs_at_least(async::Clock::duration d, std::int64_t secs) {
  // The cast drops fractions, so 59.9 seconds count as 59 and do not reach a limit of 60.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count() >= secs;
}

enum class CheckOutcome { None, Success, Failure };

}  // namespace

std::int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool screen_needs_attention(std::string_view screen) {
  for (std::string_view s : {"older", "error", "pair_form", "pairing", "confirm", "revoked", "pair_refused"}) {
    if (screen == s) return true;
  }
  return false;
}

void refresh(App& app) {
  Shared& sh = app.sh;
  // Held until the function returns, so passes never interleave. The shell calls and the login
  // hook below also run under it.
  std::lock_guard serial(sh.refresh_lock);

  // 1. The time, once; and one copy of the snapshot that every step reads.
  const std::int64_t now = app.unix_now();
  // Elapsed times below are measured on this clock, not on `now`, which only goes into the view.
  const auto mono = app.clock.now();
  const std::optional<Snapshot> snap = sh.snapshot->load();

  // 2. Connected band.
  if (snap) {
    const Device& d = snap->device;
    if (!paired_and_confirmed(*snap)) {
      sh.band_captured.store(false);
      sh.seen_unpaired.store(true);
    } else if (!d.revoked && d.band_name && !d.band_name->empty() && sh.seen_unpaired.load() &&
               !sh.band_captured.exchange(true)) {
      // Reached only if this run has seen the device unpaired or unconfirmed, so a band connected
      // before the run is not announced. The exchange stands last in the condition, so
      // band_captured is not used up while the name is still missing.
      sh.just_connected_band.store(*d.band_name);
    }
  }

  // 3. Known server.
  if (snap && !snap->device.server.empty()) sh.known_server.store(snap->device.server);

  // 4. Restart needed.
  bool restart_needed = false;
  if (versions_out_of_step(snap, sh.installed_version.load())) {
    // Either a package manager named in the snapshot or a known update unit skips the grace period
    // below.
    const bool managed = (snap && snap->update && snap->update->package_manager &&
                          !snap->update->package_manager->empty()) ||
                         sh.update_unit.load().has_value();
    if (managed) {
      restart_needed = true;
    } else {
      // The first pass out of step sets the start time, and later passes measure from it, so a
      // brief mismatch during an update does not ask for a restart.
      restart_needed = sh.outdated_since.with([&](std::optional<async::Clock::time_point>& since) {
        if (!since) since = mono;
        return whole_secs_at_least(mono - *since, kOutdatedGraceSecs);
      });
    }
  } else {
    // Back in step, so the next mismatch gets a full grace period again.
    sh.outdated_since.store(std::nullopt);
  }
  sh.window_outdated.store(restart_needed);

  // 5. First finished session.
  if (snap && snap->last && snap->last->outcome == "done") {
    sh.share_state.with([&](ShareState& ui) {
      // The exchange saves the state only on the change from false to true. A failed save is
      // ignored, and the flag stays set in memory, so this step does not try again during the run.
      const bool was = std::exchange(ui.first_practice_seen, true);
      if (!was && sh.ui_state_path) (void)save_ui_state(*sh.ui_state_path, ui);
    });
  }

  // 6. The outcome of an update check started from the window.
  CheckOutcome outcome = CheckOutcome::None;
  sh.update_check.with([&](std::optional<PendingCheck>& pending) {
    if (!pending) return;
    // The counter tells a new result from an old one: with checks_before at 4, a count of 5 ends
    // the wait. This is tested before the timeout, so a result that arrives late still counts if
    // no earlier pass gave up.
    if (snap && snap->update && snap->update->checks > pending->checks_before) {
      pending.reset();
      outcome = snap->update->check_ok ? CheckOutcome::Success : CheckOutcome::Failure;
    } else if (mono - pending->started > std::chrono::seconds(kCheckTimeoutSecs)) {
      pending.reset();
      outcome = CheckOutcome::Failure;
    }
    if (outcome == CheckOutcome::Success) sh.check_failed_at.store(std::nullopt);
    // Stored while update_check is held, which agrees with the lock order of step 7. With no
    // outcome, the earlier failure time stays as it is.
    if (outcome == CheckOutcome::Failure) sh.check_failed_at.store(mono);
  });

  // 7. The window-side inputs, under the nine locks in their order.
  ViewInputs in;
  {
    // Holding all nine at once gives the view one consistent set of values. The mutexes are
    // already taken here, so the values are read with value_locked and not with load.
    std::scoped_lock locks(sh.update_state.mutex(), sh.update_unit.mutex(), sh.known_server.mutex(),
                           sh.setup_choice.mutex(), sh.share_state.mutex(), sh.just_connected_band.mutex(),
                           sh.update_check.mutex(), sh.check_failed_at.mutex(), sh.celebrated_finish.mutex());
    in.update = sh.update_state.value_locked();
    in.update_unit_known = sh.update_unit.value_locked().has_value();
    in.server = sh.known_server.value_locked();
    in.setup = sh.setup_choice.value_locked();
    in.ui = sh.share_state.value_locked();
    in.connected_band = sh.just_connected_band.value_locked();
    in.check_pending = sh.update_check.value_locked().has_value();
    const auto& failed = sh.check_failed_at.value_locked();
    // True only while the failure is younger than the limit, so a later pass clears it without any
    // new event.
    in.check_failed_recently = failed && !whole_secs_at_least(mono - *failed, kCheckFailedRecentSecs);
    in.celebrated_at = sh.celebrated_finish.value_locked();
  }
  in.computer_name = sh.computer_name;
  in.home = sh.home_dir;
  in.now = now;
  in.setup_panel_open = sh.setup_panel_open.load();
  in.runner_starting = sh.runner_starting.load();
  in.restart_needed = restart_needed;
  in.restarting = sh.restarting.load();

  // 8. Build.
  ViewModel view = build_view(snap, in);

  // 9. The running toast after a relaunch.
  if (view.runner_version && *view.runner_version == window_version() && !restart_needed &&
      sh.restarted.exchange(false)) {
    // The exchange comes last in the condition, so `restarted` stays set until the runner reports
    // the window's own version, and the toast then appears once.
    app.shell.emit("toast", json::quote(fill("Larkspire {} is running", window_version())));
  }

  // 10. The check's outcome.
  if (outcome == CheckOutcome::Failure) {
    app.shell.emit("notice", json::quote("Couldn't reach the Larkspire website to check. Try again in a minute."));
  } else if (outcome == CheckOutcome::Success) {
    app.shell.emit("toast", json::quote(view.about.status == "up_to_date" ? "Larkspire is up to date."
                                                                           : "Checked. A newer version is ready."));
  }

  // 11. Tray.
  if (sh.has_tray.load()) app.shell.update_tray(view.tray);

  // 12. Attention.
  if (screen_needs_attention(view.screen)) {
    // Shows the window on entering the group of attention screens, not on each pass: going from
    // "pairing" to "confirm" does not raise it again. Leaving the group resets the flag.
    if (!sh.attention_shown.exchange(true)) app.shell.show_main_window();
  } else {
    sh.attention_shown.store(false);
  }

  // 13. The first pairing form of the run pairs by itself.
  if (view.screen == "pair_form" && !sh.auto_pair_done.exchange(true)) {
    request::PairStart req;
    // An empty server or device name in the snapshot falls back to the default server and this
    // computer's name.
    req.server = snap && !snap->device.server.empty() ? snap->device.server : std::string(kDefaultServer);
    req.device_name = snap && !snap->device.name.empty() ? snap->device.name : sh.computer_name;
    start_auto_pair(app, std::move(req));
  }

  // 14. Start at login, once, right after a pairing completed in this run.
  if (snap) {
    const Device& d = snap->device;
    if (paired_and_confirmed(*snap) && !d.revoked) {
      // seen_unpaired is tested first, so a device that was paired before the run does not use up
      // login_item_done.
      if (sh.seen_unpaired.load() && !sh.login_item_done.exchange(true) && app.hooks.report_start_at_login)
        app.hooks.report_start_at_login();
    } else if (!paired_and_confirmed(*snap)) {
      sh.seen_unpaired.store(true);
    }
  }

  // 15 and 16. Keep the view for get_view, then push it: stored first, so a page that has seen
  // a view event always gets that view (or a newer one) from get_view.
  std::string text = view_json(view);
  // The text is made before this line because the move leaves `view` unfit for reading.
  sh.last_view.store(std::move(view));
  app.shell.emit("view", std::move(text));
}

// Waits before the first pass, so the caller needs its own refresh for an immediate view. The loop
// has no exit of its own, and `app` is held by reference and must outlive the coroutine.
asio::awaitable<void> periodic_refresh(App& app) {
  for (;;) {
    co_await async::sleep_for(app.clock, kPeriodicRefresh);
    refresh(app);
  }
}

}  // namespace lk::gui
