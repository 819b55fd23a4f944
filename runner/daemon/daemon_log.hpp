// The named loggers of the background service: "larkspire::daemon" (start-up, main loop,
// watcher, settling, version check, Practice folder) and "larkspire::native" (the
// native-session detector and its report).
//
// Both are loggers of the process-wide log (common/log): they write to the one sink the
// program installs; tests may add a sink of their own to them. Thread-safe.
#pragma once

namespace spdlog {
class logger;
}

namespace lk::daemon {

inline constexpr const char* kDaemonTarget = "larkspire::daemon";
inline constexpr const char* kNativeTarget = "larkspire::native";

spdlog::logger& daemon_log();
spdlog::logger& native_log();

}  // namespace lk::daemon
