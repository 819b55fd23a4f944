// Hexadecimal text of byte strings.
//
// Encoding writes two lowercase digits per byte. Decoding accepts digits of either case and
// nothing else: no prefix, separators or white space, and an even number of digits.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/codec/bytes.hpp"
#include "common/error/error.hpp"

namespace lk::codec {

std::string hex_encode(ByteView bytes);

// Fails with "odd number of hex digits" or "invalid hex digit".
Result<Bytes> hex_decode(std::string_view text);

// True when every character of `text` is 0-9, a-f or A-F (also true for the empty text).
bool is_hex_digits(std::string_view text);

}  // namespace lk::codec
