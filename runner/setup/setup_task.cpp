/*
 * Builds the setup record from a scan or a ready detection result, and can publish it to the
 * status hub. Gathering, recipe loading and detection run one after another as blocking jobs,
 * since detection needs both the scan and the recipes. A failed gathering or detection ends
 * without a record.
 */
#include "runner/setup/setup_task.hpp"

#include <utility>

#include "common/async/blocking.hpp"
#include "runner/setup/setup_view.hpp"
#include "runner/status/status.hpp"

namespace lk::setup {

asio::awaitable<std::optional<status::Setup>> prepare_setup_info(SetupInputs in) {
  if (std::holds_alternative<NoScan>(in.scan)) co_return std::nullopt;

  std::optional<SystemScan> scan;
  std::optional<GivenDetection> given;
  if (auto* s = std::get_if<SystemScan>(&in.scan)) {
    scan = std::move(*s);
  } else if (auto* g = std::get_if<GivenDetection>(&in.scan)) {
    given = std::move(*g);
  } else {
    auto gather = [] { return gather_system_scan(); };
    auto gathered = co_await async::run_blocking(std::move(gather));
    if (!gathered) co_return std::nullopt;
    scan = std::move(*gathered);
  }

  auto load = [data_dir = in.data_dir, server = in.server, source = in.source] {
    return load_recipes(data_dir, server, source);
  };
  auto loaded = co_await async::run_blocking(std::move(load));
  // A failed load is not fatal: the bundled recipes take its place.
  ChosenRecipes chosen = loaded ? std::move(*loaded) : ChosenRecipes{bundled_recipe_set(), RecipesOrigin::Bundled};

  DetectionResult detection;
  std::filesystem::path home;
  if (given) {
    detection = std::move(given->result);
    home = std::move(given->home);
  } else {
    // Copied before the scan is moved into the job below, as the record needs the home folder too.
    home = scan->home;
    // `chosen.set` is copied, not moved, because the final build reads it again.
    auto detect = [recipes = chosen.set, scan = std::move(*scan)] {
      return detect_installed_programs(recipes, scan, scan.home);
    };
    auto detected = co_await async::run_blocking(std::move(detect));
    if (!detected) co_return std::nullopt;
    detection = std::move(*detected);
  }
  co_return build_setup_info(chosen.set, chosen.origin, detection, in.daw, home);
}

asio::awaitable<void> refresh_recipes_task(SetupInputs in, std::shared_ptr<status::StatusHub> hub) {
  auto setup = co_await prepare_setup_info(std::move(in));
  // Without a record the hub is left untouched, so an earlier report is not overwritten.
  if (setup) hub->set_setup_report(std::move(*setup));
}

}  // namespace lk::setup
