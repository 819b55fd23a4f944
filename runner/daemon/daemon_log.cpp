/*
 * Looks up both loggers by target name in the process-wide log.
 */
#include "runner/daemon/daemon_log.hpp"

#include "common/log/log.hpp"

namespace lk::daemon {

spdlog::logger& daemon_log() { return log::logger(kDaemonTarget); }

spdlog::logger& native_log() { return log::logger(kNativeTarget); }

}  // namespace lk::daemon
