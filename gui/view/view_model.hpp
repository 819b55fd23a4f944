// The window's view: the one record that says everything the page draws (screen, colours,
// texts, buttons, links, the pairing and share panels, the update banner, the About box and the
// tray's state), and its JSON text.
//
// A default-constructed `ViewModel` is the fresh view every build starts from. Nothing in it
// points into the runner's snapshot or the window's shared state: every text is its own copy.
//
// `write_view_json` appends the compact JSON text: keys exactly as the fields are named, in the
// order they are declared here (the order is part of the format), every key always written (an
// absent optional as null, an empty list as []), strings with the standard escapes (quote,
// backslash, control characters; everything else as UTF-8), `progress` in the shortest form
// that reads back with ".0" added to an integral value and null when not finite.
//
// Plain values; thread-safe as values are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lk::gui {

struct ViewRow {
  std::string left;
  std::string right;
  std::optional<std::string> right_pill;
  bool left_mono = false;
  friend bool operator==(const ViewRow&, const ViewRow&) = default;
};

struct ViewStep {
  std::string label;
  std::string status;  // "done", "on" or "todo"
  friend bool operator==(const ViewStep&, const ViewStep&) = default;
};

struct ViewButton {
  std::string id;
  std::string label;
  bool primary = false;
  std::optional<std::string> arg;
  friend bool operator==(const ViewButton&, const ViewButton&) = default;
};

struct ViewLink {
  std::string label;
  std::string url;
  friend bool operator==(const ViewLink&, const ViewLink&) = default;
};

struct ViewChoice {
  std::string key;
  std::string label;
  bool checked = false;
  friend bool operator==(const ViewChoice&, const ViewChoice&) = default;
};

struct ViewBadge {
  std::string label;
  std::string tone;
  friend bool operator==(const ViewBadge&, const ViewBadge&) = default;
};

struct ViewBanner {
  std::string text;
  std::string tone;
  std::optional<ViewButton> button;
  friend bool operator==(const ViewBanner&, const ViewBanner&) = default;
};

struct SetupCard {
  std::string title;
  std::vector<std::string> steps;
  std::optional<std::string> folder;
  std::optional<ViewLink> help;
  ViewButton button;
  friend bool operator==(const SetupCard&, const SetupCard&) = default;
};

struct BitwigCardItem {
  std::string label;
  ViewButton button;
  friend bool operator==(const BitwigCardItem&, const BitwigCardItem&) = default;
};

struct BitwigCard {
  std::optional<std::string> heading;
  std::vector<std::string> lines;
  std::vector<BitwigCardItem> items;
  std::vector<ViewButton> buttons;
  friend bool operator==(const BitwigCard&, const BitwigCard&) = default;
};

struct PairView {
  std::string user_code;
  std::string uri;
  std::string uri_path;
  std::optional<std::string> expires_at;
  std::optional<std::string> qr_svg;
  std::optional<std::string> approve_url;
  std::optional<std::string> approved_band;
  std::optional<std::string> confirm_code;
  std::string status;
  friend bool operator==(const PairView&, const PairView&) = default;
};

struct PairForm {
  std::string server;
  std::string device_name;
  friend bool operator==(const PairForm&, const PairForm&) = default;
};

struct ShareView {
  std::string url;
  std::string text;
  std::optional<std::string> qr_svg;
  bool can_open = false;
  bool offer = false;
  friend bool operator==(const ShareView&, const ShareView&) = default;
};

struct AboutView {
  std::optional<std::string> version;
  std::string window_version;
  std::optional<std::string> runner_version;
  std::optional<std::string> server_version;
  std::optional<std::string> server_host;
  std::string status = "unknown";
  std::string status_text;
  std::string tone;
  std::optional<std::string> latest_version;
  std::optional<std::string> notes;
  std::optional<std::string> managed;
  std::optional<std::string> error;
  std::optional<ViewButton> update_button;
  bool via_package = false;
  bool needs_parts = false;
  bool can_setup = false;
  std::string copyright;
  std::optional<std::string> whats_new_url;
  bool can_check = false;
  friend bool operator==(const AboutView&, const AboutView&) = default;
};

struct TrayView {
  std::string tint = "ok";  // "ok", "idle", "busy", "problem" or "off"
  std::string title;
  std::string sub;
  std::string tooltip;
  bool paused = false;
  bool can_toggle_pause = false;
  std::optional<std::string> watch_path;
  bool can_choose_folder = false;
  bool can_start = false;
  bool can_share = false;
  std::optional<std::string> practices_url;
  std::optional<std::string> help_url;
  std::optional<std::string> report_url;
  bool can_setup = false;
  friend bool operator==(const TrayView&, const TrayView&) = default;
};

struct ViewModel {
  std::string screen = "idle";
  std::string tint = "ok";
  std::string tone = "good";
  std::string icon = "folder";
  std::string title;
  std::string sub;
  std::optional<ViewRow> row;
  std::optional<double> progress;
  bool indeterminate = false;
  std::string bar_tone = "accent";
  std::vector<std::string> stats;
  std::vector<ViewStep> steps;
  std::optional<std::string> note;
  std::optional<std::string> problem;
  std::optional<std::string> retry_at;
  std::vector<std::string> details;
  std::optional<std::uint32_t> songs;
  std::vector<ViewButton> buttons;
  std::string foot_left;
  std::string foot_right;
  std::optional<std::string> finished_at;
  std::optional<std::string> practice_url;
  std::optional<std::string> server_url;
  std::optional<std::string> help_url;
  std::vector<ViewLink> help;
  std::optional<ViewLink> folder_help;
  std::optional<std::string> report_url;
  std::optional<ViewLink> report_link;
  bool show_folders = false;
  std::vector<ViewButton> other;
  std::optional<SetupCard> setup_card;
  std::optional<std::string> ack;
  std::optional<BitwigCard> bitwig_card;
  std::optional<std::string> ardour_note;
  std::optional<std::string> last_line;
  std::string computer;
  std::optional<std::string> setup_url;
  std::optional<PairView> pair;
  std::optional<PairForm> form;
  bool other_ways = false;
  std::optional<std::string> runner_version;
  std::vector<std::string> folders;
  bool folders_editable = false;
  std::optional<ViewBadge> badge;
  std::vector<std::string> guide;
  std::vector<std::string> checked;
  bool stack_buttons = false;
  AboutView about;
  std::optional<ViewBanner> banner;
  std::optional<std::string> celebrate;
  std::vector<ViewChoice> choices;
  std::optional<ShareView> share;
  TrayView tray;
  friend bool operator==(const ViewModel&, const ViewModel&) = default;
};

// Appends the view's JSON text to `out`. Appending to a string fails only when memory runs
// out, which ends the window program, so there is no error value.
void write_view_json(const ViewModel& view, std::string& out);
std::string view_json(const ViewModel& view);

// The progress number as written: shortest round-trip form, ".0" after an integral value,
// "null" when not finite.
std::string progress_json(double value);

}  // namespace lk::gui
