#include "runner/upload/upload_log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace lk::upload {
namespace {

// Kept alive here as well as in spdlog's registry, so dropping the registry never leaves a
// dangling logger behind.
std::shared_ptr<spdlog::logger> named(const char* name) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  created->set_level(spdlog::level::info);
  spdlog::register_logger(created);
  return created;
}

}  // namespace

spdlog::logger& upload_log() {
  static const std::shared_ptr<spdlog::logger> log = named(kUploadTarget);
  return *log;
}

spdlog::logger& daemon_log() {
  static const std::shared_ptr<spdlog::logger> log = named(kDaemonTarget);
  return *log;
}

spdlog::logger& native_log() {
  static const std::shared_ptr<spdlog::logger> log = named(kNativeTarget);
  return *log;
}

}  // namespace lk::upload
