// The window-side inputs of the view builder, and the window's own records they carry.
//
// `ViewInputs` is a fresh copy for every build, gathered by the window's refresh from its shared
// state; the builder reads the current time from `now` and never from a clock. The records the
// shell owns (`ShareState`, `SetupChoice`, `WindowUpdateState`) are defined here, beside the
// view, so the view never includes the shell.
//
// Plain values; thread-safe as values are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lk::gui {

// The window's remembered answers to its cards and notes (kept in window.json by the shell).
struct ShareState {
  std::int64_t card_hidden_until = 0;
  std::int64_t nudge_last = 0;
  std::int64_t nudge_dismissed = 0;
  bool setup_card_dismissed = false;
  bool first_practice_seen = false;
  std::string ardour_told;
  friend bool operator==(const ShareState&, const ShareState&) = default;
};

// The set-up panel's current choice: one of four fixed words, or the id of one of the runner's
// recipes (any other text, the empty text included).
struct SetupChoice {
  enum class Kind { Auto, Pick, Other, Browser, Recipe };
  Kind kind = Kind::Auto;
  std::string recipe;  // only for Kind::Recipe

  // "auto", "pick", "other" and "browser" (exact, case-sensitive) give those; else a recipe id.
  static SetupChoice from_word(std::string_view word);
  friend bool operator==(const SetupChoice&, const SetupChoice&) = default;
};

// The window program's own update progress.
namespace window_update {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Running {
  friend bool operator==(const Running&, const Running&) = default;
};
struct Done {
  std::optional<std::string> version;  // the version now installed, when it could be learned
  friend bool operator==(const Done&, const Done&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Failed {
  std::string message;
  std::optional<std::string> detail;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace window_update

using WindowUpdateState = std::variant<window_update::Idle, window_update::Running, window_update::Done,
                                       window_update::Cancelled, window_update::Failed>;

struct ViewInputs {
  std::string computer_name;              // the default computer name computed at start
  ShareState ui;
  std::string os = "linux";               // the system word of this build
  std::optional<std::string> home;        // the user's home folder, to shorten paths
  std::optional<std::string> server;      // the last non-empty server address a snapshot named
  std::optional<std::string> connected_band;  // the band kept for the one-time "connected" screen
  std::optional<std::string> celebrated_at;
  SetupChoice setup;
  WindowUpdateState update;
  std::int64_t now = 0;                   // Unix seconds, read once by the refresh
  bool setup_panel_open = false;
  bool runner_starting = false;
  bool update_unit_known = false;
  bool restart_needed = false;
  bool restarting = false;
  bool check_pending = false;
  bool check_failed_recently = false;
};

}  // namespace lk::gui
