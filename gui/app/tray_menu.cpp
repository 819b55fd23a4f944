/*
 * Maps a tray item's id to its action and gives the texts that depend on the view. A click arrives
 * in `on_tray_menu`, which copies what it needs out of the last view or the snapshot under their
 * own locks, then shows the window, opens a link or starts a task. Link ids first pass through
 * `band_page_to_open`, so an address that fails the server check never reaches the browser or the
 * `open_url` hook. Ids must match the table exactly; an unmatched one does nothing and answers
 * `Stay`.
 */
#include "gui/app/tray_menu.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/async/select.hpp"
#include "gui/app/folder_commands.hpp"
#include "gui/app/links.hpp"
#include "gui/app/opener.hpp"
#include "gui/app/runner_start.hpp"
#include "gui/app/spawn.hpp"

namespace lk::gui {

namespace {

// The last field is the state at creation: just "Open window" and "Quit window" start enabled, as
// both work without a view or a runner. `kTrayShareIndex` counts into this table: index 8 is
// `setup_music` and 9 the separator, so the share item goes between them and pushes the separator
// to 10.
constexpr TrayItemSpec kItems[] = {
    {"hdr_title", "Larkspire", false},
    {"hdr_sub", "Connecting…", false},
    {"", "", false},
    {"start_runner", "Start Larkspire", false},
    {"open_window", "Open window", true},
    {"open_practices", "Open the band's sessions  ↗", false},
    {"help", "Help  ↗", false},
    {"report", "Report a problem  ↗", false},
    {"setup_music", "Set up your music program…", false},
    {"", "", false},
    {"toggle_pause", "Pause uploads", false},
    {"watched", "Choose watched folder…", false},
    {"", "", false},
    {"quit", "Quit window  (uploads keep running)", true},
};
static_assert(std::size(kItems) == 14);

}  // namespace

std::span<const TrayItemSpec> tray_menu_items() { return kItems; }

std::string_view pause_item_text(bool paused) { return paused ? "Resume uploads" : "Pause uploads"; }

std::string watched_item_text(const std::optional<std::string>& watch_path) {
  if (!watch_path) return "Choose watched folder…";
  return "Watched folder   " + *watch_path + "   (change…)";
}

std::optional<std::string> band_page_to_open(Shared& sh, std::string_view id) {
  // The address is copied out while the view is locked; the server lookup and the check run after
  // the lock is released. An id other than these three gives none.
  std::optional<std::string> address = sh.last_view.with([&](const std::optional<ViewModel>& v) {
    std::optional<std::string> a;
    if (!v) return a;
    if (id == "open_practices") a = v->tray.practices_url;
    else if (id == "help") a = v->tray.help_url;
    else if (id == "report") a = v->tray.report_url;
    return a;
  });
  if (!address) return std::nullopt;
  std::optional<std::string> base;
  // An empty server in the snapshot counts as no server, so the remembered one decides.
  if (auto snap = sh.snapshot->load(); snap && !snap->device.server.empty()) base = snap->device.server;
  else base = sh.known_server.load();
  // The band's server only: the pairing page's exception of the page command does not apply.
  return band_link_to_open(*address, base, std::nullopt);
}

// `sender` is taken by value so that the suspended coroutine owns its copy; `clock` is a bare
// pointer and must outlive the task.
asio::awaitable<void> toggle_pause_task(RequestSender sender, bool paused, async::Clock* clock) {
  RunnerRequest req = request::Pause{};
  if (paused) req = request::Resume{};
  Reply r = co_await call(sender, std::move(req), *clock);
  (void)r;
}

asio::awaitable<void> show_if_not_connected(App* app) {
  co_await async::sleep_for(app->clock, kBackgroundShowDelay);
  if (!app->sh.snapshot->load()) app->shell.show_main_window();
}

TrayOutcome on_tray_menu(App& app, std::string_view id) {
  Shared& sh = app.sh;
  if (id == "open_window") {
    app.shell.show_main_window();
  } else if (id == "open_practices" || id == "help" || id == "report") {
    if (auto address = band_page_to_open(sh, id)) {
      if (app.hooks.open_url) app.hooks.open_url(*address);
      else (void)open_in_browser(*address);  // a failure shows nothing
    }
  } else if (id == "setup_music") {
    open_setup_panel(app);
  } else if (id == "toggle_pause") {
    // Without a view this is false, so the click sends a pause.
    const bool paused = sh.last_view.with([](const std::optional<ViewModel>& v) { return v && v->tray.paused; });
    spawn(app, toggle_pause_task(sh.request_sender, paused, &app.clock));
  } else if (id == "watched") {
    app.shell.show_main_window();
    // Folders already listed mean that the picked one takes their place instead of joining them.
    const bool replace = sh.last_view.with([](const std::optional<ViewModel>& v) { return v && !v->folders.empty(); });
    spawn(app, tray_pick_folder_task(app, replace));
  } else if (id == "start_runner") {
    spawn(app, tray_start_runner_task(&app, runner_starter(app)));
  } else if (id == "share") {
    // The window is asked to show before the event goes out; the order is tested.
    app.shell.show_main_window();
    app.shell.emit("open_share", "null");
  } else if (id == "quit") {
    return TrayOutcome::Quit;
  }
  return TrayOutcome::Stay;
}

}  // namespace lk::gui
