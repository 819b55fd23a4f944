/*
 * Looks up each pipeline logger by its target in the process-wide log.
 */
#include "runner/upload/upload_log.hpp"

#include "common/log/log.hpp"

namespace lk::upload {

spdlog::logger& upload_log() { return log::logger(kUploadTarget); }

spdlog::logger& worker_log() { return log::logger(kWorkerTarget); }

}  // namespace lk::upload
