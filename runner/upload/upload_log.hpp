// The named loggers of the upload pipeline: "larkspire::upload" (uploader, retries,
// after-upload move) and "larkspire::daemon" (the upload worker).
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

spdlog::logger& upload_log();
spdlog::logger& daemon_log();

}  // namespace lk::upload
