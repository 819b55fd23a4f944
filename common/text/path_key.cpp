/*
 * Converts byte strings to keys and back. `key_text` steps through its input with `next_scalar`
 * and escapes the bytes that are not valid text; `key_bytes` decodes the escapes, then encodes the
 * result again and accepts only an exact match. The path and display functions build on these two.
 */
#include "common/text/path_key.hpp"

#include "common/text/utf8.hpp"

namespace lk::text {
namespace {

// The length is explicit because a view made from the bare literal would end at its leading NUL.
constexpr std::string_view kEscape("\0\\x", 3);
constexpr char kHex[] = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char b) {
  out += kEscape;
  out += kHex[b >> 4];
  out += kHex[b & 0x0F];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string key_text(std::string_view bytes) {
  if (bytes.find('\0') == std::string_view::npos && is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (size_t i = 0; i < bytes.size();) {
    const size_t start = i;
    const char32_t cp = next_scalar(bytes, i);
    // U+FFFD is both the decoder's failure value and a real character; only the consumed bytes
    // tell them apart. A lone 0xFF gives U+FFFD from one byte and is escaped, while EF BF BD is
    // kept.
    const bool well_formed = cp != 0xFFFD || bytes.substr(start, i - start) == "\xEF\xBF\xBD";
    if (well_formed && cp != 0) {
      out.append(bytes.substr(start, i - start));
    } else {
      for (size_t k = start; k < i; ++k) append_escaped(out, static_cast<unsigned char>(bytes[k]));
    }
  }
  return out;
}

std::string path_key(const std::filesystem::path& p) { return key_text(p.native()); }

std::optional<std::string> key_bytes(std::string_view key) {
  if (key.find('\0') == std::string_view::npos) {
    if (!is_valid_utf8(key)) return std::nullopt;
    return std::string(key);
  }
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    if (key[i] != '\0') {
      out += key[i++];
      continue;
    }
    // An escape takes five bytes, and this length check is what allows reading `i + 3` and `i +
    // 4`. The digits "FE" give 15 * 16 + 14 = 254.
    if (key.size() - i < kEscape.size() + 2 || key.substr(i, kEscape.size()) != kEscape) return std::nullopt;
    const int hi = hex_value(key[i + 3]), lo = hex_value(key[i + 4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += kEscape.size() + 2;
  }
  // Only the escape's own form undoes: an escaped byte that was part of valid text, or text
  // that is no key, gives none.
  if (key_text(out) != key) return std::nullopt;
  return out;
}

std::string key_display(std::string_view key) {
  if (auto bytes = key_bytes(key)) return lossy_utf8(*bytes);
  return lossy_utf8(key);
}

}  // namespace lk::text
