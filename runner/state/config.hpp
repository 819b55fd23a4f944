// runner.toml: the user's settings (`RunnerConfig`) and their checks.
//
// A missing file means all defaults. Loading refuses the whole file on any bad value, under
// "reading {}" (unreadable, not UTF-8) or "parsing {}" (TOML or types). Saving writes the
// fixed key order through write_atomically; unknown keys and comments are not kept.
// The file has no lock: the last writer wins; the service serialises its own changes.
// Free functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.hpp"

namespace lk::state {

struct Watch {
  std::string path;
  std::string kind = "dawproject";
  bool stems = true;
  friend bool operator==(const Watch&, const Watch&) = default;
};

struct RunnerConfig {
  std::optional<std::string> server;
  std::vector<Watch> watch;
  std::optional<std::uint64_t> bandwidth_kbps;
  std::string upload_when = "always";
  std::string after_upload = "leave";
  bool notifications = true;
  std::optional<std::string> daw;
  bool native_sessions = true;
  friend bool operator==(const RunnerConfig&, const RunnerConfig&) = default;
};

RunnerConfig default_runner_config();

Result<RunnerConfig> load_runner_config(const std::filesystem::path& path);
Result<> save_runner_config(const RunnerConfig& config, const std::filesystem::path& path);

// The file's text as save_runner_config writes it.
std::string render_runner_config(const RunnerConfig& config);

// The after-upload move folder (none for "leave"), or the first unsupported value.
Result<std::optional<std::filesystem::path>> validate_runner_config(const RunnerConfig& config);
Result<std::optional<std::filesystem::path>> parse_after_upload(const RunnerConfig& config);

}  // namespace lk::state
