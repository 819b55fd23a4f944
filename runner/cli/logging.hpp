// The program's logging set-up: the filter from LARKSPIRE_LOG and the one sink.
//
// The filter is LARKSPIRE_LOG when it is set, UTF-8 and a valid directive list, else silently
// "info" for the service and "warn" for every other command. The service logs to `runner.log`
// in the data folder (never coloured, each line written through at once), rotated at start and
// again while running, right after the line that takes it past 1 MiB;
// other commands, and the service when that file cannot be opened, log to standard error,
// coloured only when it is a terminal and NO_COLOR is absent (set to anything, even empty,
// turns colour off).
//
// `init_logging` runs once, before the command body and any other thread. `rotate_log` is a
// free function over the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/log/log.hpp"

namespace lk::cli {

inline constexpr const char* kLogFilterVariable = "LARKSPIRE_LOG";
inline constexpr std::uint64_t kLogRotateAbove = 1'048'576;
inline constexpr const char* kProcessTarget = "larkspire";

// The filter for this process: from the environment, else the default.
log::Filter log_filter_from_env(bool service);

// Creates the folder, moves a log strictly larger than 1 MiB aside to "<name>.1" (replacing
// it; failures ignored), then opens the log for appending (close-on-exec). None when the
// folder or the file cannot be made or opened.
std::optional<int> rotate_log(const std::filesystem::path& path);

void init_logging(bool service);

}  // namespace lk::cli
