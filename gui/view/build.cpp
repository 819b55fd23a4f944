// The builder's frame (stages, preparation, screen choice) and the status screens: offline,
// connected, error, paused, revoked and waiting.
#include "gui/view/build.hpp"

#include <string_view>
#include <variant>

#include "gui/view/screens.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui {
namespace screens {
namespace {

// Runs when there is no snapshot, so it can use only the window's inputs. build_view returns right
// after it without the common tail, so the tray texts have to be set here too.
void offline_screen(ViewModel& v, const ViewInputs& in) {
  v.screen = "offline";
  v.icon = "plug";
  v.tray.tint = "off";
  // This branch returns before the start button and `tray.can_start` are set, so a runner that is
  // already starting isn't offered a second start.
  if (in.runner_starting) {
    v.tint = "busy";
    v.tone = "accent";
    v.title = "Starting Larkspire…";
    v.sub = "One moment.";
    v.indeterminate = true;
    v.foot_left = "starting";
    v.tray.title = "Starting Larkspire…";
    v.tray.sub = "One moment";
    v.tray.tooltip = "Larkspire — starting";
    return;
  }
  v.tint = "problem";
  v.tone = "bad";
  v.title = "Larkspire isn't running";
  v.sub = "The part that uploads your sessions has stopped.";
  v.buttons = {make_button("start_runner", "Start it", true)};
  v.foot_left = "not connected";
  v.foot_right = "looking again every few seconds";
  v.tray.title = "Larkspire isn't running";
  v.tray.sub = "Choose Start Larkspire below";
  v.tray.tooltip = "Larkspire — not running";
  v.tray.can_start = true;
  set_help_links(v, in.server, {{"Can't connect? Get help", "connection"}}, false);
}

// Dereferences `connected_band` without a test, so the caller must have checked that it holds a
// value, as build_view does. The common tail is skipped for this screen as well, hence the footer
// and tray texts here.
void connected_screen(ViewModel& v, const Prepared& p) {
  const std::string& band = *p.in.connected_band;
  set_head(v, "connected", "ok", "good", "check");
  v.title = fill("Connected to {}", band);
  v.sub = "Your sessions will now show up for the band by themselves.";
  v.buttons = {make_button("celebrate_continue", "Continue", true)};
  v.foot_left = p.band_or_computer;
  v.foot_right = "connected";
  v.tray.title = v.title;
  v.tray.sub = "Press Continue in the window";
}

// True while the update variant holds Running or a restart is under way. error_screen asks this
// before it looks at `restart_needed`, so a restart in progress shows the installing text and not
// another restart button.
bool busy_updating(const ViewInputs& in) {
  return std::holds_alternative<window_update::Running>(in.update) || in.restarting;
}

}  // namespace

// Works out once what several screens share: the band name, the set-up pointer, the recipe index
// and the upload progress. `setup` points into the snapshot, so the snapshot must outlive the
// result.
Prepared prepare(const Snapshot& snap, const ViewInputs& in) {
  Prepared p{snap, in};
  // An empty band name counts as no name, so the fallback wordings apply instead of a blank in the
  // sentence.
  if (snap.device.band_name && !snap.device.band_name->empty()) p.band = snap.device.band_name;
  p.band_or_computer = band_or(p.band, "This computer");
  if (snap.setup) p.setup = &*snap.setup;
  p.recipes = RecipeIndex(p.setup);
  if (const auto& c = snap.current) {
    double fraction = 0;
    // Bytes are preferred and chunks are the fallback. Both totals are tested for zero before the
    // division. 50 of 200 bytes gives 0.25; with no size, chunk 3 of 12 gives 0.25 too. If neither
    // pair is complete, `progress_known` isn't set.
    if (c->size && *c->size != 0 && c->bytes_sent) {
      p.progress_known = true;
      fraction = static_cast<double>(*c->bytes_sent) / static_cast<double>(*c->size);
    } else if (c->chunks && *c->chunks != 0 && c->chunk) {
      p.progress_known = true;
      fraction = static_cast<double>(*c->chunk) / static_cast<double>(*c->chunks);
    }
    if (p.progress_known) {
      p.percent = fraction * 100.0;
      // More may be reported sent than the total: 210 of 200 bytes gives 105, cut to 100 here. The
      // cut comes before `whole` is derived, so both figures agree.
      if (p.percent > 100.0) p.percent = 100.0;
      p.whole = whole_percent(p.percent);
    }
  }
  return p;
}

// Sorts the problem into one of four cases, then uses the case for the wording, the place of the
// message, the fallback buttons and the tray title. A missing problem or an unlisted kind ends up
// as General.
void error_screen(ViewModel& v, const Prepared& p) {
  enum class Case { Storage, OnHold, Update, General };
  const auto& problem = p.snap.problem;
  set_head(v, "error", "problem", "bad", "alert");
  Case kind = Case::General;
  if (problem && problem->kind == "storage") {
    kind = Case::Storage;
    v.tone = "warn";
    v.title = "Your band's storage is full";
  } else if (problem && problem->kind == "plan") {
    kind = Case::OnHold;
    v.tone = "warn";
    v.title = "Uploads on hold";
    v.sub = "Your exports stay on this computer and upload by themselves once this is sorted";
  } else if (problem && problem->kind == "update") {
    kind = Case::Update;
    v.tone = "warn";
    v.title = "Update needed";
  } else {
    v.title = "Needs attention";
    v.sub = "Uploads are on hold until this is sorted";
  }

  std::string text = (problem && !problem->message.empty()) ? problem->message : "Something went wrong.";
  // Storage and Update have no subtitle yet, so the message becomes it. The other two already have
  // one, so their message goes to `problem`.
  if (kind == Case::Storage || kind == Case::Update) {
    v.sub = std::move(text);
  } else {
    v.problem = std::move(text);
  }

  std::optional<std::string> sessions_link;
  if (!p.snap.device.server.empty()) {
    // Trailing slashes are dropped so the path joins with a single one; a server ending in two
    // slashes loses both.
    std::string_view server = p.snap.device.server;
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    sessions_link = std::string(server) + "/band/sessions";
  }

  // Stays false until a button choice is made, so that the defaults further down apply only when
  // nothing more specific matched.
  bool decided = false;
  // With a server known, a full storage links to the sessions page whatever action the problem
  // names. Without one, the action is used.
  if (kind == Case::Storage && sessions_link) {
    v.buttons = {make_button_with_arg("open_link", "Open sessions to free space", true, *sessions_link)};
    decided = true;
  } else if (problem && problem->action) {
    const std::string& action = *problem->action;
    decided = true;
    if (action == "retry") {
      v.buttons = {make_button("retry_now", "Try again", true)};
    } else if (action == "open_band") {
      v.buttons = {make_button("open_practices", "Open your band's page", true)};
    } else if (action == "pair_again") {
      v.buttons = {make_button("pair_again", "Connect again", true)};
    } else if (action == "add_folder") {
      v.buttons = {make_button("add_folder", "Pick a folder", true)};
    } else if (action == "check_folder") {
      v.buttons = {make_button("add_folder", "Pick a folder", true), make_button("rescan", "Try again", false)};
    } else if (action == "update_now") {
      // The order matters: work in progress comes first, then a needed restart, then the update
      // button. The first two also replace the subtitle set from the message above.
      if (busy_updating(p.in)) {
        v.buttons.clear();
        v.sub = "Installing the update. Your exports stay on this computer";
      } else if (p.in.restart_needed) {
        v.buttons = {make_button("restart_app", "Restart Larkspire", true)};
        v.sub = "Restart Larkspire to finish. Your exports stay on this computer";
      } else {
        v.buttons = {make_button("update_now", "Update now", true)};
      }
    } else {
      // An action word not listed here is treated like no action, so the screen falls back to the
      // buttons chosen by case.
      decided = false;
    }
  }
  if (!decided) {
    if (kind == Case::Update) {
      // An update problem without a usable action gets no button, since looking at the folders
      // again wouldn't bring the update.
      v.buttons.clear();
    } else if (kind == Case::OnHold) {
      v.buttons = {make_button("rescan", "Check again", false)};
    } else {
      v.buttons = {make_button("rescan", "Try again", true)};
    }
  }

  switch (kind) {
    case Case::Storage: v.tray.title = "Storage full"; break;
    case Case::OnHold: v.tray.title = "Uploads on hold"; break;
    case Case::Update: v.tray.title = "Update needed"; break;
    case Case::General: v.tray.title = "Needs attention"; break;
  }
  // Must follow the choice between `sub` and `problem` above: for Storage and Update `problem`
  // wasn't filled there, so this line is then empty.
  v.tray.sub = v.problem.value_or("");

  // A problem that asks for a folder opens the set-up panel over the screen.
  if (problem && problem->action == "add_folder") {
    // Comparing the optional action with a word is false when it is empty, so no separate test is
    // needed. The panel is told whether there is at least one recipe to show.
    const bool with_recipes = p.snap.setup && !p.snap.setup->recipes.empty();
    setup_panel(v, p, with_recipes);
  }
}

void paused_screen(ViewModel& v, const Prepared& p) {
  set_head(v, "paused", "idle", "dim", "clock");
  v.title = "Uploads paused";
  v.sub = "Nothing new will start until you resume. Anything already sending will finish.";
  v.buttons = {make_button("resume", "Resume uploads", true)};
  v.tray.title = "Uploads paused";
  v.tray.sub = p.band_or_computer;
}

// Every sentence that names the band has its own fallback, because the band name may be missing
// from the snapshot by now.
void revoked_screen(ViewModel& v, const Prepared& p) {
  set_head(v, "revoked", "problem", "bad", "lock");
  // "Connect again" opens the pairing form, filled in as the pairing screens fill it.
  v.form = make_form(p);
  v.title = "Removed from the band";
  v.sub = "Uploads stopped. Connect this computer again to carry on.";
  v.buttons = {make_button("pair_again", "Connect again", true), make_button("what_happened", "What happened?", false)};
  v.foot_left = p.band ? fill("was: {}", *p.band) : std::string("was connected");
  v.foot_right = "removed";
  v.problem = fill(
      "Someone in {} removed this computer on the website, or it was replaced by a newer connection. If you didn't "
      "expect this, tell the band before connecting it again.",
      band_or(p.band, "the band"));
  v.note =
      "The band's website lists every computer allowed to upload. A removed computer can't upload until it is "
      "connected again. Larkspire never deletes your exports.";
  v.tray.title = "Removed from the band";
  v.tray.sub = "Uploads stopped";
}

void waiting_screen(ViewModel& v, const Prepared& p) {
  set_head(v, "waiting", "problem", "warn", "wifi");
  v.title = "Waiting for internet";
  const auto& c = p.snap.current;
  // Both chunk numbers must be present for the upload to count as interrupted. Chunk 3 of 12 with
  // no size leads to the percent text for 25; chunk 0 of 0 with no size has no known progress and
  // reads just "Upload paused".
  if (!c || !c->chunk || !c->chunks) {
    v.sub = "Uploads will carry on when the connection is back";
  } else if (!p.progress_known) {
    v.sub = "Upload paused";
  } else {
    v.sub = fill("Upload paused at {} %", std::to_string(p.whole));
  }
  if (p.progress_known) v.progress = p.percent;
  v.bar_tone = "warn";
  v.buttons = {make_button("retry_now", "Try now", false)};
  const auto& problem = p.snap.problem;
  // Has to be copied before the problem text is built, because its presence picks the wording: the
  // countdown sentence appears only when there is a time to count down to.
  if (problem) v.retry_at = problem->retry_at;
  const std::string message =
      (problem && !problem->message.empty()) ? problem->message : std::string("Can't reach the server.");
  v.problem = fill(v.retry_at ? "{} Trying again in {countdown}. Nothing has to be re-sent."
                              : "{} Nothing has to be re-sent.",
                   message);
  v.tray.title = "Waiting for internet";
  v.tray.sub = fill("{} · will retry", band_or(p.band, "Upload paused"));
}

}  // namespace screens

