#include "common/url/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "common/text/utf8.hpp"

namespace lk::url {
namespace {

// ---- percent-encode sets (byte predicates; every byte >= 0x80 is in all of them) ----

bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7e; }
bool in_fragment_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) {
  return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}
bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') ||
         b == '|';
}

using EncodeSet = bool (*)(unsigned char);

void append_encoded(std::string& out, char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(c);
  if (set(b)) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  } else {
    out += c;
  }
}

std::string encoded(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) append_encoded(out, c, set);
  return out;
}

// ---- small character helpers ----

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}
bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_forbidden_host_char(unsigned char b) {
  switch (b) {
    case 0x00: case 0x09: case 0x0a: case 0x0d: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_char(unsigned char b) {
  return is_forbidden_host_char(b) || b < 0x20 || b == '%' || b == 0x7f;
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, "0x" hex or "0" octal. Values are capped just above
// 2^32 so that overlong parts stay too large instead of wrapping.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > (std::uint64_t(1) << 33)) v = std::uint64_t(1) << 33;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  std::uint64_t addr = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) addr += numbers[i] << (8 * (3 - i));
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

// ---- IPv6 ----

Result<std::string> parse_ipv6(std::string_view in) {
  auto bad = [] { return fail("invalid IPv6 address"); };
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = in.size();
  if (p < n && in[p] == ':') {
    if (p + 1 >= n || in[p + 1] != ':') return bad();
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < n) {
    if (piece == 8) return bad();
    if (in[p] == ':') {
      if (compress != -1) return bad();
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && p < n && hex_value(in[p]) >= 0) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    if (p < n && in[p] == '.') {
      // An IPv4 address in the last 32 bits.
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (p < n) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4)
            ++p;
          else
            return bad();
        }
        if (p >= n || !is_digit(in[p])) return bad();
        while (p < n && is_digit(in[p])) {
          int d = in[p] - '0';
          if (v4 == -1)
            v4 = d;
          else if (v4 == 0)
            return bad();
          else
            v4 = v4 * 10 + d;
          if (v4 > 255) return bad();
          ++p;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (p < n && in[p] == ':') {
      ++p;
      if (p >= n) return bad();
    } else if (p < n) {
      return bad();
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::uint16_t v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 15;
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains ----

// UTS #46 ToASCII with the URL Standard's options (no hyphen checks, no DNS length checks,
// empty labels allowed). Pure-ASCII labels need only lower-casing; the rest, and every
// "xn--" label (whose Punycode must be valid), go through libidn2 one label at a time.
Result<std::string> domain_to_ascii(std::string_view domain) {
  std::vector<std::string> labels(1);
  for (size_t i = 0; i < domain.size();) {
    size_t start = i;
    char32_t cp = text::next_scalar(domain, i);
    // Full stops that IDNA maps to ".": U+002E, U+3002, U+FF0E, U+FF61.
    if (cp == U'.' || cp == U'\u3002' || cp == U'\uFF0E' || cp == U'\uFF61')
      labels.emplace_back();
    else
      labels.back().append(domain.substr(start, i - start));
  }
  std::string out;
  for (size_t k = 0; k < labels.size(); ++k) {
    if (k) out += '.';
    std::string lower = ascii_lower(labels[k]);
    if (is_ascii(lower) && lower.rfind("xn--", 0) != 0) {
      out += lower;
      continue;
    }
    char* mapped = nullptr;
    int rc = idn2_to_ascii_8z(lower.c_str(), &mapped, IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, void (*)(void*)> hold(mapped, idn2_free);
    if (rc != IDN2_OK || !mapped) return fail("invalid international domain name");
    out += ascii_lower(mapped);
  }
  if (out.empty()) return fail("invalid international domain name");
  return out;
}

Result<std::string> parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (opaque) {
    for (char c : in)
      if (is_forbidden_host_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
    return encoded(in, in_c0_control_set);
  }
  std::string decoded = percent_decode(in);
  if (!text::is_valid_utf8(decoded)) return fail("invalid international domain name");
  // IDNA never removes ASCII characters, so a forbidden one can be refused before mapping;
  // NUL must be, as the IDNA library would stop reading at it.
  for (char c : decoded)
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  for (char c : *ascii)
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

struct PathRules {
  bool special = false;
  bool file = false;
  bool stop_at_query = true;  // false for the path setter, which encodes "?" and "#"
};

// The path state: segments from s[i] up to the end, or up to "?" or "#" (left at s[i]).
void parse_segments(std::string_view s, size_t& i, PathRules rules, std::vector<std::string>& segs) {
  std::string buf;
  for (;; ++i) {
    bool end = i >= s.size();
    char c = end ? '\0' : s[i];
    bool sep = !end && (c == '/' || (rules.special && c == '\\'));
    bool stop = end || (rules.stop_at_query && (c == '?' || c == '#'));
    if (!sep && !stop) {
      append_encoded(buf, c, in_path_set);
      continue;
    }
    if (is_double_dot(buf)) {
      // ".." never climbs above a file URL's drive letter.
      bool keep = rules.file && segs.size() == 1 && segs[0].size() == 2 && is_alpha(segs[0][0]) && segs[0][1] == ':';
      if (!keep && !segs.empty()) segs.pop_back();
      if (!sep) segs.emplace_back();
    } else if (is_single_dot(buf)) {
      if (!sep) segs.emplace_back();
    } else {
      if (rules.file && segs.empty() && is_windows_drive_letter(buf)) buf[1] = ':';
      segs.push_back(buf);
    }
    buf.clear();
    if (stop) return;
  }
}

std::string join_segments(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) {
    out += '/';
    out += s;
  }
  return out;
}

// The path start state without a state override.
void parse_path_start(std::string_view s, size_t& i, PathRules rules, Url& url) {
  std::vector<std::string> segs;
  if (rules.special) {
    if (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
    parse_segments(s, i, rules, segs);
  } else if (i < s.size() && s[i] != '?' && s[i] != '#') {
    if (s[i] == '/') ++i;
    parse_segments(s, i, rules, segs);
  }
  url.path = join_segments(segs);
}

// ---- authority ----

Result<> parse_authority(std::string_view s, size_t& i, bool special, Url& url) {
  size_t end = i;
  while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && !(special && s[end] == '\\')) ++end;
  std::string_view auth = s.substr(i, end - i);
  i = end;

  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    size_t colon = userinfo.find(':');
    url.username = encoded(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) url.password = encoded(userinfo.substr(colon + 1), in_userinfo_set);
    auth.remove_prefix(at + 1);
    if (auth.empty()) return fail("empty host");
  }

  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t k = 0; k < auth.size(); ++k) {
    if (auth[k] == '[') in_brackets = true;
    if (auth[k] == ']') in_brackets = false;
    if (auth[k] == ':' && !in_brackets) {
      colon = k;
      break;
    }
  }
  std::string_view host_text = auth.substr(0, colon);
  if (host_text.empty() && (special || colon != std::string_view::npos)) return fail("empty host");
  auto host = parse_host(host_text, !special);
  if (!host) return fail(std::move(host.error()));
  url.host = std::move(*host);

  if (colon != std::string_view::npos) {
    std::string_view port = auth.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return fail("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return fail("invalid port number");
    }
    if (!port.empty() && default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  return {};
}

void parse_query_and_fragment(std::string_view s, size_t i, bool special, Url& url) {
  if (i < s.size() && s[i] == '?') {
    ++i;
    std::string q;
    for (; i < s.size() && s[i] != '#'; ++i) append_encoded(q, s[i], special ? in_special_query_set : in_query_set);
    url.query = std::move(q);
  }
  if (i < s.size() && s[i] == '#') url.fragment = encoded(s.substr(i + 1), in_fragment_set);
}

Result<> parse_file(std::string_view s, size_t& i, Url& url) {
  PathRules rules{.special = true, .file = true};
  url.host = "";
  auto slash = [&](size_t k) { return k < s.size() && (s[k] == '/' || s[k] == '\\'); };
  std::vector<std::string> segs;
  if (slash(i) && slash(i + 1)) {
    i += 2;
    size_t end = i;
    while (end < s.size() && s[end] != '/' && s[end] != '\\' && s[end] != '?' && s[end] != '#') ++end;
    std::string_view buf = s.substr(i, end - i);
    if (is_windows_drive_letter(buf)) {
      // "file://C:/x" is a drive letter, not a host.
      parse_segments(s, i, rules, segs);
      url.path = join_segments(segs);
      return {};
    }
    if (!buf.empty()) {
      auto host = parse_host(buf, false);
      if (!host) return fail(std::move(host.error()));
      url.host = *host == "localhost" ? "" : std::move(*host);
    }
    i = end;
    parse_path_start(s, i, rules, url);
    return {};
  }
  if (slash(i)) ++i;
  parse_segments(s, i, rules, segs);
  url.path = join_segments(segs);
  return {};
}

std::string remove_tabs_and_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> parse_url(std::string_view input) {
  if (!text::is_valid_utf8(input)) return fail("invalid UTF-8");
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  const std::string cleaned = remove_tabs_and_newlines(input);
  std::string_view s = cleaned;

  Url url;
  size_t i = 0;
  if (s.empty() || !is_alpha(s[0])) return fail("relative URL without a base");
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i == s.size() || s[i] != ':') return fail("relative URL without a base");
  url.scheme = ascii_lower(s.substr(0, i));
  ++i;

  const bool special = is_special_scheme(url.scheme);
  if (url.scheme == "file") {
    if (auto r = parse_file(s, i, url); !r) return fail(std::move(r.error()));
  } else if (special) {
    // Any run of "/" and "\" leads to the authority ("http:example.com" included).
    while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
    if (auto r = parse_authority(s, i, true, url); !r) return fail(std::move(r.error()));
    parse_path_start(s, i, PathRules{.special = true}, url);
  } else if (s.substr(i, 2) == "//") {
    i += 2;
    if (auto r = parse_authority(s, i, false, url); !r) return fail(std::move(r.error()));
    parse_path_start(s, i, PathRules{}, url);
  } else if (i < s.size() && s[i] == '/') {
    ++i;
    std::vector<std::string> segs;
    parse_segments(s, i, PathRules{}, segs);
    url.path = join_segments(segs);
  } else {
    // An opaque path ("mailto:someone@example.com").
    for (; i < s.size() && s[i] != '?' && s[i] != '#'; ++i) append_encoded(url.path, s[i], in_c0_control_set);
  }
  parse_query_and_fragment(s, i, special, url);
  return url;
}

std::string serialize_url(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += '@';
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (url.path.starts_with("//")) {
    // Without this a path starting with an empty segment would read back as a host.
    out += "/.";
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

void set_url_path(Url& url, std::string_view path) {
  if (!url.host && !url.path.starts_with('/')) return;  // opaque path
  const std::string cleaned = remove_tabs_and_newlines(path);
  std::string_view s = cleaned;
  PathRules rules{.special = is_special_scheme(url.scheme), .file = url.scheme == "file", .stop_at_query = false};
  std::vector<std::string> segs;
  size_t i = 0;
  if (rules.special) {
    if (!s.empty() && (s[0] == '/' || s[0] == '\\')) ++i;
    parse_segments(s, i, rules, segs);
  } else if (!s.empty()) {
    if (s[0] == '/') ++i;
    parse_segments(s, i, rules, segs);
  } else if (!url.host) {
    segs.emplace_back();
  }
  url.path = join_segments(segs);
}

std::string form_urlencode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

void append_query_pairs(Url& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return;
  std::string added = form_urlencode_pairs(pairs);
  if (url.query && !url.query->empty()) {
    url.query = *url.query + "&" + added;
  } else {
    url.query = std::move(added);
  }
}

}  // namespace lk::url
