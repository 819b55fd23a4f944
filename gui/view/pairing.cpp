// The pairing screens: the form that starts pairing, the code panel while a pairing is under
// way, the refused attempt, and the confirmation of the band's name.
#include <algorithm>
#include <string_view>

#include "common/url/url.hpp"
#include "gui/view/qr.hpp"
#include "gui/view/screens.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui::screens {

// An empty server address is replaced by the default one, so the form never opens with that field
// blank. The form, pairing and refused screens share this.
PairForm make_form(const Prepared& p) {
  const std::string& server = p.snap.device.server;
  return PairForm{server.empty() ? std::string(kDefaultServer) : server, shown_computer_name(p)};
}

namespace {

// Spelled-out ASCII ranges keep the test independent of the locale, and the characters they admit
// need no escaping in a query. "AB-12" passes; "AB 12" and the empty code do not.
bool code_is_link_safe(std::string_view code) {
  return !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The band's page that approves this code: the verification address's origin in ASCII form
// (the parser drops a default port) and the code, which the character test keeps safe.
std::optional<std::string> approval_link(const Pairing& pairing, const std::optional<url::Url>& uri) {
  if (!uri || (uri->scheme != "https" && uri->scheme != "http") || !uri->host) return std::nullopt;
  // A pairing with a confirm code gets no direct link, even when its user code would fit in one.
  if (!code_is_link_safe(pairing.user_code) || pairing.confirm_code) return std::nullopt;
  std::string origin = uri->scheme + "://" + *uri->host;
  // The port appears only when the parser kept one. The path and query of the verification address
  // are dropped, since the approval page has its own path.
  if (uri->port) origin += ":" + std::to_string(*uri->port);
  return origin + "/band/computers?code=" + pairing.user_code;
}

}  // namespace

std::string shown_computer_name(const Prepared& p) {
  return name_unless_generic(p.snap.device.name, p.in.computer_name);
}

// Builds the panel in three stages: a waiting form while no pairing exists, then the status and
// notice, then the code, link and buttons. The buttons depend on whether a link could be made and
// whether the band has already approved.
void pairing_screen(ViewModel& v, const Prepared& p) {
  set_head(v, "pairing", "busy", "accent", "question");
  v.title = "Connect to your band";
  v.form = make_form(p);
  v.tray.title = "Connecting…";
  // Without a pairing there is no code to show, so `v.pair` is not set and the only action is to
  // cancel.
  if (!p.snap.pairing) {
    v.indeterminate = true;
    v.sub = "Getting a code…";
    v.buttons = {make_button("pair_cancel", "Cancel", false)};
    v.tray.sub = "Waiting for the band to approve";
    return;
  }
  const Pairing& pairing = *p.snap.pairing;
  std::optional<url::Url> uri;
  // An address that doesn't parse leaves `uri` empty. The panel still works: there is no approval
  // link, the path shown is "/pair", and the QR code carries the address as received.
  if (auto parsed = url::parse_url(pairing.verification_uri)) uri = std::move(*parsed);
  const std::optional<std::string> approve = approval_link(pairing, uri);

  std::string status;
  bool retry_offered = false;
  if (!pairing.band_name) {
    status = "Waiting for your band…";
    v.sub = pairing.confirm_code ? "Confirm this computer on your band's page"
                                 : "Add this computer to your band to finish";
    // Notices change the text only until the band has approved. A word not listed here leaves the
    // waiting text as it is.
    if (pairing.notice) {
      const std::string& notice = *pairing.notice;
      if (notice == "offline") {
        v.tone = "warn";
        v.icon = "wifi";
        v.problem =
            "Larkspire can't reach the website right now. It keeps trying. Check this computer's internet "
            "connection.";
        status = "Trying to reach the website…";
      } else if (notice == "renewed") {
        v.note = "That code ran out. Here's a new one.";
      } else if (notice == "band_paused") {
        v.tone = "warn";
        v.icon = "alert";
        v.sub = "Your band can't add computers right now";
        v.problem =
            "Your band's plan is paused, so it can't add recording computers at the moment. A band admin can sort "
            "this out on the website.";
        // Only a request: the button is added further down, and only in the branch that also
        // offers the approval link.
        retry_offered = true;
      } else if (notice == "plan_full") {
        v.tone = "warn";
        v.icon = "alert";
        v.sub = "Your band is full";
        v.problem =
            "Your band already has all the recording computers its plan includes. On the website, replace one with "
            "this computer.";
        status = "Waiting for you to replace one on the website";
        retry_offered = true;
      }
    }
  } else {
    status = fill("Approved by {}", *pairing.band_name);
    v.sub = "Approved. One more step on this computer.";
  }
  // Worked out apart from the notice branches because the button label and the tray line below
  // both depend on it.
  const bool full_band = pairing.notice && (*pairing.notice == "band_paused" || *pairing.notice == "plan_full");

  PairView pair;
  pair.user_code = pairing.user_code;
  pair.uri = pairing.verification_uri;
  pair.uri_path = uri ? uri->path : std::string("/pair");
  pair.status = std::move(status);
  pair.expires_at = pairing.expires_at;
  // The QR code prefers the approval link, which already holds the code, and falls back to the
  // plain address. Both strings outlive the call, so the views stay valid.
  pair.qr_svg = render_qr_svg(approve ? std::string_view(*approve) : std::string_view(pairing.verification_uri),
                              QrLabel::Pairing);
  pair.approve_url = approve;
  pair.approved_band = pairing.band_name;
  pair.confirm_code = pairing.confirm_code;

  // After approval, or when no link could be made, there is nothing to open, so only cancelling
  // remains.
  if (!pair.approve_url || pair.approved_band) {
    v.buttons = {make_button("pair_cancel", "Cancel", false)};
  } else {
    v.buttons = {make_button("pair_approve", full_band ? "Open the website to replace one" : "Add this computer to your band",
                             true)};
    if (retry_offered) v.buttons.push_back(make_button("pair_retry", "Try again", false));
    v.buttons.push_back(make_button("pair_cancel", "Cancel", false));
  }
  // Must come after the buttons, which still read `pair`; the move leaves its contents
  // unspecified.
  v.pair = std::move(pair);
  v.tray.sub = full_band ? "Your band is full" : "Waiting for the band to approve";
}

// Both fields must match. A "server" problem with another action falls to the general can't-reach
// screen.
bool pairing_did_not_finish(const Problem& problem) {
  return problem.kind == "server" && problem.action == "pair_again";
}

// Needs `p.snap.problem` to be set. Each branch replaces the icon given here, and the last one
// takes every kind not named before it. The retry button and the form are the same for all of
// them.
void pair_refused_screen(ViewModel& v, const Prepared& p) {
  const Problem& problem = *p.snap.problem;
  set_head(v, "pair_refused", "problem", "warn", "folder");
  if (problem.kind == "pair_declined") {
    v.icon = "lock";
    v.title = "Your band said no";
    v.sub = "If that was a mistake, ask a band admin to add this computer, then try again.";
  } else if (problem.kind == "pair_removed") {
    v.icon = "lock";
    v.title = "Taken off your band's list";
    v.sub = "Ask a band admin to add this computer again, then try again.";
  } else if (problem.kind == "pair_expired") {
    v.icon = "clock";
    v.title = "That code ran out";
    v.sub = "Press Try again to get a new one.";
  } else if (pairing_did_not_finish(problem)) {
    // The address answered but not as expected, or something on this computer failed: the
    // form stays open so the address can be checked.
    v.icon = "alert";
    v.title = "Couldn't connect to your band";
    v.sub = "Check the address below, then try again.";
    v.other_ways = true;
  } else {
    v.icon = "wifi";
    v.title = "Can't reach the website";
    v.sub = "Check this computer's internet connection, then try again.";
    v.other_ways = true;
  }
  // An empty message leaves the problem text unset rather than showing a blank one.
  if (!problem.message.empty()) v.problem = problem.message;
  v.form = make_form(p);
  v.buttons = {make_button("pair_retry", "Try again", true)};
  v.tray.title = "Not connected";
  v.tray.sub = v.title;
}

void pair_form_screen(ViewModel& v, const Prepared& p) {
  set_head(v, "pair_form", "idle", "dim", "question");
  v.title = "Connect to your band";
  v.sub = "Connect this computer once, then sessions upload by themselves.";
  v.form = make_form(p);
  v.buttons = {make_button("pair_start", "Add this computer to your band", true)};
  v.tray.title = "Not connected yet";
  v.tray.sub = "Open the window to connect to your band";
}

// The name in the pairing wins over the one in `p.band`, as it is the band being confirmed; the
// general phrase is used only when the pairing has no name at all.
void confirm_screen(ViewModel& v, const Prepared& p) {
  std::string band;
  if (p.snap.pairing && p.snap.pairing->band_name) {
    band = *p.snap.pairing->band_name;  // used as it stands, also when empty
  } else {
    band = band_or(p.band, "this band");
  }
  set_head(v, "confirm", "busy", "accent", "question");
  v.title = fill("Connected to {}?", band);
  v.sub = "Check this is your band before anything uploads";
  v.row = ViewRow{"Band", band, std::nullopt, false};
  v.buttons = {make_button("confirm_yes", "Yes, that's us", true), make_button("confirm_no", "No, cancel", false)};
  v.tray.title = v.title;
  v.tray.sub = "Open the window to confirm";
}

}  // namespace lk::gui::screens
