// Reading the window's records (records.hpp) from the runner's JSON.
//
// One rule set for every record, driven by one field table per record:
// - a record is a JSON object (each key looked up exactly, case-sensitively, in the record's
//   table; keys not in the table are skipped unread) or a JSON array (element i is the i-th
//   field; a shorter array leaves the rest at their defaults, a longer one fails);
// - a missing key takes the field's default; a key given twice fails;
// - text: a string only; flag: true or false only; u32/u64: a non-negative integer within the
//   width (no fraction or exponent, so 2.0 fails); i64: a signed 64-bit integer; optional T:
//   null gives none, anything else is read as T; list of T: an array, every element read as T;
//   a nested record that is not optional fails on null.
// - one value that does not fit fails the whole record and every record around it; nothing is
//   repaired, converted or dropped. The failure text says what did not fit; nobody shows it.
//
// Pure functions; thread-safe.
#pragma once

#include "common/error/error.hpp"
#include "common/json/json.hpp"
#include "gui/client/records.hpp"

namespace lk::gui {

// Defined for every record of records.hpp.
template <class R>
Result<R> read_record(const json::Value& v);

}  // namespace lk::gui
