// Runner versions, the comparisons the hub and the self-updater share, and where the runner
// is installed.
//
// `parse_version` trims Unicode White_Space from both ends, cuts the text at its first "-" or
// "+" (a pre-release or build suffix), and then needs exactly three dot-separated decimal
// numbers, each 1+ ASCII digits fitting 32 bits (leading zeros allowed): " 0.3.12-beta\n"
// reads as 0.3.12, "v1.2.3", "1.2", "1.2.3." and "1.2.3 -rc" do not read. Versions compare by
// major, then minor, then patch. Every comparison with a text that does not read is false, so
// an unreadable version from the server never announces an update nor declares the runner
// too old. Nothing here allocates.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runner/status/meta.hpp"

namespace lk::status {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

std::optional<Version> parse_version(std::string_view text);

// True only when both texts read and `a` is lower than `b`.
bool version_older_than(std::string_view a, std::string_view b);
// The server sets a minimum (non-empty `min_runner_version`) and `version` is older than it.
bool below_minimum_version(const api::Meta& meta, std::string_view version);
// The server names a newest runner and `version` is older than it.
bool older_than_latest(const api::Meta& meta, std::string_view version);
// One of the White_Space-separated words of `text` equals `word` byte for byte.
bool list_contains_word(std::string_view text, std::string_view word);

// The window-program check: nothing to do, a newer window program can be installed, or the
// newer one needs system parts the installed one lacks.
enum class WindowProgramAction : std::uint8_t { Nothing = 0, SwapIn = 1, NeedsSystemParts = 2 };

// The package database that owns the runner's file: shown as "apt" and "dnf".
enum class PackageManager : std::uint8_t { Dpkg, Rpm };

// Where the runner is installed, as the self-updater's install-location check judged it.
struct InstallLocation {
  // Not package-managed, and the folder is writable: the runner replaces its own file.
  struct Replaceable {
    friend bool operator==(const Replaceable&, const Replaceable&) = default;
  };
  // Under /usr/bin/ and owned by one of the product's own packages.
  struct OwnPackage {
    PackageManager manager = PackageManager::Dpkg;
    friend bool operator==(const OwnPackage&, const OwnPackage&) = default;
  };
  // Managed from outside: the location's kind word ("nix", "package", "other", "snap",
  // "flatpak"), or "folder" when the folder cannot be written.
  struct Managed {
    std::string word;
    friend bool operator==(const Managed&, const Managed&) = default;
  };
  std::variant<Replaceable, OwnPackage, Managed> kind;
  friend bool operator==(const InstallLocation&, const InstallLocation&) = default;
};

}  // namespace lk::status
