// The common tail of every screen but "offline" and "connected": the update banner, the folder
// list and its switches, the tray tooltip, the share card, the set-up panel, the idle cards, the
// Ardour note, help and report links, the computer name, the footer and the button tidying.
#include <string_view>
#include <variant>

#include "common/text/unicode.hpp"
#include "common/text/utf8.hpp"
#include "gui/view/qr.hpp"
#include "gui/view/screens.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui::screens {
namespace {

// This list has "revoked" but not "pair_refused", whereas `footer` treats those two the other way
// round, so the lists can't be swapped for one another.
bool is_pairing_screen(std::string_view screen) {
  return screen == "pairing" || screen == "confirm" || screen == "revoked" || screen == "pair_form";
}

// Every detected program is one whose own sessions the runner reads: no folder to choose.
bool only_native_programs(const Setup* setup, const RecipeIndex& recipes) {
  // The empty cases answer false first; otherwise the loop would call an empty detected list all
  // native and switch off the folder choice.
  if (!setup || setup->detected.empty() || setup->recipes.empty()) return false;
  for (const auto& found : setup->detected) {
    if (!recipes.any_native(found.id)) return false;
  }
  return true;
}

// Reads `v.screen` as the builder left it, so it must run before `setup_hook` can turn the screen
// into "setup". The folder list is filled even on an unpaired computer; only the switches depend
// on pairing.
void folders_and_switches(ViewModel& v, const Prepared& p) {
  const Snapshot& s = p.snap;
  v.folders.clear();
  for (const auto& w : s.watch) v.folders.push_back(display_path(w.path, p.in.home, p.in.os));
  v.folders_editable = s.device.paired && !is_pairing_screen(v.screen);
  v.tray.can_toggle_pause = v.folders_editable;
  v.tray.can_choose_folder = v.folders_editable && !only_native_programs(p.setup, p.recipes);
  v.show_folders = v.folders_editable && !v.folders.empty() && v.screen == "idle" &&
                   !programs_in_use(p.setup, p.recipes).others.empty();
}

// Without a link, or with one that is only white space, this leaves `v.share` alone and the tray
// entry off.
void share_card(ViewModel& v, const Prepared& p) {
  v.tray.can_share = false;
  if (!p.snap.share) return;
  const std::string url(text::trim_white_space(p.snap.share->url));
  if (url.empty()) return;
  ShareView share;
  share.url = url;
  share.text = p.snap.share->text;
  // May be none if the link is too long for a code; the card is still offered, with its link and
  // text.
  share.qr_svg = render_qr_svg(url, QrLabel::Share);
  share.can_open = same_origin(url, p.snap.device.server);
  share.offer = v.screen == "first_practice";
  if (share.offer) {
    // The button is added only if its id isn't there yet, so the screen may place its own
    // "share_open" button first.
    bool present = false;
    for (const auto& b : v.buttons) present = present || b.id == "share_open";
    if (!present) v.buttons.push_back(make_button("share_open", "Tell a friend", false));
  }
  v.share = std::move(share);
  v.tray.can_share = true;
}

void setup_hook(ViewModel& v, const Prepared& p) {
  const auto& setup = p.snap.setup;
  const bool can_setup = setup && !setup->recipes.empty() && p.snap.device.paired && v.screen != "pair_form" &&
                         v.screen != "pairing" && v.screen != "confirm" && v.screen != "revoked";
  // Both flags are set even while the panel is closed, because they say whether it could be
  // opened.
  v.about.can_setup = can_setup;
  v.tray.can_setup = can_setup;
  if (!can_setup || !p.in.setup_panel_open) return;
  // Only the first watched folder is named in the panel, however many there are.
  const std::optional<std::string> folder =
      p.snap.watch.empty() ? std::nullopt : std::optional<std::string>(p.snap.watch.front().path);
  build_setup_panel(v, *setup, p.in, folder);
  // Undoes what earlier tail steps put there, so those steps must come before this one.
  v.show_folders = false;
  v.banner.reset();
}

// Uses the screen word as it stands after `setup_hook`, so an open panel gets the set-up topic and
// not that of the screen beneath it.
std::vector<HelpLinkSpec> help_topics(const ViewModel& v, const Prepared& p) {
  std::vector<HelpLinkSpec> topics;
  const std::string_view screen = v.screen;
  if (screen == "error") {
    // With no problem record the kind is empty, which matches none of the excluded kinds, so the
    // upload topic is shown.
    const std::string_view kind = p.snap.problem ? std::string_view(p.snap.problem->kind) : std::string_view();
    if (kind != "plan" && kind != "storage" && kind != "update") topics.push_back({"Why didn't my upload work?", "uploads"});
  } else if (screen == "setup") {
    // `setup_ready_card` fills `v.other` and has no export steps, so it gets no export topic.
    if (v.other.empty()) topics.push_back({"How to export from your music program", "export"});
  } else if (is_pairing_screen(screen)) {
    topics.push_back({"Help with connecting this computer", "setup"});
  } else if (screen == "waiting") {
    topics.push_back({"Can't connect? Get help", "connection"});
  }
  if (v.about.needs_parts && v.banner && v.banner->button && v.banner->button->id == "open_setup") {
    topics.push_back({"Why is there an extra step?", "updates"});
  }
  return topics;
}

// The report address describes the current screen and also goes to the tray. The visible link is
// narrower: it appears only when something is wrong.
void report_links(ViewModel& v, const Prepared& p, const std::optional<std::string>& server) {
  const std::string_view address = server ? std::string_view(*server) : std::string_view();
  ReportFacts facts{std::string(window_version()), v.screen, v.runner_version, v.problem, std::nullopt};
  if (p.snap.current) facts.file = p.snap.current->file;
  v.report_url = build_report_url(address, facts);
  v.tray.report_url = v.report_url;
  v.report_link.reset();
  if (v.report_url && (v.screen == "error" || v.tint == "problem" || v.problem)) {
    v.report_link = ViewLink{"Report this", *v.report_url};
  }
  // A failed window update takes over the visible link, while `v.report_url` and the tray keep the
  // report about the screen.
  if (const auto* failed = std::get_if<window_update::Failed>(&p.in.update)) {
    ReportFacts update{std::string(window_version()), "update", v.runner_version, failed->message, std::nullopt};
    if (auto url = build_report_url(address, update)) v.report_link = ViewLink{"Report this", std::move(*url)};
  }
}

// Reads `v.computer`, so that must be set first.
void footer(ViewModel& v, const Prepared& p) {
  if (v.screen == "revoked") return;
  const bool pairing = v.screen == "pairing" || v.screen == "pair_form" || v.screen == "pair_refused" ||
                       v.screen == "confirm";
  if (p.snap.device.paired && !pairing) {
    v.foot_left = p.band_or_computer;
    v.foot_right = v.computer;
  } else {
    v.foot_left = v.computer;
    v.foot_right.clear();
  }
}

}  // namespace

