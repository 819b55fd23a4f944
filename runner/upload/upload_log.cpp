#include "runner/upload/upload_log.hpp"

#include "common/log/log.hpp"

namespace lk::upload {

spdlog::logger& upload_log() { return log::logger(kUploadTarget); }

spdlog::logger& daemon_log() { return log::logger(kDaemonTarget); }

spdlog::logger& native_log() { return log::logger(kNativeTarget); }

}  // namespace lk::upload
