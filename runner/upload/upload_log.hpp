// The named loggers of the upload pipeline: "larkspire::upload" (uploader, retries,
// after-upload move) and the upload worker's, which writes under the service's own target
// "larkspire::daemon" (the worker is a task of the service; its lines read as the service's).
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
inline constexpr const char* kWorkerTarget = "larkspire::daemon";

spdlog::logger& upload_log();
spdlog::logger& worker_log();

}  // namespace lk::upload
