/*
 * Builds TOML text by appending to one string, so the order of calls is the order of the output.
 * Each value method writes its key, then the value and a newline; string values pass through
 * toml_basic_string first. After array_table, the keys that follow belong to that table until the
 * next header, so top-level keys must be written before it.
 */
#include "runner/state/toml_writer.hpp"

#include <cstdio>

#include "common/text/utf8.hpp"

namespace lk::state {

std::string toml_basic_string(std::string_view raw) {
  // A TOML file must be UTF-8 throughout; paths that are not are kept lossily.
  const std::string value = text::lossy_utf8(raw);
  std::string out = "\"";
  for (char ch : value) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative, pass for control
    // characters and get escaped.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

void TomlWriter::key(std::string_view k) {
  // Every key of our files is a bare key.
  out_.append(k);
  out_ += " = ";
}

void TomlWriter::string(std::string_view k, std::string_view value) {
  key(k);
  out_ += toml_basic_string(value);
  out_ += '\n';
}

void TomlWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true\n" : "false\n";
}

void TomlWriter::integer(std::string_view k, std::uint64_t value) {
  key(k);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TomlWriter::array_table(std::string_view name) {
  if (!out_.empty()) out_ += '\n';
  out_ += "[[";
  out_.append(name);
  out_ += "]]\n";
}

}  // namespace lk::state