// The about view is built first because it is wanted even without a snapshot. After the offline
// exit, the general fields and tray values are filled before the screen is, so a screen function
// can build on them or replace them.
ViewModel build_view(const Snapshot* snap, const ViewInputs& in) {
  using namespace screens;
  AboutView about = build_about(snap, in);
  ViewModel v;
  v.about = std::move(about);
  if (!snap) {
    offline_screen(v, in);
    return v;
  }
  // Empty strings are skipped, leaving the field at its default. The tray's address is copied from
  // `server_url` further down, so this has to come first.
  if (!snap->device.server.empty()) v.server_url = snap->device.server;
  if (!snap->runner_version.empty()) v.runner_version = snap->runner_version;

  const Prepared p = prepare(*snap, in);
  if (!snap->watch.empty()) v.tray.watch_path = display_path(snap->watch.front().path, in.home, in.os);
  // The flag and the state word both count, so the tray can say paused while the window shows
  // another screen, such as an error.
  v.tray.paused = snap->paused || snap->state == "paused";
  v.tray.practices_url = v.server_url;

  const std::string& state = snap->state;
  const Device& d = snap->device;
  // Tested ahead of the state, so the celebration wins even over an error until the window clears
  // `connected_band`. A revoked device is excluded and goes on to the state tests.
  if (d.paired && d.band_confirmed && in.connected_band && !d.revoked) {
    connected_screen(v, p);
    return v;
  }
  if (state == "error") {
    error_screen(v, p);
  } else if (state == "paused") {
    paused_screen(v, p);
  } else if (state == "pairing") {
    pairing_screen(v, p);
  } else if (state == "revoked") {
    revoked_screen(v, p);
  } else if (state == "unpaired" && snap->problem &&
             (snap->problem->kind.starts_with("pair_") || pairing_did_not_finish(*snap->problem))) {
    // This test stands before the plain unpaired one, which would otherwise take these cases and
    // show the form without the refusal.
    pair_refused_screen(v, p);
  } else if (state == "unpaired") {
    pair_form_screen(v, p);
  } else if (state == "detected") {
    detected_screen(v, p);
  } else if (state == "uploading" || state == "verifying" || state == "ingesting") {
    upload_phase_screen(v, p);
  } else if (state == "waiting_network") {
    waiting_screen(v, p);
  } else if (state == "awaiting_band_confirm") {
    confirm_screen(v, p);
  } else {
    // Takes every state word not matched above, including ones this builder doesn't know.
    idle_family(v, p);
  }
  // Runs last, on a screen that is already filled in; the offline and connected exits never reach
  // it.
  common_tail(v, p);
  return v;
}

}  // namespace lk::gui
