/*
 * Picks the recipe document from the cache file, the server or the built-in copy. `load_recipes`
 * reads the cache first, calls `fetch_recipes` when that copy is missing or stale, and finally
 * compares versions with the built-in copy. Cached and fetched text both go through
 * `parse_recipe_set`, so a broken document is dropped at either entrance. The cache file's
 * modification time is the sole record of its age.
 */
#include "runner/setup/recipe_source.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/log/log.hpp"
#include "common/platform/files.hpp"
#include "common/text/utf8.hpp"
#include "common/url/url.hpp"
#include "runner/api/api.hpp"
#include "runner/api/http.hpp"

namespace lk::setup {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// The byte offset of the first ill-formed sequence; none for well-formed text.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    // `next_scalar` gives U+FFFD for ill-formed bytes, but the text may also hold a real U+FFFD,
    // encoded as EF BF BD. Comparing the raw bytes tells the two apart.
    if (text::next_scalar(s, i) == U'\uFFFD' && s.substr(at, 3) != "\xEF\xBF\xBD") return at;
  }
  return std::nullopt;
}

Clock::time_point now_of(const RecipeSource& source) { return source.wall_clock ? source.wall_clock() : Clock::now(); }

}  // namespace

spdlog::logger& recipes_log() { return log::logger(kRecipesTarget); }

std::optional<std::string> recipes_url(std::string_view server) {
  auto parsed = api::parse_server_url(text::trim_white_space(server));
  if (!parsed) return std::nullopt;
  url::set_url_path(*parsed, kRecipesServerPath);
  parsed->query.reset();
  return url::serialize_url(*parsed);
}

std::optional<CachedRecipes> read_recipe_cache(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // One byte past the limit is enough for the document reader to refuse it.
  std::string bytes(MAX_RECIPE_FILE_BYTES + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the end and fail bits, which is normal here; `bad` is left
  // for real read errors.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  auto set = parse_recipe_set(bytes);
  if (!set) return std::nullopt;
  const auto written = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return CachedRecipes{std::move(*set), written};
}

// The checks run from transport to content: status, body, size, encoding, then the document
// itself. The first failure gives the error text.
Result<FetchedRecipes> fetch_recipes(std::string_view address, const RecipeSource& source) {
  api::install_tls_provider();
  if (auto checked = api::parse_server_url(address); !checked) return fail(std::move(checked.error()));
  api::HttpSettings settings;
  settings.user_agent = std::string("larkspire-runner/") + LK_RUNNER_VERSION;
  settings.total_timeout = source.fetch_limit;
  settings.connect_timeout = source.fetch_limit;
  settings.test_ca_file = source.test_ca_file;
  LK_TRY(client, api::HttpClient::create(std::move(settings)));

  api::HttpRequest request;
  request.url = std::string(address);
  request.max_body = MAX_RECIPE_FILE_BYTES;
  auto reply = client.send(request);
  if (!reply) {
    if (reply.error().kind == api::TransportError::Kind::TooLarge)
      return fail(fmt::format("recipe file is larger than {} bytes", MAX_RECIPE_FILE_BYTES));
    return fail(reply.error().text);
  }
  if (reply->status < 200 || reply->status > 299) return fail(fmt::format("HTTP {}", reply->status));
  // The status is tested first, so a 404 with a broken body is reported as "HTTP 404".
  if (reply->body_error) return fail(*reply->body_error);
  if (reply->body.size() > MAX_RECIPE_FILE_BYTES)
    return fail(fmt::format("recipe file is larger than {} bytes", MAX_RECIPE_FILE_BYTES));
  if (auto bad = first_invalid_utf8(reply->body))
    return fail(Error(fmt::format("invalid UTF-8 sequence at byte {}", *bad)).context("recipe file is not UTF-8"));
  LK_TRY(set, parse_recipe_set(reply->body));
  // The received text is kept beside the parsed set so that the cache can hold the exact bytes of
  // the server.
  return FetchedRecipes{std::move(reply->body), std::move(set)};
}

ChosenRecipes load_recipes(const fs::path& data_dir, std::string_view server, const RecipeSource& source) {
  auto& log = recipes_log();
  const auto address = recipes_url(server);
  const Clock::time_point now = now_of(source);
  const fs::path cache_path = data_dir / kRecipeCacheName;
  // Read even if it proves stale, because `fallback` needs it when the fetch fails.
  auto cache = read_recipe_cache(cache_path);

  // Moves the set out of `cache`, so it can be called once per load at most.
  auto fallback = [&]() -> ChosenRecipes {
    if (cache) return {std::move(cache->set), RecipesOrigin::Cache};
    return {bundled_recipe_set(), RecipesOrigin::Bundled};
  };

  ChosenRecipes chosen;
  // A cache dated in the future counts as fresh. Otherwise the limit is exclusive: 86399 seconds
  // is fresh, 86400 is not.
  if (cache && (cache->written > now || now - cache->written < RECIPE_CACHE_MAX_AGE)) {
    chosen = {std::move(cache->set), RecipesOrigin::Cache};
  } else if (!address) {
    chosen = fallback();
  } else if (auto fetched = fetch_recipes(*address, source)) {
    // Reached after the text has parsed, so a bad reply cannot replace a good cache. A failed
    // write is logged and the fetched set is used all the same.
    if (auto written = platform::write_atomically(cache_path, fetched->text); !written)
      log.debug("recipe cache not written: {}", written.error().to_string());
    chosen = {std::move(fetched->set), RecipesOrigin::Server};
  } else {
    log.debug("recipes not fetched from the server: {}", fetched.error().to_string());
    chosen = fallback();
  }

  const RecipeSet& bundled = bundled_recipe_set();
  // Applies to every branch above. An older server copy therefore stays in the cache, and is not
  // fetched again for a day, while the built-in one is used.
  if (recipes_version_newer(bundled.version, chosen.set.version)) chosen = {bundled, RecipesOrigin::Bundled};
  return chosen;
}

}  // namespace lk::setup
