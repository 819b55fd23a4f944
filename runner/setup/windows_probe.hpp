// The Windows probe: program names registered under the registry's Uninstall keys and the
// stems of the Start menu's shortcut files, matched with `name_matches`.
//
// The registry is reached through `UninstallSource`, which lists the Uninstall key's subkeys
// of one root and view (64-bit and 32-bit views of the machine's and the user's key, read in
// that order). On Linux the system source yields nothing; tests feed fixtures. The Start-menu
// roots are "$ProgramData" and "$APPDATA" joined with "Microsoft/Windows/Start Menu/Programs",
// walked three folders deep.
//
// Evidence per recipe: "installed program {}" for each name an `uninstall_names` pattern
// matches, then "Start menu shortcut {}" for each stem a `shortcut_names` pattern matches.
//
// Pure apart from the reads named; thread-safe when the source is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runner/setup/detect.hpp"

namespace lk::setup {

enum class RegistryRoot { LocalMachine, CurrentUser };
enum class RegistryView { Bits64, Bits32 };

// The kinds of registry value; only the three string kinds are read as text.
enum class RegistryValueKind { String, ExpandString, MultiString, Dword, Binary, Other };

struct RegistryValue {
  RegistryValueKind kind = RegistryValueKind::String;
  std::u16string data;  // the value's UTF-16 units as stored (terminating NULs included or not)
};

struct UninstallSubkey {
  std::optional<std::u16string> name;          // none: this index could not be enumerated
  std::optional<RegistryValue> display_name;   // none: missing, or the subkey does not open
};

class UninstallSource {
 public:
  virtual ~UninstallSource() = default;
  // The subkeys of "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall" in one root and view,
  // by enumeration index; none when that key does not open.
  virtual std::optional<std::vector<UninstallSubkey>> subkeys(RegistryRoot root, RegistryView view) const = 0;
};

// This system's registry: Linux has none, so it yields nothing.
class SystemUninstallSource final : public UninstallSource {
 public:
  std::optional<std::vector<UninstallSubkey>> subkeys(RegistryRoot, RegistryView) const override {
    return std::nullopt;
  }
};

class WindowsProbe final : public ProgramProbe {
 public:
  std::vector<std::string> installed_names;  // non-blank display names as stored, sorted, unique
  std::vector<std::string> shortcut_stems;   // sorted, unique
  ProbeMatch match_evidence(const RecipeSet& recipes) const override;
};

WindowsProbe detect_programs_windows(const UninstallSource& source);

// Appends the stems of the ".lnk" files (any letter case) in `folder` and, while `depth` is
// above 0, in its sub-folders (links followed) with the depth lowered by one.
void walk_start_menu(const std::filesystem::path& folder, unsigned depth, std::vector<std::string>& out);

ProbeMatch match_windows_evidence(const WindowsProbe& probe, const RecipeSet& recipes);

}  // namespace lk::setup
