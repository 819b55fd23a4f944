/*
 * Turns TOML text into a table and reads single typed values out of it, reporting syntax and type
 * failures as results instead of exceptions. A caller parses once and then asks the getters for
 * keys; a missing key is a success holding an empty optional, so defaults stay with the caller. No
 * state is kept between calls.
 */
#include "runner/state/toml_fields.hpp"

#include <sstream>

namespace lk::state::tomlf {
namespace {

std::string type_word(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "value";
  }
}

Error wrong_type(const toml::node& n, std::string_view expected, std::string_view k) {
  std::ostringstream m;
  m << "invalid type: " << type_word(n) << ", expected " << expected << " for key `" << k << "`";
  // A node built in code has no source position, so its message ends after the key.
  if (auto src = n.source(); src.begin) m << " at line " << src.begin.line << ", column " << src.begin.column;
  return Error(m.str());
}

}  // namespace

Result<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream m;
    m << "TOML parse error at line " << e.source().begin.line << ", column " << e.source().begin.column << ": "
      << e.description();
    return fail(m.str());
  }
}

Result<std::optional<std::string>> get_string(const toml::table& t, std::string_view k) {
  const toml::node* n = t.get(k);
  if (!n) return std::optional<std::string>{};
  // value_exact does no conversion, so an integer is refused here rather than turned into text.
  if (auto v = n->value_exact<std::string>()) return std::optional<std::string>(*v);
  return fail(wrong_type(*n, "a string", k));
}

Result<std::optional<bool>> get_bool(const toml::table& t, std::string_view k) {
  const toml::node* n = t.get(k);
  if (!n) return std::optional<bool>{};
  if (auto v = n->value_exact<bool>()) return std::optional<bool>(*v);
  return fail(wrong_type(*n, "a boolean", k));
}

Result<std::optional<std::uint64_t>> get_u64(const toml::table& t, std::string_view k) {
  const toml::node* n = t.get(k);
  if (!n) return std::optional<std::uint64_t>{};
  // TOML integers are signed 64-bit in toml++, so the value is read signed and the cast below
  // follows the sign check; without it, -1 would become 18446744073709551615.
  auto v = n->value_exact<std::int64_t>();
  if (!v) return fail(wrong_type(*n, "an unsigned integer", k));
  if (*v < 0) {
    std::ostringstream m;
    m << "invalid value: integer `" << *v << "`, expected an unsigned integer for key `" << k << "`";
    return fail(m.str());
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v));
}

}  // namespace lk::state::tomlf
