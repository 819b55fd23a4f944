// The recipe document (`daw-recipes.json`): how to get recordings out of each music program,
// how to find it on a computer, and which folders it uses.
//
// `parse_recipe_set` reads a document (the bundled copy, the cached one or one the server
// sent) and validates it; nothing is logged and no partial set is returned. Reading rules: at
// most `MAX_RECIPE_FILE_BYTES` bytes (a longer document is refused unread); UTF-8 JSON, one
// value; keys not listed are ignored; a key given twice in one object, a missing required key,
// a wrong type and an unknown tier word are reading errors that name the key or word, all
// under "recipe file is not valid". `detect`, its three records and their hint lists may be
// missing (empty) but never null; `watch_folder`, `docs_url`, `native` and a step's `source`
// may be null (none).
//
// Folders of a recipe are home-relative, "~/Name": at least 3 bytes, starting "~/", without a
// NUL byte, and after the "~/" a relative path whose every component is non-empty and not
// "..", where both "/" and "\" separate components (the folder is later resolved by a rule
// that splits at both, so "~/a\..\..\x" must not pass). An empty component is refused because
// "~//etc" would otherwise name "/etc": joining an absolute path onto home discards home. A
// document can so name only folders inside the home folder.
//
// Version order: "2026-10-17.5" is a date part and a serial number; see `split_recipe_version`.
//
// Plain values and pure functions; thread-safe. `bundled_recipe_set` parses once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.hpp"
#include "runner/status/setup_record.hpp"

namespace lk::setup {

using status::RecipeTier;

inline constexpr std::size_t MAX_RECIPE_FILE_BYTES = 49152;

struct LinuxHints {
  std::vector<std::string> executables;
  std::vector<std::string> desktop_ids;
  std::vector<std::string> desktop_names;
  std::vector<std::string> flatpak;
  friend bool operator==(const LinuxHints&, const LinuxHints&) = default;
};

struct WindowsHints {
  std::vector<std::string> uninstall_names;
  std::vector<std::string> shortcut_names;
  friend bool operator==(const WindowsHints&, const WindowsHints&) = default;
};

struct MacHints {
  std::vector<std::string> bundle_ids;
  std::vector<std::string> app_names;
  friend bool operator==(const MacHints&, const MacHints&) = default;
};

// The JSON keys "linux", "windows" and "macos". A record the recipe leaves out is none (no
// hints); the bundled document writes only those it has.
struct Detect {
  std::optional<LinuxHints> linux_hints;
  std::optional<WindowsHints> windows_hints;
  std::optional<MacHints> mac_hints;
  friend bool operator==(const Detect&, const Detect&) = default;
};

// One numbered instruction: the same record the setup report shows.
using Step = status::SetupStep;

struct Native {
  std::vector<Step> steps;
  bool tested = false;
  friend bool operator==(const Native&, const Native&) = default;
};

struct Recipe {
  std::string id;
  std::string name;
  RecipeTier tier = RecipeTier::Stems;
  Detect detect;
  std::vector<Step> steps;
  std::optional<std::string> watch_folder;
  std::vector<std::string> project_folders;
  std::optional<std::string> docs_url;
  std::optional<Native> native;
  friend bool operator==(const Recipe&, const Recipe&) = default;
};

struct RecipeSet {
  std::uint32_t schema = 1;
  std::string version;
  std::vector<Recipe> recipes;
  friend bool operator==(const RecipeSet&, const RecipeSet&) = default;
};

Result<RecipeSet> parse_recipe_set(std::string_view bytes);
// The first failing rule, in the document's order, as its message.
Result<> validate_recipe_set(const RecipeSet& set);

// The document built into the program. It always passes (a build that broke it would fail
// with the program fault "bundled daw-recipes.json is valid").
const RecipeSet& bundled_recipe_set();
// Its exact bytes.
std::string_view bundled_recipe_bytes();

// True for an absolute URL with the https scheme and a host.
bool is_https_url(std::string_view text);

// True when `folder` follows the folder rule above.
bool is_recipe_folder(std::string_view folder);

// The date part (trimmed text before the first ".") and the serial number (trimmed text after
// it, an optional "+" and decimal digits; empty, unreadable or too large counts as 0; no "."
// gives 0).
std::pair<std::string, std::uint64_t> split_recipe_version(std::string_view version);
// True when `a` is newer: a greater date part in byte order, or the same date and a greater
// number.
bool recipes_version_newer(std::string_view a, std::string_view b);

}  // namespace lk::setup
