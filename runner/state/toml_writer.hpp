// A small TOML emitter that writes keys in the order they are given (the files' fixed key
// orders), one "key = value" per line, with "[[name]]" headers for arrays of tables.
//
// Strings are written as basic strings with the escapes TOML requires, so any text (a
// Windows path with backslashes included) reads back unchanged. Not thread-safe; one writer
// per file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lk::state {

class TomlWriter {
 public:
  void string(std::string_view key, std::string_view value);
  void boolean(std::string_view key, bool value);
  void integer(std::string_view key, std::uint64_t value);
  // Starts one table of an array of tables, after a blank line.
  void array_table(std::string_view name);

  const std::string& text() const { return out_; }

 private:
  void key(std::string_view k);
  std::string out_;
};

// The TOML basic-string form of `value`, quotes included.
std::string toml_basic_string(std::string_view value);

}  // namespace lk::state
