// Music-program detection: which programs of the recipe document are installed here, and how
// that is known.
//
// Only names are looked at (program files on PATH, app-menu entries, Flatpak ids, the
// registry's Uninstall names and Start-menu shortcuts on Windows); no project or audio file is
// opened and nothing is sent anywhere. The list of what was looked at (`checked`) travels with
// the result. A probe gathers the names once and matches every recipe against them
// (`ProgramProbe`); `match_recipes` turns its evidence into the result. Every unreadable source
// is skipped: detection never fails.
//
// `gather_system_scan` and `detect_installed_programs` block (file-system reads, one child
// process bounded by `flatpak_limit`): run them on the blocking pool. Everything else is pure
// apart from `expand_recipe_folder`'s Documents lookup; all of it is thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/setup/recipes.hpp"
#include "runner/status/setup_record.hpp"

namespace lk::setup {

using status::SetupFound;

struct SystemScan {
  std::filesystem::path home;                          // empty when unknown
  std::vector<std::filesystem::path> program_dirs;     // PATH, in order, duplicates removed
  std::vector<std::filesystem::path> application_dirs; // where app-menu entries lie, in order
  std::optional<std::vector<std::string>> flatpak_apps;  // none: flatpak missing, failed or too slow
  friend bool operator==(const SystemScan&, const SystemScan&) = default;
};

// PATH split at ":" (empty entries, which would mean the working folder, are left out);
// application folders: $XDG_DATA_HOME (else ~/.local/share), each $XDG_DATA_DIRS entry (else
// /usr/local/share and /usr/share), each joined with "applications", then the NixOS system
// profile's, the system and the user Flatpak exports and snapd's; duplicates removed, the
// first kept. `flatpak list --app --columns=application` is killed after `flatpak_limit`.
SystemScan gather_system_scan(std::chrono::milliseconds flatpak_limit = std::chrono::seconds(3));

struct Evidence {
  std::string recipe_id;
  std::string text;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct ProbeMatch {
  std::vector<Evidence> evidence;  // in the probe's order
  std::vector<std::string> checked;
};

// The names one platform reports, matched against the recipes' hints of that platform.
class ProgramProbe {
 public:
  virtual ~ProgramProbe() = default;
  virtual ProbeMatch match_evidence(const RecipeSet& recipes) const = 0;
};

struct DetectionResult {
  std::vector<SetupFound> detected;
  std::vector<std::string> checked;
  friend bool operator==(const DetectionResult&, const DetectionResult&) = default;
};

// The probe's evidence gathered per recipe: a recipe with evidence is detected, with its
// project folders that exist (expanded, links followed); `tested` recipes first, then
// `exports_dawproject_untested`, then the rest, each group in document order.
DetectionResult match_recipes(const RecipeSet& recipes, const ProgramProbe& probe, const std::filesystem::path& home);

// This computer's probe (the Linux one here) over the scan, matched by `match_recipes`.
DetectionResult detect_installed_programs(const RecipeSet& recipes, const SystemScan& scan,
                                          const std::filesystem::path& home);

// The name test of display names: both trimmed of White_Space and fully lower-cased; a blank
// pattern matches nothing; the name must start with the pattern and either end there or go on
// with a character that is neither a letter nor a number ("Ardour" matches "Ardour 8", not
// "Ardour8" or "Ardourö"). "#" and "*" are ordinary characters here.
bool name_matches(std::string_view pattern, std::string_view name);

// "~/rest" resolved against home (through Documents for Practice and Bitwig Studio). Only a
// folder that passes the recipe folder rule is joined, checked here once more because the
// result may be created and watched: none for any other text (an absolute path, "~//etc",
// a ".." component), so the result always lies inside home or the Documents folder.
std::optional<std::filesystem::path> expand_recipe_folder(const std::filesystem::path& home, std::string_view folder);

// The recipe's project folders, expanded, that exist as folders (links followed), as text.
std::vector<std::string> existing_project_folders(const Recipe& recipe, const std::filesystem::path& home);

}  // namespace lk::setup
