// The named loggers of the upload pipeline: "larkspire::upload" (uploader, retries,
// after-upload move), "larkspire::daemon" (the upload worker) and "larkspire::native" (the
// native-session detector and its report).
//
// Both are loggers of the process-wide log (common/log): they write to the one sink the
// program installs; tests may add a sink of their own to them. Thread-safe.
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace lk::upload {

inline constexpr const char* kUploadTarget = "larkspire::upload";
inline constexpr const char* kDaemonTarget = "larkspire::daemon";
inline constexpr const char* kNativeTarget = "larkspire::native";

spdlog::logger& upload_log();
spdlog::logger& daemon_log();
spdlog::logger& native_log();

}  // namespace lk::upload
