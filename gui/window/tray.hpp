// The tray icon and its menu on Linux: a StatusNotifierItem through libayatana-appindicator3,
// its menu a GtkMenu exported over D-Bus by the indicator library.
//
// `create_tray` builds the fourteen entries (and the `share` item, kept out of the menu), the
// menu and the indicator "main" showing the "idle" glyph with the title "Larkspire". It fails,
// and the window goes on without a tray, when no StatusNotifierWatcher owns its name on the
// session bus (no session bus counts as none): the indicator library's own fallback would show
// nothing on most desktops, and hiding the window on close would then lose it for good.
//
// Icons: each status word's 32 × 32 glyph (`render_tray_icon`) is written once as a PNG named
// "larkspire-<word>.png" into a private (0700) folder, the window's folder's "tray-icons" (else
// a fresh temporary folder), and shown by name through the indicator's icon theme path; a new
// word is a new name, so desktop hosts redraw it. The indicator has no tooltip of its own: its
// title, which hosts show in its place, carries the view's tooltip. Whether a left click opens
// the menu as a right click does is the desktop host's choice.
//
// `update_tray` applies one view: texts and enabled states every time, the share item in or
// out at index 9 when `can_share` changes, the icon only when the word changes and the title
// only when the tooltip changes. Menu clicks go to `on_tray_menu`; its quit ends the program.
//
// Thread-safety: UI thread only (the window shell carries `update_tray` there).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "gui/app/shared.hpp"

namespace lk::gui {

class TrayHandles {
 public:
  ~TrayHandles();
  TrayHandles(const TrayHandles&) = delete;
  TrayHandles& operator=(const TrayHandles&) = delete;

  bool share_in_menu() const;
  const std::string& shown_tint() const;
  const std::string& shown_tooltip() const;
  const std::filesystem::path& icon_dir() const;

  struct Impl;

 private:
  friend std::expected<std::unique_ptr<TrayHandles>, std::string> create_tray(App& app);
  friend void update_tray(TrayHandles& tray, const TrayView& view);
  explicit TrayHandles(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a StatusNotifierWatcher owns its name on the session bus; the reason when not.
std::expected<void, std::string> tray_host_present();

std::expected<std::unique_ptr<TrayHandles>, std::string> create_tray(App& app);
void update_tray(TrayHandles& tray, const TrayView& view);

}  // namespace lk::gui
