/*
 * Ends this window process in favour of a freshly started one. The page's `restart_app` hands over
 * to `relaunch_task`, while the self-watch calls `pass` over and over on its own thread; both
 * reach the start through the app's relaunch hook. A start that works never returns, so whatever
 * comes back from it is the reason for a failure. Both sides publish through `Shared`
 * (`restarting`, `update_unit`, `installed_version`) and refresh after each change so the page
 * follows.
 */
#include "gui/app/relaunch.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/async/blocking.hpp"
#include "common/async/select.hpp"
#include "common/json/json.hpp"
#include "common/proc/proc.hpp"
#include "gui/app/error_line.hpp"
#include "gui/app/refresh.hpp"

namespace lk::gui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoRelaunch = "this window cannot start another";

std::string relaunch_with(const App& app, const fs::path& program, bool restarted) {
  if (!app.hooks.relaunch) return std::string(kNoRelaunch);
  return app.hooks.relaunch(program, restarted);
}

std::expected<fs::path, std::string> own_program(const App& app) {
  return app.hooks.self_update.own_exe ? app.hooks.self_update.own_exe() : own_exe_path();
}

}  // namespace

std::string relaunch_window(const RelaunchSetup& setup, const fs::path& program, bool restarted) {
  // Two relaunches at once (the self-watch and the page) would start two successors.
  static std::mutex one_at_a_time;
  // Held until `_exit` when the start works, so a second caller waits here and never gets to start
  // another successor.
  std::lock_guard lock(one_at_a_time);
  proc::Command c;
  c.program = program.string();
  if (c.program.find('/') == std::string::npos) c.program = "./" + c.program;  // never a PATH search
  c.args = setup.args;
  c.inherit_stdin = true;
  c.out = proc::Stdio::inherit;
  c.err = proc::Stdio::inherit;
  c.keep_group = true;
  // The else branch matters when this window was itself started with the mark, which the successor
  // would otherwise inherit.
  if (restarted) c.env_set = {{"LARKSPIRE_RESTARTED", "1"}};
  else c.env_remove = {"LARKSPIRE_RESTARTED"};
  if (setup.release_guard) setup.release_guard();
  auto started = proc::spawn_detached(c);
  if (started) {
    // `_exit` skips the usual stdio flush, so buffered output would be lost without these.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  if (setup.retake_guard) setup.retake_guard();
  return started.error().to_string();
}

asio::awaitable<void> restart_app(App* app, ReplyFn reply) {
  Shared& sh = app->sh;
  auto own = own_program(*app);
  if (!own) {
    reply(std::unexpected(std::string(kNoProgram)));
    co_return;
  }
  fs::path program = *own;
  if (sh.update_unit.load()) {
    if (auto system = system_window_path(app->hooks.self_update.names)) program = *system;
  }
  // The exchange tests and sets in one step, so of several calls only one starts a task; the rest
  // still get a normal reply.
  if (sh.restarting.exchange(true)) {
    reply(std::string("null"));
    co_return;
  }
  refresh(*app);
  asio::co_spawn(app->executor, relaunch_task(app, std::move(program)), asio::detached);
  reply(std::string("null"));
}

asio::awaitable<void> relaunch_task(App* app, fs::path program) {
  co_await async::sleep_for(app->clock, kRelaunchDelay);
  auto job = [app, program] { return relaunch_with(*app, program, true); };
  auto out = co_await async::run_blocking(std::move(job));
  // Only a failed start comes back here.
  error_line("could not reopen the window (" + (out ? *out : out.error().to_string()) + ")");
  app->sh.restarting.store(false);
  refresh(*app);
  app->shell.emit("notice", json::quote(kCouldNotReopen));
}

SelfWatch::SelfWatch(App& app, fs::path program) : app_(app), program_(std::move(program)) {
  (void)identity_.changed(program_);
}

void SelfWatch::pass() {
  Shared& sh = app_.sh;
  const SelfUpdateSetup& setup = app_.hooks.self_update;
  const bool previous = pending_;
  if (tick_ % kUnitLookupEvery == 0) {
    std::optional<std::string> unit = find_update_unit(program_, setup);
    // Compares and stores in one hold of the value's lock; the refresh waits until after it, since
    // `refresh` must be called without a lock of `Shared`.
    const bool differs = sh.update_unit.with([&](std::optional<std::string>& known) {
      if (known == unit) return false;
      known = std::move(unit);
      return true;
    });
    if (differs) refresh(app_);
  }
  ++tick_;

  if (sh.update_unit.load()) {
    // The system's own update replaces the system window program; this file is left alone.
    if (auto system = system_window_path(setup.names); system && system != probed_system_) {
      // The path is remembered only after a successful probe, so a failed one is repeated on the
      // next pass.
      if (auto version = probe_window_version(*system, setup.probe_limit)) {
        sh.installed_version.store(std::move(version));
        refresh(app_);
        probed_system_ = std::move(system);
      }
    }
    sleep_with(setup, kSelfWatchPass);
    return;
  }

  // Cleared up front, so an unchanged pass breaks the streak and the two changed passes must be
  // consecutive.
  pending_ = false;
  sleep_with(setup, kSelfWatchPass);
  if (!identity_.changed(program_)) return;

  const auto snap = sh.snapshot->load();
  if (snap && snap->update && snap->update->package_manager) {
    // The package manager replaced the file: show the new version, and leave the restart to
    // the user.
    std::optional<Fingerprint> now;
    if (auto id = file_identity(program_); id && id->mtime_sec >= 0)
      now = Fingerprint{id->size, id->mtime_sec};
    if (now != fingerprint_) {
      if (auto version = probe_window_version(program_, setup.probe_limit)) {
        sh.installed_version.store(std::move(version));
        refresh(app_);
      }
    }
    // Stored even when the probe failed, so the same file is not probed again on every pass.
    fingerprint_ = now;
    pending_ = previous;
    return;
  }

  pending_ = true;
  // Pass 1 sees the change and sets `pending_`, pass 2 relaunches. If that fails `pending_` is
  // cleared, so pass 3 only sets it again and pass 4 makes the next attempt.
  if (previous) {
    // Seen on two passes in a row: the new file is complete and stays.
    const std::string why = relaunch_with(app_, program_, false);
    error_line("could not restart into the updated window (" + why + ")");
    pending_ = false;
  }
}

void SelfWatch::run() {
  for (;;) pass();
}

void start_self_watch(App& app, fs::path program) {
  // The identity is recorded here, at start, not whenever the thread gets going.
  auto watch = std::make_unique<SelfWatch>(app, std::move(program));
  std::thread([watch = std::move(watch)] { watch->run(); }).detach();
}

}  // namespace lk::gui
