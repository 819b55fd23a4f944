// The builder's stages that the window's later screens fill: the About record, the idle family,
// the set-up panel and the common tail. Each does the part that the screens here rely on and
// leaves the rest to its own module.
#include "gui/view/screens.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui::screens {

AboutView build_about(const Snapshot* snap, const ViewInputs& /*in*/) {
  AboutView about;
  about.window_version = std::string(window_version());
  about.copyright = "© Larkspire";
  if (snap) {
    if (!snap->runner_version.empty()) about.runner_version = snap->runner_version;
    if (snap->update) about.needs_parts = snap->update->needs_parts;
  }
  return about;
}

void idle_family(ViewModel& /*v*/, const Prepared& /*p*/) {
  // The fresh view is the idle screen until the idle family is built.
}

void setup_panel(ViewModel& /*v*/, const Prepared& /*p*/, bool /*with_recipes*/) {
  // The panel over the error screen arrives with the set-up panel itself.
}

void common_tail(ViewModel& v, const Prepared& p) {
  v.tray.tint = v.tint;
  const std::string computer = shown_computer_name(p);
  v.computer = computer;
  // Footers: the band (or "This computer") and the computer on a paired computer; the computer
  // alone on the pairing screens and on an unpaired computer. "revoked" keeps its own.
  if (v.screen == "revoked") return;
  const bool pairing_screen =
      v.screen == "pairing" || v.screen == "pair_refused" || v.screen == "pair_form" || v.screen == "confirm";
  if (pairing_screen || !p.snap.device.paired) {
    v.foot_left = computer;
    v.foot_right.clear();
  } else {
    v.foot_left = p.band_or_computer;
    v.foot_right = computer;
  }
}

}  // namespace lk::gui::screens
