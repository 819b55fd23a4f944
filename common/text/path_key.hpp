// Lossless key texts for paths: the text under which the state database keeps a recording's
// row, and from which the other path-derived keys (song keys, folder marks, session rows) are
// built.
//
// Bytes that are well-formed UTF-8 without a NUL are their own key, so the rows stored for such
// paths keep their keys. Any other byte string keeps its well-formed sequences and has every
// other byte (and every NUL) written as U+0000 followed by "\x" and two uppercase hexadecimal
// digits. No path contains a NUL, so an escaped key never equals the key of a path whose bytes
// are valid text, and the escape undoes exactly (`key_bytes`): two different paths never share
// a key. Every key is well-formed UTF-8.
//
// Keys are for storing and comparing; `key_display` is the lossy text to show or log.
//
// Pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lk::text {

// The key text of a byte string.
std::string key_text(std::string_view bytes);

// The key text of a path's bytes.
std::string path_key(const std::filesystem::path& p);

// The bytes whose key `key` is; none when no byte string has that key.
std::optional<std::string> key_bytes(std::string_view key);

// The bytes of a key as lossy UTF-8 (a text that is no key is shown as lossy UTF-8 itself).
std::string key_display(std::string_view key);

}  // namespace lk::text
