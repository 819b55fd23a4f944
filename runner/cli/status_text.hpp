// The lines `status --watch` prints: one summary per snapshot, one line per event that has a
// text. Pure formatters over the JSON values the service writes, as the strict reader gives
// them (a repeated member counts with its last value); they never fail: a member
// that is missing or of another type takes a fixed fallback ("?", "unknown", 0, or the piece is
// left out). A count is a member holding a non-negative integer; anything else (negative,
// 3.0, "3", null) counts as absent.
//
// The texts are exact and unfiltered; the caller makes them safe for a terminal. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lk::json {
struct Value;
}

namespace lk::cli {

// " 999 KB/s" below 1,000,000 bytes per second (whole thousands), else " 2.6 MB/s" (one
// decimal, ties to even).
std::string format_rate(std::uint64_t bytes_per_second);

// The member as text when it is a string, else "?" (also for a value that is not an object).
std::string field_text(const json::Value& object, std::string_view member);

std::string format_status_summary(const json::Value& snapshot);

std::optional<std::string> format_status_event(const json::Value& event);

}  // namespace lk::cli
