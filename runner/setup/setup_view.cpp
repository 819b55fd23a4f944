/*
 * Turns a recipe set and a detection result into one `Setup` record, then makes console text from
 * that record. `build_setup_info` makes a view per recipe through `build_recipe_view`, which is
 * where the disk is looked at; `print_found_programs` later pairs detected programs with their
 * views by id and hands them to `print_recipe_card`. Folder existence is stored at build time, so
 * a text shows the disk as it was then, and a record must be built again to see a change. Paths
 * stay whole in the record and are shortened to "~/" while printing.
 */
#include "runner/setup/setup_view.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/text/utf8.hpp"

namespace lk::setup {

namespace fs = std::filesystem;

namespace {

bool any_hint(const std::vector<std::string>& a) { return !a.empty(); }

std::string_view card_label(const SetupRecipe& r) {
  // Native steps outrank the tier: a Stems recipe with tested native steps reads "Sent by itself
  // (tried with real sessions)", not the Stems text. `print_recipe_card` makes the same choice for
  // the steps, so the two must change together.
  if (!r.native_steps.empty())
    return r.native_tested ? "Sent by itself (tried with real sessions)" : "Sent by itself (not tried with this program yet)";
  switch (r.tier) {
    case RecipeTier::Tested:
      return "Tested";
    case RecipeTier::ExportsDawprojectUntested:
      return "Should work";
    case RecipeTier::Stems:
      return r.watch_folder ? "Track folders upload by themselves" : "Upload stems in the browser";
    case RecipeTier::Mixer:
      return "Recorder folders (coming soon)";
  }
  return "";
}

// The path's components, without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    // Dropping "." too lets "/home/ann/./Practice" match a home of "/home/ann".
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

SetupRecipe build_recipe_view(const Recipe& recipe, const fs::path& home, bool detected) {
  SetupRecipe v{.id = recipe.id, .name = recipe.name, .tier = recipe.tier, .steps = recipe.steps};
  if (recipe.native) {
    v.native_steps = recipe.native->steps;
    v.native_tested = recipe.native->tested;
  }
  // A watch folder that would not lie inside home is left out: the window creates the folder
  // it is offered.
  if (auto folder = recipe.watch_folder ? expand_recipe_folder(home, *recipe.watch_folder) : std::nullopt) {
    v.watch_folder = text::path_lossy(*folder);
    // With an error code the lookup does not throw: a folder that cannot be examined counts as not
    // there.
    std::error_code ec;
    v.watch_folder_exists = fs::is_directory(*folder, ec);
  }
  v.project_folders = existing_project_folders(recipe, home);
  v.docs_url = recipe.docs_url;
  v.detected = detected;
  const auto& d = recipe.detect;
  // A hint block whose lists are all empty names no platform, so the presence of the block alone
  // is not enough.
  if (d.linux_hints && (any_hint(d.linux_hints->executables) || any_hint(d.linux_hints->desktop_ids) ||
                        any_hint(d.linux_hints->desktop_names) || any_hint(d.linux_hints->flatpak)))
    v.platforms.emplace_back("linux");
  if (d.windows_hints && (any_hint(d.windows_hints->uninstall_names) || any_hint(d.windows_hints->shortcut_names)))
    v.platforms.emplace_back("windows");
  return v;
}

Setup build_setup_info(const RecipeSet& recipes, RecipesOrigin origin, const DetectionResult& detection,
                       const std::optional<std::string>& daw, const fs::path& home) {
  Setup s{.detected = detection.detected, .checked = detection.checked};
  if (daw && std::ranges::any_of(recipes.recipes, [&](const Recipe& r) { return r.id == *daw; })) s.chosen = *daw;
  s.recipes_version = recipes.version;
  s.recipes_origin = origin;
  // Views keep the order of the recipe set, and programs not found here stay in the record with
  // `detected` false.
  for (const auto& r : recipes.recipes) {
    const bool found = std::ranges::any_of(detection.detected, [&](const auto& f) { return f.id == r.id; });
    s.recipes.push_back(build_recipe_view(r, home, found));
  }
  return s;
}

std::string home_relative_text(const fs::path& home, std::string_view path) {
  if (home.empty()) return std::string(path);
  const auto h = components(home);
  const auto p = components(fs::path(std::string(path)));
  // The size test must come first, because `std::equal` reads as many components of `p` as `h`
  // has. With home "/home/ann" (three components: "/", "home", "ann"), "/home/ann2/Practice"
  // differs at the third and comes back unchanged, while "/home/ann/Documents/Bitwig Studio" has
  // two left over and gives "~/Documents/Bitwig Studio".
  if (p.size() < h.size() || !std::equal(h.begin(), h.end(), p.begin())) return std::string(path);
  std::string rest;
  for (auto it = p.begin() + static_cast<std::ptrdiff_t>(h.size()); it != p.end(); ++it) {
    if (!rest.empty()) rest += '/';
    rest += text::path_lossy(*it);
  }
  return "~/" + rest;
}

std::string print_found_programs(const Setup& setup, const fs::path& home) {
  std::string out;
  if (!setup.detected.empty()) {
    std::vector<std::string_view> names;
    for (const auto& f : setup.detected) names.push_back(f.name);
    out += fmt::format("We found: {}.\n", fmt::join(names, ", "));
  } else {
    out += "We didn't find a recording program we know. Choose \"another\" below or upload in the browser.\n";
  }
  out += "This list stays on this computer.\n\n";
  out += "What we checked:\n";
  for (const auto& line : setup.checked) out += fmt::format("  - {}\n", line);
  out += "\n";
  for (const auto& f : setup.detected) {
    // Cards follow the order of the detection, not of the recipe set. A detected program without a
    // recipe is still named above but gets no card.
    if (const SetupRecipe* r = find_recipe_for_found(setup, f)) {
      out += print_recipe_card(*r, home);
      out += "\n";
    }
  }
  return out;
}

std::string print_recipe_card(const SetupRecipe& r, const fs::path& home) {
  std::string out = fmt::format("{}  [{}]\n", r.name, card_label(r));
  const auto& steps = r.native_steps.empty() ? r.steps : r.native_steps;
  for (std::size_t i = 0; i < steps.size(); ++i) out += fmt::format("  {}. {}\n", i + 1, steps[i].text);
  if (!r.watch_folder) {
    out += "  No folder to watch: this one goes through the browser.\n";
  } else {
    out += fmt::format("  Folder to watch: {}{}\n", home_relative_text(home, *r.watch_folder),
                       r.watch_folder_exists ? "" : " (will be created)");
  }
  for (const auto& f : r.project_folders)
    out += fmt::format("  Found its project folder: {} (only a suggestion)\n", home_relative_text(home, f));
  if (r.docs_url) out += fmt::format("  More: {}\n", *r.docs_url);
  return out;
}

const SetupRecipe* find_recipe_for_found(const Setup& setup, const status::SetupFound& found) {
  auto it = std::ranges::find_if(setup.recipes, [&](const SetupRecipe& r) { return r.id == found.id; });
  // The pointer leads into `setup.recipes`, so it holds only while `setup` lives and that vector
  // is not changed.
  return it == setup.recipes.end() ? nullptr : &*it;
}

}  // namespace lk::setup
