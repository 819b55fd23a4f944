// Inside the view builder: what every screen with a snapshot shares, and the screens and stages
// that build.cpp calls in order. Not for use outside gui/view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/client/records.hpp"
#include "gui/view/inputs.hpp"
#include "gui/view/view_model.hpp"
#include "gui/view/view_text.hpp"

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
  const Setup* setup = nullptr;     // the snapshot's setup record, when it has one
  RecipeIndex recipes;              // its recipes by id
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
// The pairing form's fields: the device's server (else the built-in one) and the computer name.
PairForm make_form(const Prepared& p);
// The runner's own record of a pairing that ended without the network to blame (kind "server",
// action "pair_again"): shown on the pairing form like a pairing refusal.
bool pairing_did_not_finish(const Problem& problem);
// The computer name the view shows: the device's name unless empty or generated-looking.
std::string shown_computer_name(const Prepared& p);

// Progress screens (progress.cpp).
void detected_screen(ViewModel& v, const Prepared& p);
void upload_phase_screen(ViewModel& v, const Prepared& p);

// The About record, filled at the start of every build (about.cpp).
AboutView build_about(const Snapshot* snap, const ViewInputs& in);
// The tail's update steps: the checking overrides, the window's own update and the banner; then,
// near the end, `about.can_check`; last of all, the banner's button goes when the view already
// has a button with its id.
void update_overrides_and_banner(ViewModel& v, const Prepared& p);
void update_final_steps(ViewModel& v, const Prepared& p);
void drop_repeated_banner_button(ViewModel& v);

// The idle family, for "idle" and every state word this version does not know (idle.cpp).
void idle_family(ViewModel& v, const Prepared& p);

// The session card, the Bitwig card and the sound check; each only on the screen "idle"
// (cards.cpp).
void idle_cards(ViewModel& v, const Prepared& p);

// The set-up panel (setup_panel.cpp). `build_setup_panel` picks what to show from the window's
// `SetupChoice`; `folder` is the watched folder, or none. Both it and `setup_ready_card` turn
// the screen into "setup".
void build_setup_panel(ViewModel& v, const Setup& setup, const ViewInputs& in, const std::optional<std::string>& folder);
void setup_ready_card(ViewModel& v, bool has_folder);
void setup_screen(ViewModel& v, std::string title, std::string sub);
ViewBadge tier_badge(std::string_view tier, bool has_watch_folder);
std::vector<std::string> step_texts(const std::vector<SetupStep>& steps);
// False when the system word is "windows" or "linux" and the recipe's non-empty platform list
// does not name it.
bool recipe_for_os(std::string_view os, const SetupRecipe& recipe);
// The panel over the error screen whose problem asks for a folder; `with_recipes` is false for
// its empty form.
void setup_panel(ViewModel& v, const Prepared& p, bool with_recipes);

// The common tail of every screen but "offline" and "connected" (tail.cpp).
void common_tail(ViewModel& v, const Prepared& p);

}  // namespace lk::gui::screens
