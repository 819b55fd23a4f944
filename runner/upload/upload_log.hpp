// The named loggers of the upload pipeline: "larkspire::upload" (uploader, retries,
// after-upload move) and "larkspire::daemon" (the upload worker).
//
// Each is created once on first use with spdlog's default sinks and registered, so the
// service's logging set-up (filter, files) can find it by name and tests can add a sink of
// their own. Thread-safe.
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
