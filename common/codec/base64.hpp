// Strict Base64 (RFC 4648) in the standard and the URL-safe alphabet.
//
// The decoder refuses everything that is not the one canonical encoding of some bytes:
// characters outside the alphabet (white space included), a final group of one character,
// non-zero bits in the unused low bits of the last character, and padding that is wrong for
// the chosen `Padding` rule or followed by more data. Each decoder is strict in one alphabet;
// a caller that accepts both tries one, then the other.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/codec/bytes.hpp"
#include "common/error/error.hpp"

namespace lk::codec {

enum class Base64Alphabet {
  standard,  // ... "+" "/"
  url_safe,  // ... "-" "_"
};

enum class Padding {
  required,   // the text length is a multiple of 4, with "=" filling the last group
  forbidden,  // no "=" at all
  optional,   // either of the two forms above
};

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet = Base64Alphabet::standard, bool pad = true);

// Fails with "invalid base64 character", "invalid base64 length", "invalid base64 padding" or
// "non-zero trailing bits in base64".
Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
                            Padding padding = Padding::required);

}  // namespace lk::codec
