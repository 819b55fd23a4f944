// The music-program setup report of the snapshot (`Setup`): the programs found on this
// computer, the chosen one, and how to get a recording out of each program the recipe
// document knows. The setup subsystem builds it whole; the hub stores and writes it.
//
// Plain values, comparable field by field; `serialize_setup` is pure and may run on any
// thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lk::status {

enum class RecipeTier : std::uint8_t { Tested, ExportsDawprojectUntested, Stems, Mixer };
std::string_view tier_word(RecipeTier t);  // "tested", "exports_dawproject_untested", ...

// Where the recipe document in use came from.
enum class RecipesOrigin : std::uint8_t { Server, Cache, Bundled };
std::string_view origin_word(RecipesOrigin o);  // "server", "cache", "bundled"

struct SetupStep {
  std::string text;
  std::optional<std::string> source;  // https address the step was taken from
  bool generic = false;               // written only when true
  friend bool operator==(const SetupStep&, const SetupStep&) = default;
};

// One detected program.
struct SetupFound {
  std::string id;
  std::string name;
  std::vector<std::string> evidence;
  std::vector<std::string> project_folders;
  friend bool operator==(const SetupFound&, const SetupFound&) = default;
};

// One recipe as the user sees it.
struct SetupRecipe {
  std::string id;
  std::string name;
  RecipeTier tier = RecipeTier::Mixer;
  std::vector<SetupStep> steps;
  std::vector<SetupStep> native_steps;  // left out when empty
  bool native_tested = false;
  std::optional<std::string> watch_folder;
  bool watch_folder_exists = false;
  std::vector<std::string> project_folders;
  std::optional<std::string> docs_url;
  bool detected = false;
  std::vector<std::string> platforms;  // left out when empty
  friend bool operator==(const SetupRecipe&, const SetupRecipe&) = default;
};

struct Setup {
  std::vector<SetupFound> detected;
  std::vector<std::string> checked;
  std::optional<std::string> chosen;  // recipe id; written as null when none
  std::string recipes_version;
  RecipesOrigin recipes_origin = RecipesOrigin::Bundled;
  std::vector<SetupRecipe> recipes;
  friend bool operator==(const Setup&, const Setup&) = default;
};

nlohmann::json serialize_setup(const Setup& s);

}  // namespace lk::status
