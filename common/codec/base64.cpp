/*
 * Converts bytes to Base64 text and back, using reverse tables built from the alphabets at compile
 * time. The encoder cuts three bytes into four 6-bit indexes, then handles a tail of one or two
 * bytes. The decoder checks characters, padding and length first, so its loop just shifts bits,
 * and it checks the left-over bits last.
 */
#include "common/codec/base64.hpp"

#include <array>

namespace lk::codec {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable t{};
  // -1 marks a character outside the alphabet; 0 cannot, as it is the first character's value.
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet, bool pad) {
  std::string_view a = alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The byte 0x4D becomes 0x4D0000, giving indexes 19 and 16, so "TQ" and then "==".
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet, Padding padding) {
  const DecodeTable& table = alphabet == Base64Alphabet::standard ? kStandardTable : kUrlSafeTable;

  // Strips at most two; a third "=" stays in data and fails the character check as bad padding.
  size_t pad_count = 0;
  while (pad_count < text.size() && pad_count < 2 && text[text.size() - 1 - pad_count] == '=') ++pad_count;
  std::string_view data = text.substr(0, text.size() - pad_count);

  for (char c : data)
    if (table[static_cast<unsigned char>(c)] < 0) return fail(c == '=' ? "invalid base64 padding" : "invalid base64 character");

  if (pad_count > 0) {
    if (padding == Padding::forbidden) return fail("invalid base64 padding");
    // Padding only ever completes the last group of four.
    if (text.size() % 4 != 0) return fail("invalid base64 padding");
  } else if (padding == Padding::required && text.size() % 4 != 0) {
    return fail("invalid base64 padding");
  }
  // One left-over character carries 6 bits, too few for a byte.
  if (data.size() % 4 == 1) return fail("invalid base64 length");
  if (pad_count > 0 && (data.size() % 4) + pad_count != 4) return fail("invalid base64 padding");

  Bytes out;
  // The 2 covers the longest tail: 7 characters give 1 * 3 + 2 = 5 bytes.
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    std::int8_t v = table[static_cast<unsigned char>(c)];
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // For "TQ", acc is 19 * 64 + 16 = 1232 with 12 bits; the top 8 give 77 and the low 4 are 0.
    // For "TR" those 4 bits leave 1, which is refused below. The mask drops bits already written,
    // so acc cannot overflow.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Left-over bits of the last character must be zero, or two texts would decode alike.
  if (acc != 0) return fail("non-zero trailing bits in base64");
  return out;
}

}  // namespace lk::codec
