// The set-up panel: which music program records the band and how its recordings get out. Drawn
// over the screen the builder chose: the error screen that asks for a folder, and any screen of
// a paired computer while the window's panel is open.
#include <string_view>

#include "gui/view/screens.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui::screens {
namespace {

// The tests run in order and the last line catches what is left: "stems" without a watch folder,
// and any tier word not listed here. `tier_badge` sorts tiers the same way, so a new tier needs a
// branch in both, or the subtitle and the badge will disagree.
std::string_view exporting_sub(std::string_view tier, bool has_watch_folder) {
  if (tier == "exports_dawproject_untested") return "It exports the format we read, but we haven't tried it yet";
  if (tier == "tested") return "Tested with Larkspire";
  if (tier == "stems" && has_watch_folder) return "It saves each track as its own file; Larkspire uploads the folder";
  if (tier == "mixer") return "Recorder folders aren't supported by this window yet";
  return "No direct export: you upload the tracks in your browser";
}

// Returns the first match when ids repeat, and null when none matches. The pointer refers into
// `setup.recipes`, so it is good only while that list is alive and unchanged.
const SetupRecipe* find_recipe(const Setup& setup, std::string_view id) {
  for (const auto& r : setup.recipes) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// Offers one button per detected program, then the two ways out. With nothing detected there is no
// question to ask, so the ready card takes its place.
void detected_list(ViewModel& v, const Setup& setup, bool has_folder) {
  if (setup.detected.empty()) {
    setup_ready_card(v, has_folder);
    return;
  }
  std::string names;
  // The separator is chosen before the name is appended, so two programs give "Ardour, Reaper"
  // with no comma at either end.
  for (const auto& f : setup.detected) names += (names.empty() ? "" : ", ") + f.name;
  setup_screen(v, "Which one records your session?", fill("We found: {}", names));
  v.stack_buttons = true;
  v.buttons.clear();
  for (const auto& f : setup.detected) {
    // `v.buttons` was cleared above and is still empty only while the first button is being made,
    // so exactly the first detected program is primary.
    v.buttons.push_back(make_button_with_arg("setup_select", f.name, v.buttons.empty(), f.id));
  }
  // These arguments are fixed words that share the `setup_select` action with real program ids.
  v.buttons.push_back(make_button_with_arg("setup_select", "Something else", false, "other"));
  v.buttons.push_back(make_button_with_arg("setup_select", "I'll upload in the browser instead", false, "browser"));
  // Closing is offered only when a folder is already watched.
  if (has_folder) v.buttons.push_back(make_button("setup_close", "Close", false));
}

// Lists the recipes in their stored order, less those meant for another system. No button is
// primary, and if no recipe fits, "Back" still remains.
void program_list(ViewModel& v, const Setup& setup, std::string_view os) {
  setup_screen(v, "Which program do you use?", "Pick yours, or Another program if it isn't listed");
  v.stack_buttons = true;
  v.buttons.clear();
  for (const auto& r : setup.recipes) {
    if (recipe_for_os(os, r)) v.buttons.push_back(make_button_with_arg("setup_select", r.name, false, r.id));
  }
  v.buttons.push_back(make_button_with_arg("setup_select", "Back", false, "pick"));
}

void browser_card(ViewModel& v, bool has_folder) {
  setup_screen(v, "Upload in the browser", "No folder needed");
  // Passing false takes "stems" to the last line of `tier_badge`, "Upload tracks in the browser",
  // rather than the badge for tracks that upload by themselves.
  v.badge = tier_badge("stems", false);
  v.guide = {"Export each track as its own audio file from the same start point.",
             "Open your band's page and upload the tracks there."};
  v.note = has_folder ? "Your watched folder keeps working too." : "You can set up a watched folder later from this window.";
  v.buttons = {make_button("open_practices", "Open the band's page", true),
               make_button_with_arg("setup_select", "Back", false, "pick")};
}

// A recipe with native steps returns early with its own card. Otherwise the card has three forms,
// decided in this order: a folder is already watched, the recipe names no folder to watch, or it
// suggests one. The note and the buttons test these same conditions separately, so a change to one
// chain must be made in the other.
void recipe_card(ViewModel& v, const SetupRecipe& r, const std::optional<std::string>& folder) {
  if (!r.native_steps.empty()) {
    setup_screen(v, r.name, fill("Save in {} as usual; Larkspire does the rest", r.name));
    v.badge = r.native_tested ? ViewBadge{"Sent by itself · tried with real sessions", "good"}
                              : ViewBadge{"Sent by itself · not tried with this program yet", "accent"};
    v.guide = step_texts(r.native_steps);
    // `setup_screen` has already emptied the note, so without a watched folder this card has none.
    if (folder) {
      v.note = fill("Prefer to export tracks yourself? Save them in {} and they upload by themselves too.",
                    folder_phrase(*folder));
    }
    v.buttons = {make_button("setup_close", "Done", true)};
    if (r.docs_url) v.buttons.push_back(make_button_with_arg("open_doc", "Vendor page ↗", false, *r.docs_url));
    v.buttons.push_back(make_button_with_arg("setup_select", "Back", false, "pick"));
    return;
  }
  setup_screen(v, r.name, std::string(exporting_sub(r.tier, r.watch_folder.has_value())));
  v.badge = tier_badge(r.tier, r.watch_folder.has_value());
  v.guide = step_texts(r.steps);
  std::string note;
  if (folder) {
    note = fill("Larkspire is watching {}. Save the export there and it uploads by itself.", folder_phrase(*folder));
  } else if (!r.watch_folder) {
    note = "Nothing to watch for this one: open your band's page when the files are ready.";
  } else {
    // The whole template is picked before filling, so a suggested folder that doesn't exist yet
    // gets the extra sentence about being created.
    note = fill(r.watch_folder_exists ? "Larkspire will watch {} and upload what lands there."
                                      : "Larkspire will watch {} and upload what lands there. It will be created.",
                folder_phrase(*r.watch_folder));
  }
  // Appended to whichever note was chosen above, one sentence per folder, each starting with a
  // space because `note` is never empty here.
  for (const auto& project : r.project_folders) {
    note += " " + fill("Its own project folder ({}) was found. It isn't watched unless you choose it.",
                       folder_phrase(project));
  }
  v.note = std::move(note);
  v.buttons.clear();
  // Each form ends up with one primary button: "Done" when a folder is watched, added last below;
  // the band's page when there is nothing to watch; "Watch" when a folder is suggested.
  if (folder) {
    v.buttons.push_back(make_button("change_folder", "Change folder…", false));
  } else if (!r.watch_folder) {
    v.buttons.push_back(make_button("open_practices", "Open the band's page", true));
  } else {
    // The label shows the folder but the argument carries the recipe id, so whoever handles the
    // action has to look the path up by that id.
    v.buttons.push_back(make_button_with_arg("setup_watch", fill("Watch {}", folder_phrase(*r.watch_folder)), true, r.id));
    v.buttons.push_back(make_button_with_arg("setup_choose_folder", "Choose folder…", false, r.id));
  }
  if (r.docs_url) v.buttons.push_back(make_button_with_arg("open_doc", "Vendor page ↗", false, *r.docs_url));
  v.buttons.push_back(make_button_with_arg("setup_select", "Back", false, "pick"));
  if (folder) v.buttons.push_back(make_button("setup_close", "Done", true));
}

}  // namespace

// The words are compared exactly, case included. On "linux" a recipe listing only "windows" is
// hidden, while one with an empty list is shown on every system.
bool recipe_for_os(std::string_view os, const SetupRecipe& recipe) {
  if (os != "windows" && os != "linux") return true;
  if (recipe.platforms.empty()) return true;
  for (const auto& p : recipe.platforms) {
    if (p == os) return true;
  }
  return false;
}

std::vector<std::string> step_texts(const std::vector<SetupStep>& steps) {
  std::vector<std::string> out;
  out.reserve(steps.size());
  for (const auto& s : steps) out.push_back(s.text);
  return out;
}

// Order matters for "stems": it matches only together with a watch folder, and otherwise drops to
// the browser badge along with unknown tiers.
ViewBadge tier_badge(std::string_view tier, bool has_watch_folder) {
  if (tier == "tested") return {"Tested", "good"};
  if (tier == "exports_dawproject_untested") return {"Should work", "accent"};
  if (tier == "stems" && has_watch_folder) return {"Tracks upload by themselves", "accent"};
  if (tier == "mixer") return {"Recorder folders (coming soon)", "dim"};
  return {"Upload tracks in the browser", "dim"};
}

// Wipes what the earlier screen left in the note, problem, badge and guide, so it must run before
// a card fills those in. It doesn't touch `buttons`, `checked` or `other`; the cards handle these
// themselves. The tray tint is set here too because the common tail copies `v.tint` before the
// panel is built.
void setup_screen(ViewModel& v, std::string title, std::string sub) {
  set_head(v, "setup", "idle", "accent", "folder");
  v.title = std::move(title);
  v.sub = std::move(sub);
  v.note.reset();
  v.last_line.reset();
  v.problem.reset();
  v.badge.reset();
  v.guide.clear();
  v.stack_buttons = false;
  v.tray.tint = "idle";
  v.tray.title = "Choose your recording program";
  v.tray.sub = "Open the window to set up";
}

void setup_ready_card(ViewModel& v, bool has_folder) {
  setup_screen(v, "Ready when you are",
               "Open your music program, record and save. Larkspire finds Ardour and Reaper sessions by itself. Using "
               "something else? Upload from your band's page.");
  // Must follow `setup_screen`, which sets the tone to "accent"; the tray texts below replace its
  // defaults for the same reason.
  v.tone = "good";
  v.checked.clear();
  v.buttons = {make_button("open_practices", "Open your band's page", true)};
  if (has_folder) v.buttons.push_back(make_button("setup_close", "Close", false));
  v.other = {make_button("add_folder", "Choose a folder…", false),
             make_button_with_arg("setup_select", "Pick my program from a list", false, "other")};
  v.tray.title = "Ready when you are";
  v.tray.sub = "Open your music program and save";
}

// An explicit choice in the window wins. Under `Auto` the order is the recipe recorded as chosen,
// then a lone detected program whose recipe is automatic, then the list. `folder` changes the
// wording and decides whether a card can be closed, not which card is picked.
void build_setup_panel(ViewModel& v, const Setup& setup, const ViewInputs& in, const std::optional<std::string>& folder) {
  v.checked.clear();
  const bool has_folder = folder.has_value();
  using Kind = SetupChoice::Kind;
  switch (in.setup.kind) {
    case Kind::Pick: detected_list(v, setup, has_folder); return;
    case Kind::Other: program_list(v, setup, in.os); return;
    case Kind::Browser: browser_card(v, has_folder); return;
    case Kind::Recipe:
      // An id that no longer matches any recipe leads to the detected list instead of an empty
      // panel.
      if (const SetupRecipe* r = find_recipe(setup, in.setup.recipe)) {
        recipe_card(v, *r, folder);
      } else {
        detected_list(v, setup, has_folder);
      }
      return;
    case Kind::Auto: break;
  }
  // A chosen id without a recipe isn't an error: control falls through to the detection rules
  // below.
  if (setup.chosen) {
    if (const SetupRecipe* r = find_recipe(setup, *setup.chosen)) {
      recipe_card(v, *r, folder);
      return;
    }
  }
  // Only a single find is conclusive. With two detected programs the user has to say which one
  // records, even if both are automatic.
  if (setup.detected.size() == 1) {
    const SetupRecipe* r = find_recipe(setup, setup.detected.front().id);
    if (r && recipe_is_automatic(*r)) {
      recipe_card(v, *r, folder);
      return;
    }
  }
  detected_list(v, setup, has_folder);
}

// With `with_recipes` true the snapshot must hold a setup record, since it is dereferenced
// unchecked. Both paths pass no folder, so the cards are built as if nothing were watched yet.
void setup_panel(ViewModel& v, const Prepared& p, bool with_recipes) {
  if (with_recipes) {
    build_setup_panel(v, *p.snap.setup, p.in, std::nullopt);
  } else {
    setup_ready_card(v, false);
  }
}

}  // namespace lk::gui::screens
