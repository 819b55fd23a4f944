/*
 * Everything here rests on `decode`, which checks one sequence and reports either its length or
 * how many bytes to skip. `next_scalar` turns that into a cursor that moves forward even on bad
 * input, and the conversion, quoting, trimming and counting loops advance through it. Callers must
 * keep the index below the size, since the first byte is read unchecked.
 */
#include "common/text/utf8.hpp"

#include <cstdio>

namespace lk::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid sequence starting at s[i], or 0 with `bad` set to how many bytes form
// the maximal ill-formed subpart.
size_t decode(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t need;
  // These bounds apply to the second byte only; later ones take the full 80..BF. Narrowing them
  // rejects overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4) before the
  // value is assembled.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // 80..C1 and F5..FF start no valid sequence, so one byte is skipped.
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // The k bytes accepted so far are the bad part, and the byte at k is decoded afresh. In E2
      // 82 41 the loop stops at k = 2, so 41 is still read as 'A'.
      bad = k;
      return 0;
    }
    unsigned char t = b(k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      bad = k;
      return 0;
    }
    // Each further byte adds six bits: C3 BC starts with 3, and (3 << 6) | 3C gives FC, 'ü'.
    cp = (cp << 6) | (t & 0x3F);
  }
  return need + 1;
}

}  // namespace

char32_t next_scalar(std::string_view s, size_t& i) {
  char32_t cp = 0;
  size_t bad = 0;
  size_t n = decode(s, i, cp, bad);
  if (n == 0) {
    // `bad` is at least 1 here, so loops over this function always end.
    i += bad;
    return kReplacement;
  }
  i += n;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t bad;
    size_t n = decode(s, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For U+20AC the three parts are 2, 02 and 2C, giving E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t cp = next_scalar(s, i);
    if (cp == kReplacement && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD"))
      append_utf8(out, kReplacement);
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

std::string path_lossy(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_scalar(s, i);
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // The largest control is U+009F, so the escape is at most six characters and fits the
        // buffer.
        if (is_control(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

std::string strip_terminal_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // Skips a control string (OSC, DCS, SOS, PM, APC) up to and including BEL, ST or ESC \.
  auto skip_string = [&] {
    while (i < s.size()) {
      char32_t cp = next_scalar(s, i);
      if (cp == 0x07 || cp == 0x9C) return;
      // An ESC ends the string even without a backslash after it; what follows is then handled as
      // ordinary input. With no terminator at all, the rest of the text is dropped.
      if (cp == 0x1B) {
        if (i < s.size() && s[i] == '\\') ++i;
        return;
      }
    }
  };
  // Skips the parameter and intermediate bytes of a CSI sequence and its final byte.
  auto skip_csi = [&] {
    while (i < s.size()) {
      // Raw bytes suffice, as the accepted ranges are ASCII. Any other byte is left for the main
      // loop, so a broken sequence does not swallow part of a multi-byte character.
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c <= 0x3F) {
        ++i;
        continue;
      }
      if (c >= 0x40 && c <= 0x7E) ++i;
      return;
    }
  };
  while (i < s.size()) {
    const char32_t cp = next_scalar(s, i);
    if (cp == 0x1B) {
      if (i >= s.size()) break;
      const char next = s[i];
      if (next == '[') {
        ++i;
        skip_csi();
      } else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
        ++i;
        skip_string();
      } else if (static_cast<unsigned char>(next) >= 0x20 && static_cast<unsigned char>(next) <= 0x7E) {
        ++i;
      }
      // If the byte after ESC matched no branch, only the ESC is dropped and that byte goes
      // through the loop normally.
      continue;
    }
    // C1 introducers are matched as decoded scalars, C2 9B for this one; a stray raw 9B is
    // ill-formed and becomes U+FFFD. These checks must precede `is_control`, which would drop the
    // introducer but let its parameters through.
    if (cp == 0x9B) {
      skip_csi();
      continue;
    }
    if (cp == 0x9D || cp == 0x90 || cp == 0x98 || cp == 0x9E || cp == 0x9F) {
      skip_string();
      continue;
    }
    if (is_control(cp)) continue;
    append_utf8(out, cp);
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!is_white_space(next_scalar(s, i))) break;
    begin = i;
  }
  size_t end = begin;
  // Decoding only runs forward, so the end is found by remembering the position after the last
  // non-space: "a b " gives 3. For all-space input `end` stays at `begin` and the view is empty.
  // The result points into the caller's text and must not outlive it.
  for (size_t i = begin; i < s.size();) {
    char32_t cp = next_scalar(s, i);
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) next_scalar(s, i);
  return n;
}

}  // namespace lk::text
