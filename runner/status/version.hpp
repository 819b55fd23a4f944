// Runner versions and the self-update verdicts that the status hub computes its update record
// from.
//
// `parse_version` reads "MAJOR.MINOR.PATCH" (each an unsigned 32-bit decimal number, digits
// only), after cutting the text at its first "-" or "+", so "0.3.12-beta" reads as 0.3.12.
// Versions compare by major, then minor, then patch.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lk::status {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// Nothing for a text that is not three dot-separated numbers (after the cut).
std::optional<Version> parse_version(std::string_view text);

// The window-program check: nothing to do, a newer window program can be installed, or the
// newer one needs system parts the installed one lacks.
enum class WindowCheck : std::uint8_t { Nothing = 0, SwapIn = 1, NeedsParts = 2 };

enum class PackageManager : std::uint8_t { Apt, Dnf };

// Where the runner is installed, as the self-updater judged it at start.
struct InstallKind {
  struct SelfUpdating {};
  struct Package {
    PackageManager manager = PackageManager::Apt;
  };
  struct Managed {
    std::string text;  // for the self-updater's own messages; the hub does not read it
    std::string word;  // "nix", "package", "other", "snap" or "flatpak"
  };
  std::variant<SelfUpdating, Package, Managed> kind;
};

}  // namespace lk::status
