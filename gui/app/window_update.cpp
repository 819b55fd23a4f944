#include "gui/app/window_update.hpp"

#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/async/blocking.hpp"
#include "gui/app/refresh.hpp"
#include "gui/app/self_update.hpp"

namespace lk::gui {

namespace {

// Sets `Running` unless it is already; whether the caller is to start the job.
bool start_running(Shared& sh) {
  return sh.update_state.with([](WindowUpdateState& s) {
    if (std::holds_alternative<window_update::Running>(s)) return false;
    s = window_update::Running{};
    return true;
  });
}

// Runs the job (the package-manager way without a unit) and stores its outcome.
asio::awaitable<void> update_task(App* app, std::optional<std::string> unit) {
  const std::string_view unfinished = unit ? kNotInstalled : kUpdateStopped;
  auto job = [app, unit]() -> UpdateOutcome {
    const SelfUpdateSetup& setup = app->hooks.self_update;
    if (unit) return service_update(*unit, setup);
    return setup.package_manager_job ? setup.package_manager_job() : update_stub_job();
  };
  // The service way follows the unit for up to 45 minutes: a thread of its own, not the pool.
  auto out = co_await async::run_blocking_dedicated(std::move(job));
  UpdateOutcome outcome =
      out ? std::move(*out) : UpdateOutcome{window_update::Failed{std::string(unfinished), std::nullopt}, std::nullopt};
  if (outcome.version) app->sh.installed_version.store(outcome.version);
  app->sh.update_state.store(std::move(outcome.state));
  refresh(*app);
}

}  // namespace

asio::awaitable<void> update_now(App* app, ReplyFn reply) {
  Shared& sh = app->sh;
  const auto snap = sh.snapshot->load();
  const bool package_manager = snap && snap->update && snap->update->package_manager;
  std::optional<std::string> unit = sh.update_unit.load();
  if (!package_manager && !unit) {
    RequestSender sender = sh.request_sender;
    Reply r = co_await call(sender, request::UpdateNow{}, app->clock);
    if (r) reply(std::string("null"));
    else reply(std::unexpected(r.error()));
    co_return;
  }
  if (start_running(sh)) {
    refresh(*app);
    if (package_manager) unit.reset();
    asio::co_spawn(app->executor, update_task(app, std::move(unit)), asio::detached);
  }
  reply(std::string("null"));
}

}  // namespace lk::gui
