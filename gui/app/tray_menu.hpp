// The tray's menu without its toolkit: the items in order with their texts and states at
// creation, the texts a view gives them, and what each item does when clicked.
//
// Fourteen entries: "Larkspire" and "Connecting…" (disabled headers that never send events), a
// separator, "Start Larkspire", "Open window", the three band links, "Set up your music
// program…", a separator, "Pause uploads", "Choose watched folder…", a separator and "Quit
// window  (uploads keep running)". "Tell a friend about Larkspire…" (`share`) is created with
// them but sits in the menu at index 9 only while the view says `can_share`.
//
// `on_tray_menu` runs on the UI thread and does only short work: locks and copies, showing the
// window, queueing events, starting tasks on the runtime (their handles dropped). The link
// items open the last view's address only when it lies on the band's server (the snapshot's
// server, else the remembered one), and then open the serialised form of the parsed address,
// so the opener never reads the text differently from the check. It returns `Quit` for the
// quit item: the caller ends the window program, leaving the runner running.
//
// Thread-safety: `on_tray_menu` on the UI thread; the rest are pure or take their own locks.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "gui/app/shared.hpp"

namespace lk::gui {

struct TrayItemSpec {
  std::string_view id;  // empty for a separator
  std::string_view text;
  bool enabled = false;
};

// The fourteen entries in menu order.
std::span<const TrayItemSpec> tray_menu_items();
inline constexpr TrayItemSpec kTrayShareItem{"share", "Tell a friend about Larkspire…", true};
inline constexpr int kTrayShareIndex = 9;
inline constexpr std::string_view kTrayProductName = "Larkspire";

std::string_view pause_item_text(bool paused);
std::string watched_item_text(const std::optional<std::string>& watch_path);

enum class TrayOutcome { Stay, Quit };
TrayOutcome on_tray_menu(App& app, std::string_view id);

// The address a link item ("open_practices", "help", "report") opens, serialised; none when
// there is no view, no address, no known server or the address is not on it.
std::optional<std::string> band_page_to_open(Shared& sh, std::string_view id);

// Sends `resume` when paused, else `pause`; the outcome is dropped (the next snapshot shows it).
asio::awaitable<void> toggle_pause_task(RequestSender sender, bool paused, async::Clock* clock);

// A start with `--background` and a tray keeps the window hidden; when no snapshot has arrived
// 25 s later it shows the window after all (once).
inline constexpr auto kBackgroundShowDelay = std::chrono::seconds(25);
asio::awaitable<void> show_if_not_connected(App* app);

}  // namespace lk::gui
