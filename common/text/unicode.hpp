// Unicode case and character classes through ICU: what name comparisons need beyond UTF-8.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace lk::text {

// Full lower-casing in the root locale ("ΟΔΟΣ" -> "οδος", "İ" -> "i̇"); ill-formed input bytes
// become U+FFFD first.
std::string unicode_lower(std::string_view text);

// Full upper-casing in the root locale ("ßen" -> "SSEN"); ill-formed bytes become U+FFFD first.
std::string unicode_upper(std::string_view text);

// True for the letters (general category L*) and numbers (N*: digits, letter numbers such as
// Roman numerals, and other numbers such as "²").
bool is_letter_or_number(char32_t cp);

}  // namespace lk::text
