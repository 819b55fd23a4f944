// UTF-8 helpers: validation, lossy conversion and the quoting used in messages.
//
// Pure functions on byte strings; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lk::text {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the usual "lossy" conversion).
std::string lossy_utf8(std::string_view s);

// The path's bytes as lossy UTF-8: how paths appear in messages and JSON.
std::string path_lossy(const std::filesystem::path& p);

// A text between double quotes with a backslash before every backslash and double quote, and
// control characters as escapes (\t, \r, \n, \0, else \u{hex}). Ill-formed bytes are shown
// as U+FFFD. Used where a message shows a value "written as a quoted string".
std::string debug_quote(std::string_view s);

// `s` made safe to print raw to a terminal: ill-formed bytes become U+FFFD, escape sequences
// (ESC or a C1 introducer with what belongs to it: CSI up to its final byte, OSC/DCS/SOS/PM/APC
// strings up to BEL or the string terminator, else ESC and the one character after it) are
// dropped, and so is every other C0 or C1 control character and DEL. For one-line texts that
// come from outside, such as a server's page address.
std::string strip_terminal_controls(std::string_view s);

// Appends the UTF-8 form of scalar value `cp` (which must be a valid scalar value).
void append_utf8(std::string& out, char32_t cp);

// Decodes one scalar value at `s[i]`; on success advances `i` and returns it, on an ill-formed
// sequence advances past the maximal ill-formed subpart and returns U+FFFD.
char32_t next_scalar(std::string_view s, size_t& i);

// True for the C0 and C1 control characters and DEL.
bool is_control(char32_t cp);

// True for the scalar values with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// `s` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view s);

// Number of Unicode scalar values in well-formed `s` (ill-formed subparts count as one).
size_t scalar_count(std::string_view s);

}  // namespace lk::text
