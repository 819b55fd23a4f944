// Which recipe document the runner uses: the copy built in, the cached copy
// "daw-recipes.json" in the data folder, or the server's copy, refreshed at most once a day.
//
// `load_recipes` never fails: a cache younger than a day is used without asking the server;
// otherwise the server's copy is fetched (when a server address passes the address rules),
// cached with `write_atomically` and used; a failed fetch falls back to the cache of any age,
// else the built-in copy. Last, a built-in copy with a newer version wins over whatever was
// chosen (equal versions keep the choice). Diagnostics are debug lines under
// "larkspire::recipes"; a failed fetch never changes the cache.
//
// `fetch_recipes` builds a client of its own for one GET: user agent "larkspire-runner/<version>",
// no token, the whole request (connect included) bounded by `fetch_limit`, a body of at most
// `MAX_RECIPE_FILE_BYTES` (the transfer stops at the first byte past it).
//
// Everything here blocks (files, network): async callers run it on the blocking pool.
// Thread-safe; the cache is replaced by rename, so a reader sees the old or the new text.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "runner/setup/recipes.hpp"
#include "runner/status/setup_record.hpp"

namespace spdlog {
class logger;
}

namespace lk::setup {

using status::RecipesOrigin;

inline constexpr std::chrono::seconds RECIPE_CACHE_MAX_AGE{86400};
inline constexpr std::string_view kRecipesServerPath = "/static/recipes/daw-recipes.json";
inline constexpr std::string_view kRecipeCacheName = "daw-recipes.json";
inline constexpr const char* kRecipesTarget = "larkspire::recipes";

// The logger of this module: the process's named logger for kRecipesTarget.
spdlog::logger& recipes_log();

// Where the time and the network come from; the defaults are the real ones.
struct RecipeSource {
  std::function<std::chrono::system_clock::time_point()> wall_clock;  // empty: the system time
  std::chrono::milliseconds fetch_limit{5000};
  std::string test_ca_file;  // tests only: trust this PEM bundle
};

// The server's copy of the document under the server address (trimmed, https or local http;
// its path replaced, its query removed); none when the address is refused.
std::optional<std::string> recipes_url(std::string_view server);

struct CachedRecipes {
  RecipeSet set;
  std::chrono::system_clock::time_point written;
};
// None, silently, when the file is missing or unreadable or fails `parse_recipe_set`.
std::optional<CachedRecipes> read_recipe_cache(const std::filesystem::path& path);

struct FetchedRecipes {
  std::string text;
  RecipeSet set;
};
// Errors: the client's own text, "HTTP {}", "recipe file is larger than 49152 bytes",
// "recipe file is not UTF-8" (with where), or the document's reading error.
Result<FetchedRecipes> fetch_recipes(std::string_view url, const RecipeSource& source = {});

struct ChosenRecipes {
  RecipeSet set;
  RecipesOrigin origin = RecipesOrigin::Bundled;
};
ChosenRecipes load_recipes(const std::filesystem::path& data_dir, std::string_view server,
                           const RecipeSource& source = {});

}  // namespace lk::setup
