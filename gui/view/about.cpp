// The About record and the update banner: what the runner knows about releases, combined with
// what the window itself is doing (checking, updating itself, waiting for a restart).
#include <string_view>
#include <variant>

#include "common/url/url.hpp"
#include "gui/view/screens.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui::screens {
namespace {

// Treats empty text like a missing one, so that callers need to test only for none.
std::optional<std::string> present(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

// A missing or unknown word gets the general sentence at the end, so the result is never empty.
std::string managed_sentence(const std::optional<std::string>& by) {
  const std::string_view word = by ? std::string_view(*by) : std::string_view();
  if (word == "nix") {
    return "Larkspire was installed with Nix, so Nix does the updating. Update it the same way you installed it.";
  }
  if (word == "snap") return "Larkspire was installed from Snap, so your software store updates it.";
  if (word == "flatpak") return "Larkspire was installed from Flatpak, so your software store updates it.";
  if (word == "package") {
    return "Larkspire was installed by your computer's software installer, so it updates along with your other "
           "software.";
  }
  if (word == "folder") {
    return "Larkspire cannot replace itself in the folder it is installed in. Install it again from the setup page "
           "to get the new version.";
  }
  return "Update it the same way you installed it.";
}

std::string available_text(const std::optional<std::string>& latest) {
  return fill("Update available: {}", latest ? std::string_view(*latest) : std::string_view("a newer version"));
}

bool offers_update(std::string_view status) { return status == "available" || status == "required"; }

// The window's own judgement when the system has an update unit for it.
void judge_with_update_unit(AboutView& a) {
  // Stays false when either version is missing or doesn't parse. `a.version` may be the runner's
  // older version: with the window at 0.3.12, the runner at 0.3.11 and 0.3.12 as the latest, an
  // update still counts as newer.
  bool newer = false;
  if (a.latest_version && a.version) {
    const auto latest = parse_version_triple(*a.latest_version);
    const auto current = parse_version_triple(*a.version);
    newer = latest && current && *latest > *current;
  }
  // With nothing newer and no offer from the runner, the record stays as it was built.
  if (!newer && !offers_update(a.status)) return;
  // A status that already offers an update keeps its text and tone, so "Update required" isn't
  // softened to "available".
  if (!offers_update(a.status)) {
    a.status = "available";
    a.status_text = available_text(a.latest_version);
    a.tone = "accent";
  }
  a.update_button = make_button("update_now", "Update now", true);
  a.via_package = true;
  // The sentence says that the system does the updating, which would contradict the button just
  // set.
  a.managed.reset();
}

// The window itself is updating or relaunching: nothing to offer until it is done.
void show_updating(ViewModel& v, std::string status_text, std::string banner) {
  AboutView& a = v.about;
  a.status = "updating";
  a.status_text = std::move(status_text);
  a.tone = "accent";
  a.update_button.reset();
  a.managed.reset();
  v.banner = ViewBanner{std::move(banner), "accent", std::nullopt};
}

// Called when the window has no update news of its own to show. The missing step goes before a
// plain offer, but not before a required or running update. `a.update_button` may be none, and the
// banner then has text only.
void runner_side_banner(ViewModel& v) {
  const AboutView& a = v.about;
  if (a.needs_parts && a.status != "required" && a.status != "updating") {
    v.banner = ViewBanner{"This update needs one more step first.", "warn",
                          make_button("open_setup", "Open the setup page", true)};
  } else if (a.status == "available") {
    // Without a known version this reads "Larkspire update is ready."
    v.banner = ViewBanner{fill("Larkspire {} is ready.", a.latest_version ? std::string_view(*a.latest_version)
                                                                         : std::string_view("update")),
                          "accent", a.update_button};
  } else if (a.status == "required") {
    v.banner = ViewBanner{"Larkspire must be updated before it can upload.", "bad", a.update_button};
  } else if (a.status == "updating") {
    v.banner = ViewBanner{"Installing the update. Larkspire restarts by itself…", "accent", std::nullopt};
  }
}

}  // namespace

// Fills in the window's own facts and "Not checked yet" first, so each early return leaves a
// complete record: without a snapshot only the window is known, without an update record the
// runner and server are too.
AboutView build_about(const Snapshot* snap, const ViewInputs& /*in*/) {
  AboutView about;
  const std::string_view own = window_version();
  about.version = std::string(own);
  about.window_version = std::string(own);
  about.copyright = "© Larkspire";
  about.status = "unknown";
  about.status_text = "Not checked yet";
  about.tone = "dim";
  if (!snap) return about;

  if (!snap->runner_version.empty()) {
    about.runner_version = snap->runner_version;
    const auto runner = parse_version_triple(snap->runner_version);
    const auto window = parse_version_triple(own);
    // The main version is the older of the two: window 0.3.12 with runner 0.3.11 shows 0.3.11. If
    // either doesn't parse, the window's stays.
    if (runner && window && *runner < *window) about.version = snap->runner_version;
  }
  if (auto url = url::parse_url(snap->device.server); url && url->host && !url->host->empty()) {
    about.server_host = *url->host;
  }
  about.whats_new_url = whats_new_address(snap->device.server);

  const auto& u = snap->update;
  if (!u) return about;
  about.server_version = present(u->server_version);
  about.latest_version = present(u->latest_version);
  about.notes = present(u->notes);
  about.error = present(u->error);
  if (u->status == "required") {
    about.status = "required";
    about.status_text = "Update required";
    about.tone = "bad";
  } else if (u->status == "updating") {
    about.status = "updating";
    about.status_text = "Updating…";
    about.tone = "accent";
  } else if (u->status == "unknown") {
    // Stays "Not checked yet".
  } else if (u->status == "available") {
    about.status = "available";
    about.status_text = available_text(about.latest_version);
    about.tone = "accent";
  } else {
    // Any status not named above, an empty one included, is shown as up to date.
    about.status = "up_to_date";
    about.status_text = "Up to date \u2713";
    about.tone = "good";
  }
  if (offers_update(u->status) && (u->can_self_update || u->package_manager)) {
    about.update_button = make_button("update_now", "Update now", true);
  }
  // The exact counterpart of the condition above: an offered update gets either the button or this
  // sentence, never both, and without an offer neither is set.
  if (!u->can_self_update && !u->package_manager && offers_update(u->status)) {
    about.managed = fill("{} {}", {"Updates are managed by your system.", managed_sentence(u->managed_by)});
  }
  about.via_package = u->package_manager.has_value();
  about.needs_parts = u->needs_parts;
  return about;
}

// Lays the window's own activity over the record from `build_about`, so that must be in `v.about`
// already. The order is the priority: a restart under way hides everything else, then a restart
// still needed, then the window's own update, and last the runner's news.
void update_overrides_and_banner(ViewModel& v, const Prepared& p) {
  AboutView& a = v.about;
  const ViewInputs& in = p.in;
  // A pending check covers any status, but a failed one never hides a required, running or
  // available update.
  if (in.check_pending) {
    a.status = "checking";
    a.status_text = "Checking…";
    a.tone = "accent";
  } else if (in.check_failed_recently && a.status != "required" && a.status != "updating" &&
             a.status != "available") {
    a.status = "unknown";
    a.status_text = "Couldn't check";
    a.tone = "dim";
  }

  namespace wu = window_update;
  if (in.restarting) {
    show_updating(v, "Restarting…", "Restarting Larkspire…");
    return;
  }
  if (in.restart_needed) {
    a.status = "restart";
    a.status_text = "Restart needed";
    a.tone = "accent";
    a.update_button = make_button("restart_app", "Restart Larkspire", true);
    a.managed.reset();
    // The update is already installed, so an earlier error would only mislead next to the restart
    // button.
    a.error.reset();
    const auto* done = std::get_if<wu::Done>(&in.update);
    v.banner = ViewBanner{done && done->version ? fill("Updated to {}. Restart Larkspire to finish.", *done->version)
                                                : std::string("Restart Larkspire to finish."),
                          "accent", a.update_button};
    return;
  }
  // Has to come before the banners below, because they copy `a.update_button`, which may be set
  // here. A running update is left out since it offers nothing.
  if (in.update_unit_known && !std::holds_alternative<wu::Running>(in.update)) judge_with_update_unit(a);

  if (std::holds_alternative<wu::Running>(in.update)) {
    show_updating(v, "Updating…", "Updating Larkspire…");
  } else if (std::holds_alternative<wu::Cancelled>(in.update)) {
    a.error = "Update cancelled. Nothing changed.";
    // The button is passed on, if there is one, so the user can try again from the banner.
    v.banner = ViewBanner{"Update cancelled. Nothing changed.", "warn", a.update_button};
  } else if (const auto* failed = std::get_if<wu::Failed>(&in.update)) {
    a.error = failed->message;
    if (failed->detail) v.details.push_back(*failed->detail);
    v.banner = ViewBanner{failed->message, "bad", a.update_button};
  } else if (const auto* done = std::get_if<wu::Done>(&in.update); done && done->version) {
    // `Done` without a version has nothing to announce and falls through to the runner's banner.
    v.banner = ViewBanner{fill("Updated to {}", *done->version), "good", std::nullopt};
  } else {
    runner_side_banner(v);
  }
}

// Needs the final status, so it must run after `update_overrides_and_banner`, which sets
// "restart", "updating" and "checking". A check also needs a paired device with a confirmed band.
void update_final_steps(ViewModel& v, const Prepared& p) {
  AboutView& a = v.about;
  const Device& d = p.snap.device;
  a.can_check = d.paired && d.band_confirmed && !p.in.restarting && !p.in.check_pending && a.status != "restart" &&
                a.status != "updating" && a.status != "checking";
}

// Compares by id and needs `v.buttons` filled in first. The banner keeps its text, and the About
// record keeps its own copy of the button.
void drop_repeated_banner_button(ViewModel& v) {
  if (!v.banner || !v.banner->button) return;
  for (const auto& b : v.buttons) {
    if (b.id == v.banner->button->id) {
      v.banner->button.reset();
      // Must leave the loop here: the next comparison would read the button that was just removed.
      return;
    }
  }
}

}  // namespace lk::gui::screens
