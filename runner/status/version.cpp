/*
 * Reads dotted version texts into three numbers and answers the comparisons built on them. The
 * minimum and latest checks go through `version_older_than`, which parses both sides again on each
 * call and keeps no state. A part that cannot be read travels up as an empty optional and ends as
 * false. The word search is separate and compares bytes without parsing versions.
 */
#include "runner/status/version.hpp"

#include <charconv>

#include "common/text/utf8.hpp"

namespace lk::status {
namespace {

// Digits only, at least one, fitting 32 bits.
std::optional<std::uint32_t> read_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "4294967296" passes the digit loop but is one too large for 32 bits, so from_chars reports it
  // as out of range here.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = lk::text::trim_white_space(text);
  // Without a suffix the search gives npos and the whole text stays. A leading sign leaves
  // nothing: "-1.2.3" becomes empty and fails at the first dot.
  text = text.substr(0, text.find_first_of("-+"));
  const auto dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const auto dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  auto major = read_number(text.substr(0, dot1));
  auto minor = read_number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  auto patch = read_number(text.substr(dot2 + 1));  // a third "." makes this part fail
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

bool version_older_than(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  return va && vb && *va < *vb;
}

bool below_minimum_version(const api::Meta& meta, std::string_view version) {
  return !meta.min_runner_version.empty() && version_older_than(version, meta.min_runner_version);
}

bool older_than_latest(const api::Meta& meta, std::string_view version) {
  return meta.latest_runner && version_older_than(version, meta.latest_runner->version);
}

bool list_contains_word(std::string_view text, std::string_view word) {
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < text.size()) {
    // Kept because `next_scalar` moves `i` past the character, while a word has to end before the
    // white space that closes it.
    const std::size_t at = i;
    const char32_t cp = lk::text::next_scalar(text, i);
    const bool space = lk::text::is_white_space(cp);
    if (space && in_word) {
      if (text.substr(start, at - start) == word) return true;
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  // The last word has no white space after it to trigger the check in the loop.
  return in_word && text.substr(start) == word;
}

}  // namespace lk::status
