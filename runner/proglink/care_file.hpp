// `bitwig.json`, the Bitwig session care's durable state in the data folder: when Bitwig was
// first seen, the trial answer, the trial days already reminded and the sessions waiting to be
// renamed.
//
// Reading (`parse_care_file`) is strict: one JSON object (`json::parse_strict`), keys in any
// order, unknown keys ignored, `first_start` and `on_trial` missing or null read as none,
// `reminded` and `waiting` required, every waiting entry with all four of its keys. A repeated
// key, a missing required key, a wrong type or malformed JSON makes the whole file unusable
// (none): the care then starts from the empty record and the next save overwrites the file.
// A waiting entry that is well-formed but whose `date` is not exactly "YYYY-MM-DD" (ASCII
// digits) is dropped on its own and the rest of the file still reads: the date becomes part of
// the name a project is renamed to, so a date such as "../../Elsewhere" must never reach it.
//
// Writing (`dump_care_file`) gives the one fixed form: two-space indentation, one key or array
// element per line, ": " between key and value, keys in the record's own order (not sorted),
// empty arrays as "[]", and no line break after the closing brace.
//
// Pure functions on plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lk::proglink {

// A session waiting to be renamed.
struct Saved {
  std::string project;  // the project file's name without ".bwproject"
  std::string date;     // "YYYY-MM-DD"
  std::string band;     // the band's name when the session ended; may be empty
  std::int64_t since = 0;  // Unix seconds when it was added
  friend bool operator==(const Saved&, const Saved&) = default;
};

// The file's record.
struct CareFile {
  std::optional<std::int64_t> first_start;
  std::optional<bool> on_trial;
  std::vector<std::uint32_t> reminded;
  std::vector<Saved> waiting;  // oldest first
  friend bool operator==(const CareFile&, const CareFile&) = default;
};

// True for exactly "YYYY-MM-DD": four, two and two ASCII digits joined by "-".
bool is_date_label(std::string_view text);

std::optional<CareFile> parse_care_file(std::string_view text);
std::string dump_care_file(const CareFile& file);

}  // namespace lk::proglink
