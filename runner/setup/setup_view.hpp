// The setup report (`Setup`) built from the recipe document and the detection result, and the
// console texts made from it: the opening text of the `setup` command and one recipe card.
//
// Folders are shown home-relative ("~/Practice") when they lie inside the home folder, by
// path components, so "/home/ann2" is not inside "/home/ann". Building a record looks at the
// file system (does a watch or project folder exist); the printing functions are pure.
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runner/setup/detect.hpp"
#include "runner/setup/recipes.hpp"
#include "runner/status/setup_record.hpp"

namespace lk::setup {

using status::RecipesOrigin;
using status::Setup;
using status::SetupRecipe;

// One recipe as the report shows it; `detected` says whether the program was found here.
SetupRecipe build_recipe_view(const Recipe& recipe, const std::filesystem::path& home, bool detected);

// `chosen` is `daw` only when a recipe of `recipes` has exactly that id.
Setup build_setup_info(const RecipeSet& recipes, RecipesOrigin origin, const DetectionResult& detection,
                       const std::optional<std::string>& daw, const std::filesystem::path& home);

// "~/rest" ("~/" for home itself) when `path` lies inside a non-empty `home`; else `path`.
std::string home_relative_text(const std::filesystem::path& home, std::string_view path);

// What was found, the privacy note, what was looked at, and the card of each program found.
std::string print_found_programs(const Setup& setup, const std::filesystem::path& home);

// The program's name and label, its numbered steps, its folder to watch and project folders.
std::string print_recipe_card(const SetupRecipe& recipe, const std::filesystem::path& home);

// The recipe with the id of the detected program `found`, or nullptr.
const SetupRecipe* find_recipe_for_found(const Setup& setup, const status::SetupFound& found);

}  // namespace lk::setup
