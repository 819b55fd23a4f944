// Typed field reads from a parsed TOML table, with the reader messages that the settings and
// pairing files report under "parsing {}". Internal to runner/state (pulls in toml++).
#pragma once

// The parser comes from the shared toml++ library (its pkg-config flags select that). Compiled
// from the headers into our own code, its white-space table reaches an unreachable branch for
// some non-ASCII characters (U+00A1 to U+0499 among them) outside a string; the shared build
// answers those with a parse error.
#if !defined(TOML_HEADER_ONLY) || TOML_HEADER_ONLY || defined(TOML_IMPLEMENTATION)
#error "toml++ must be used through its shared library: link the tomlplusplus pkg-config module"
#endif
#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace lk::state::tomlf {

// Parses UTF-8 text; a syntax error (duplicate keys included) gives the reader's message with
// its line and column.
Result<toml::table> parse(std::string_view text);

// Each reads key `k` of `t`: absent when the key is missing, an error naming the key when its
// value has another type.
Result<std::optional<std::string>> get_string(const toml::table& t, std::string_view k);
Result<std::optional<bool>> get_bool(const toml::table& t, std::string_view k);
Result<std::optional<std::uint64_t>> get_u64(const toml::table& t, std::string_view k);

}  // namespace lk::state::tomlf
