// Inside the view builder: what every screen with a snapshot shares, and the screens and stages
// that build.cpp calls in order. Not for use outside gui/view.
#pragma once

#include <optional>
#include <string>

#include "gui/client/records.hpp"
#include "gui/view/inputs.hpp"
#include "gui/view/view_model.hpp"

namespace lk::gui::screens {

// Values computed once before the screen choice when a snapshot is present.
struct Prepared {
  const Snapshot& snap;
  const ViewInputs& in;
  std::optional<std::string> band;  // the device's band name when present and not empty
  std::string band_or_computer;     // the band name, else "This computer"
  bool progress_known = false;
  double percent = 0;               // capped at 100, unrounded
  std::uint32_t whole = 0;          // the percentage as a whole number
};

Prepared prepare(const Snapshot& snap, const ViewInputs& in);

// The screen word and its colours and icon.
inline void set_head(ViewModel& v, std::string screen, std::string tint, std::string tone, std::string icon) {
  v.screen = std::move(screen);
  v.tint = std::move(tint);
  v.tone = std::move(tone);
  v.icon = std::move(icon);
}

// Status screens (build.cpp).
void error_screen(ViewModel& v, const Prepared& p);
void paused_screen(ViewModel& v, const Prepared& p);
void revoked_screen(ViewModel& v, const Prepared& p);
void waiting_screen(ViewModel& v, const Prepared& p);

// Pairing screens (pairing.cpp).
void pairing_screen(ViewModel& v, const Prepared& p);
void pair_refused_screen(ViewModel& v, const Prepared& p);
void pair_form_screen(ViewModel& v, const Prepared& p);
void confirm_screen(ViewModel& v, const Prepared& p);
// The computer name the view shows: the device's name unless empty or generated-looking.
std::string shown_computer_name(const Prepared& p);

// Progress screens (progress.cpp).
void detected_screen(ViewModel& v, const Prepared& p);
void upload_phase_screen(ViewModel& v, const Prepared& p);

// Stages the window's later screens fill (seams.cpp):
// the About record, filled at the start of every build;
AboutView build_about(const Snapshot* snap, const ViewInputs& in);
// the idle family, for "idle" and every state word this version does not know;
void idle_family(ViewModel& v, const Prepared& p);
// the set-up panel drawn over the error screen whose problem asks for a folder; `with_recipes`
// is false for its empty form;
void setup_panel(ViewModel& v, const Prepared& p, bool with_recipes);
// the common tail of every screen but "offline" and "connected".
void common_tail(ViewModel& v, const Prepared& p);

}  // namespace lk::gui::screens
