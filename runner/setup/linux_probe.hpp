// The Linux probe: the names of programs on PATH, app-menu entries and Flatpak apps, matched
// against the recipes' `linux` hints.
//
// What is gathered (from a `SystemScan`), each list sorted and unique:
// - `commands`: file names in `program_dirs` that are regular files (links followed) with an
//   execute bit;
// - `menu_entries`: desktop-entry ids in `application_dirs` (the file name less ".desktop",
//   sub-folders joined with "-"; the first folder holding an id wins, as in app menus) with the
//   unlocalised `Name=` of their "[Desktop Entry]" group, read from at most the first 64 KiB;
// - `flatpak_apps`: the scan's list, in its order.
//
// Matching:
// - `executables`, `desktop_ids` and `flatpak` hints match a whole name ignoring ASCII case; a
//   trailing "#" stands for zero or more ASCII digits ("ardour#": "ardour", "ardour8", not
//   "ardour7-lua"), a trailing "*" for any ending ("org.ardour.*");
// - `desktop_names` go through `name_matches` against an entry's Name.
// Evidence per recipe, one per matching item, in this order: "command {}" (the file name),
// "app menu entry {}" (its Name, else its id), "Flatpak app {}" (the id).
//
// Pure apart from the reads named; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runner/setup/detect.hpp"

namespace lk::setup {

inline constexpr std::size_t kDesktopEntryReadLimit = 64 * 1024;

struct MenuEntry {
  std::string id;
  std::string name;  // empty when the entry has none
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

class LinuxProbe final : public ProgramProbe {
 public:
  std::vector<std::string> commands;
  std::vector<MenuEntry> menu_entries;  // sorted by id
  std::vector<std::string> flatpak_apps;
  ProbeMatch match_evidence(const RecipeSet& recipes) const override;
};

LinuxProbe detect_programs_linux(const SystemScan& scan);

// A hint against one name, by the rule above.
bool hint_matches(std::string_view hint, std::string_view name);

}  // namespace lk::setup