// The steps depend on their order. Folders and the share card see the builder's screen,
// `setup_hook` may then replace it with "setup", and the Ardour note, help and report links follow
// the result.
void common_tail(ViewModel& v, const Prepared& p) {
  const Snapshot& s = p.snap;
  v.tray.tint = v.tint;
  update_overrides_and_banner(v, p);
  folders_and_switches(v, p);
  v.tray.tooltip = "Larkspire — " + text::unicode_lower(v.tray.title);
  share_card(v, p);
  setup_hook(v, p);
  idle_cards(v, p);

  if (s.ardour_folder && *s.ardour_folder != p.in.ui.ardour_told && v.screen == "idle") {
    v.ardour_note = "New Ardour sessions are saved in your Practice folder, so Larkspire sends them by itself.";
  }

  // The device's own server comes first; the window's configured one is used only when that is
  // empty.
  const std::optional<std::string> server =
      !s.device.server.empty() ? std::optional<std::string>(s.device.server) : p.in.server;
  // Folder help is for a visible folder list whose last upload is absent or didn't end as "done".
  const bool folder_help = v.show_folders && (!s.last || s.last->outcome != "done");
  set_help_links(v, server, help_topics(v, p), folder_help);
  report_links(v, p, server);
  update_final_steps(v, p);
  v.computer = shown_computer_name(p);
  footer(v, p);
  // Comes after every step that may add buttons, since each of them can bring a primary one of its
  // own.
  keep_first_primary(v.buttons);
  drop_repeated_banner_button(v);
}

}  // namespace lk::gui::screens
