// The whole recipe and detection sequence (`prepare_setup_info`) and the service's recipes
// task (`refresh_recipes_task`) that publishes its record to the status hub.
//
// The sequence: the system scan (given, gathered on the blocking pool, or not made at all),
// the recipes (`load_recipes`, on the blocking pool), the detection (on the blocking pool),
// then `build_setup_info`. The `setup` command awaits it and shows the record; the service
// starts the task once and never awaits or stops it: it is short-lived (the fetch is bounded)
// and ends with the runtime.
//
// A scan or detection job that fails gives no record, and the task then publishes nothing.
// Thread-safety: each call owns its inputs; the hub does its own locking.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "runner/setup/detect.hpp"
#include "runner/setup/recipe_source.hpp"
#include "runner/status/setup_record.hpp"

namespace lk::status {
class StatusHub;
}

namespace lk::setup {

struct GatherScan {};  // no scan yet: gather one first
struct NoScan {};      // make no scan: there is no record
// A detection made elsewhere: no scan and no detection run; `home` expands the folders.
struct GivenDetection {
  DetectionResult result;
  std::filesystem::path home;
};
using ScanInput = std::variant<GatherScan, SystemScan, NoScan, GivenDetection>;

struct SetupInputs {
  std::filesystem::path data_dir;
  std::string server;              // empty when none is known
  std::optional<std::string> daw;  // the chosen program of runner.toml
  ScanInput scan;
  RecipeSource source;
};

asio::awaitable<std::optional<status::Setup>> prepare_setup_info(SetupInputs in);

// Runs `prepare_setup_info` and publishes its record with `set_setup_report`.
asio::awaitable<void> refresh_recipes_task(SetupInputs in, std::shared_ptr<status::StatusHub> hub);

}  // namespace lk::setup
