/*
 * Converts between bytes and hexadecimal text, high half of each byte first. Decoding and the
 * digit check share one digit lookup, so they agree on what counts as a digit.
 */
#include "common/codec/hex.hpp"

namespace lk::codec {
namespace {

// The value 0 to 15 of a digit, or -1 for any other character.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  // Checked first, so the loop can read digits in pairs without running past the end.
  if (text.size() % 2 != 0) return fail("odd number of hex digits");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit_value(text[2 * i]);
    int lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex digit");
    // "a5" gives hi 10 and lo 5, and 10 << 4 | 5 is 165.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool is_hex_digits(std::string_view text) {
  for (char c : text)
    if (digit_value(c) < 0) return false;
  return true;
}

}  // namespace lk::codec
