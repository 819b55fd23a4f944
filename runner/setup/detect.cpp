/*
 * Gathers the names that tell which programs are present and matches them to recipes. Data flows
 * one way: gather_system_scan turns the environment and one child process into a plain SystemScan,
 * a LinuxProbe is built from it, and match_recipes joins the probe's evidence to the recipes by
 * id. The helpers share no state between these steps, so a caller may edit the scan before it is
 * matched.
 */
#include "runner/setup/detect.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/platform/folders.hpp"
#include "common/proc/proc.hpp"
#include "common/text/unicode.hpp"
#include "common/text/utf8.hpp"
#include "runner/setup/linux_probe.hpp"
#include "runner/state/dirs.hpp"

namespace lk::setup {
namespace {

namespace fs = std::filesystem;

// The loop goes one step past the end, so the last entry is closed by the same branch as a ":". In
// "/a::/b" the empty middle piece has i == start and is dropped, leaving "/a" and "/b".
std::vector<fs::path> split_path_list(std::string_view value) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == ':') {
      if (i > start) out.emplace_back(std::string(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

void remove_duplicates(std::vector<fs::path>& paths) {
  std::vector<fs::path> unique;
  for (auto& p : paths) {
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(std::move(p));
  }
  paths = std::move(unique);
}

// An unset variable and an empty one look the same to callers. The view points into the
// environment, so it has to be used before the variable changes.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// A run that succeeds and prints nothing gives an empty list; none is kept for a run that failed
// or timed out.
std::optional<std::vector<std::string>> list_flatpak_apps(std::chrono::milliseconds limit) {
  proc::Command c{.program = "flatpak", .args = {"list", "--app", "--columns=application"}};
  c.out = proc::Stdio::pipe;
  auto r = proc::run(c, limit);
  if (!r || r->timed_out || !r->status.success()) return std::nullopt;
  std::string out = text::lossy_utf8(r->out);
  std::vector<std::string> apps;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line = text::trim_white_space(std::string_view(out).substr(start, end - start));
    if (!line.empty()) apps.emplace_back(line);
    start = end + 1;
  }
  return apps;
}

// The remaining tiers share one rank on purpose: the stable sort in match_recipes then leaves them
// in document order.
int tier_rank(RecipeTier t) {
  switch (t) {
    case RecipeTier::Tested: return 0;
    case RecipeTier::ExportsDawprojectUntested: return 1;
    default: return 2;
  }
}

}  // namespace

SystemScan gather_system_scan(std::chrono::milliseconds flatpak_limit) {
  SystemScan scan;
  scan.home = platform::home_dir().value_or(fs::path());
  scan.program_dirs = split_path_list(env("PATH"));

  // Like every XDG variable here, a folder counts only when it is an absolute path.
  std::optional<fs::path> data_home = platform::data_home();
  std::vector<fs::path> data_dirs = split_path_list(env("XDG_DATA_DIRS"));
  // Filtering comes before the empty test, so a value made up only of relative folders falls back
  // to the defaults like an unset one.
  std::erase_if(data_dirs, [](const fs::path& p) { return !p.is_absolute(); });
  if (data_dirs.empty()) data_dirs = {"/usr/local/share", "/usr/share"};

  if (data_home) scan.application_dirs.push_back(*data_home / "applications");
  for (const auto& d : data_dirs) scan.application_dirs.push_back(d / "applications");
  scan.application_dirs.emplace_back("/run/current-system/sw/share/applications");
  scan.application_dirs.emplace_back("/var/lib/flatpak/exports/share/applications");
  if (data_home) scan.application_dirs.push_back(*data_home / "flatpak/exports/share/applications");
  scan.application_dirs.emplace_back("/var/lib/snapd/desktop/applications");

  remove_duplicates(scan.program_dirs);
  // Duplicates go after "applications" is joined, so "/usr/share" and "/usr/share/" count as one
  // folder.
  remove_duplicates(scan.application_dirs);
  scan.flatpak_apps = list_flatpak_apps(flatpak_limit);
  return scan;
}

bool name_matches(std::string_view pattern, std::string_view name) {
  std::string p = text::unicode_lower(text::trim_white_space(pattern));
  // Every string starts with an empty one, so without this a blank pattern would match all names.
  if (p.empty()) return false;
  std::string n = text::unicode_lower(text::trim_white_space(name));
  if (!std::string_view(n).starts_with(p)) return false;
  if (n.size() == p.size()) return true;
  std::size_t i = p.size();
  // Decodes the whole character after the prefix, not one byte, so the "ö" of "Ardourö" is seen as
  // a letter.
  return !text::is_letter_or_number(text::next_scalar(n, i));
}

std::optional<fs::path> expand_recipe_folder(const fs::path& home, std::string_view folder) {
  if (!is_recipe_folder(folder)) return std::nullopt;
  std::string_view rest = folder.substr(2);
  if (auto p = state::documents_relative_path(rest, home)) return *p;
  // The rest must be relative here: joining an absolute path replaces the left side, so "/h" /
  // "/etc" would be "/etc".
  return home / std::string(rest);
}

std::vector<std::string> existing_project_folders(const Recipe& recipe, const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& folder : recipe.project_folders) {
    auto p = expand_recipe_folder(home, folder);
    std::error_code ec;
    // With the error code, a folder that cannot be examined counts as missing and nothing is
    // thrown.
    if (p && fs::is_directory(*p, ec)) out.push_back(text::path_lossy(*p));
  }
  return out;
}

DetectionResult match_recipes(const RecipeSet& recipes, const ProgramProbe& probe, const fs::path& home) {
  ProbeMatch m = probe.match_evidence(recipes);
  std::vector<std::pair<int, SetupFound>> found;
  for (const auto& r : recipes.recipes) {
    SetupFound f{.id = r.id, .name = r.name};
    for (const auto& e : m.evidence) {
      if (e.recipe_id == r.id) f.evidence.push_back(e.text);
    }
    if (f.evidence.empty()) continue;
    f.project_folders = existing_project_folders(r, home);
    found.emplace_back(tier_rank(r.tier), std::move(f));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  DetectionResult result;
  for (auto& [rank, f] : found) result.detected.push_back(std::move(f));
  result.checked = std::move(m.checked);
  return result;
}

DetectionResult detect_installed_programs(const RecipeSet& recipes, const SystemScan& scan, const fs::path& home) {
  LinuxProbe probe = detect_programs_linux(scan);
  return match_recipes(recipes, probe, home);
}

}  // namespace lk::setup
