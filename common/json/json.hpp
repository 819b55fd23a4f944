// Strict JSON reading into a plain value tree, record readers over it, and the compact writer.
//
// Reading (`parse_strict`): exactly one JSON value followed by white space only; strings must
// be valid UTF-8; nesting deeper than 128 levels is refused. A raw NUL byte anywhere is refused
// (only the escape \u0000 puts a NUL into a string). A document with more values than the
// caller's budget is refused as well, so the tree a reader holds stays proportional to the
// budget, never to the bytes it was handed (each value costs about a hundred bytes of tree,
// fifty times the two bytes of a "0," in the text). Objects keep every member in document
// order, duplicates included, so each record decides what a repeated key means. Numbers keep
// their kind: unsigned (written without a minus sign), negative (written with one, -0
// included; signed 64-bit) or float (anything with a fraction or exponent, or too large for
// 64 bits). So every unsigned field refuses a minus sign, whatever the number's value.
//
// Writing (`dump_compact`): no white space; keys in ascending byte order (nlohmann's default
// object is a sorted std::map); only '"', '\\' and control characters escaped (\b \t \n \f \r,
// else \u00xx lowercase); every other character as its UTF-8 bytes, ill-formed bytes as
// U+FFFD; doubles in the shortest form that reads back (std::to_chars), NaN and infinities as
// null.
//
// All functions are pure; values are plain data, safe to move between threads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.hpp"

namespace lk::json {

struct Value {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;
  std::int64_t negative_number = 0;
  double float_number = 0;
  std::string string;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  bool is_null() const { return kind == Kind::Null; }
  // The last member named `key`, or nullptr.
  const Value* find(std::string_view key) const;
};

inline constexpr int kMaxDepth = 128;

// The default budget of values per document: every null, boolean, number, string, array and
// object counts one (an object's keys do not count). The largest snapshot line the runner can
// publish holds about 37,500 values (runner/daemon/snapshot_values_test.cpp builds it); this is
// more than six times that, and bounds the tree of one document to some 30 MB. Readers of
// documents that may legitimately be larger pass a budget of their own.
inline constexpr std::size_t kDefaultMaxValues = 250'000;
// For documents whose size is bounded elsewhere and may hold any number of values.
inline constexpr std::size_t kNoValueLimit = static_cast<std::size_t>(-1);

Result<Value> parse_strict(std::string_view text, std::size_t max_values = kDefaultMaxValues);

// Reads one record that is a JSON object or the array form listing the fields in order (a
// shorter array leaves the trailing fields missing; a longer one is refused). Unknown keys are
// skipped; a known key given twice is refused. Each getter applies one field's rule and fails
// with a message naming the field.
class Record {
 public:
  static Result<Record> open(const Value& v, std::string_view record_name,
                             std::initializer_list<std::string_view> fields);
  // The same with the field names from a table.
  static Result<Record> open(const Value& v, std::string_view record_name,
                             std::span<const std::string_view> fields);

  // nullptr when the field is missing.
  const Value* get(std::string_view field) const;

  // Missing gives the default; null and other types are refused.
  Result<std::string> text(std::string_view field, std::string def = {}) const;
  Result<std::uint32_t> u32(std::string_view field, std::uint32_t def = 0) const;
  Result<std::uint64_t> u64(std::string_view field, std::uint64_t def = 0) const;
  Result<std::int64_t> i64(std::string_view field, std::int64_t def = 0) const;
  Result<bool> boolean(std::string_view field, bool def = false) const;
  Result<std::vector<std::string>> text_list(std::string_view field) const;
  // Required: missing and null are refused.
  Result<std::string> required_text(std::string_view field) const;
  Result<std::uint32_t> required_u32(std::string_view field) const;
  Result<std::uint64_t> required_u64(std::string_view field) const;
  Result<bool> required_bool(std::string_view field) const;
  // Optional: missing and null both give none.
  Result<std::optional<std::string>> opt_text(std::string_view field) const;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view field) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view field) const;
  Result<std::optional<std::int64_t>> opt_i64(std::string_view field) const;
  Result<std::optional<bool>> opt_bool(std::string_view field) const;
  // A nested value that is present and not null, else nullptr.
  const Value* opt_value(std::string_view field) const;

 private:
  std::string name_;
  std::vector<std::pair<std::string_view, const Value*>> fields_;
};

// Typed reads of a single value, with the same rules as the record getters.
Result<std::string> as_text(const Value& v, std::string_view what);
Result<std::uint32_t> as_u32(const Value& v, std::string_view what);
Result<std::uint64_t> as_u64(const Value& v, std::string_view what);
Result<std::int64_t> as_i64(const Value& v, std::string_view what);
Result<bool> as_bool(const Value& v, std::string_view what);

// Compact JSON with sorted keys as described above.
std::string dump_compact(const nlohmann::json& v);
// The JSON string form of `s` (quotes included) under the same escaping rules.
std::string quote(std::string_view s);
// The shortest text that reads back to `d` ("null" for NaN and infinities).
std::string format_double(double d);

}  // namespace lk::json
