/*
 * Turns plain facts (counts, sizes, times, paths, server addresses, version strings, music program
 * recipes) into the words, buttons and links that a ViewModel carries. The functions keep no state
 * between calls; keep_first_primary, take_key_sentence and set_help_links change an object passed
 * in, the others return their result. The help, what's-new, setup and report links all go through
 * server_base, so an address it refuses gives no link at all. A RecipeIndex is built from a Setup
 * before programs_in_use can run, and it points into that Setup, which must outlive it.
 */
#include "gui/view/view_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/text/unicode.hpp"
#include "common/text/utf8.hpp"
#include "common/url/url.hpp"

namespace lk::gui {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns a view into the same storage as `s`, so the text behind it must outlive the result. A
// text made up of `chars` alone comes back empty.
std::string_view trim_trailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// "{n} {unit}{s}", the unit plural unless n is 1.
std::string amount(std::uint64_t n, std::string_view unit) { return std::to_string(n) + " " + plural(n, unit); }

// Tenths as "x.y".
std::string tenths_text(std::uint64_t tenths) { return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10); }

// Rules 4 and 5 of the generic-name test, on an already lower-cased name.
bool looks_generated(std::string_view lower) {
  // Only the first dash splits the name, and what follows must be at least six ASCII letters or
  // digits with no further dash: "desktop-4f7k2m" matches, "win-my-studio" doesn't.
  if (auto dash = lower.find('-'); dash != std::string_view::npos) {
    std::string_view before = lower.substr(0, dash);
    std::string_view after = lower.substr(dash + 1);
    if ((before == "win" || before == "laptop" || before == "desktop") && after.size() >= 6 &&
        std::all_of(after.begin(), after.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); })) {
      return true;
    }
  }
  // Looks at each piece between separators for a long hex run. The digit requirement keeps real
  // words out: "3f9a1c07" counts as generated, "deadbeef" doesn't.
  size_t start = 0;
  while (start <= lower.size()) {
    size_t end = lower.find_first_of("-_.", start);
    // The last piece ends at the end of the text, which puts `start` one past the size and ends
    // the loop.
    if (end == std::string_view::npos) end = lower.size();
    std::string_view piece = lower.substr(start, end - start);
    if (piece.size() >= 8 && std::all_of(piece.begin(), piece.end(), is_hex_digit) &&
        std::any_of(piece.begin(), piece.end(), is_ascii_digit)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

std::string_view window_version() { return LK_GUI_VERSION; }

// Walks the format once and never rescans inserted text, so an argument that itself contains "{}"
// is kept as it is. Placeholders beyond the last argument stay in the output, and surplus
// arguments are ignored.
std::string fill(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    if (format.compare(i, 2, "{}") == 0 && arg != args.end()) {
      out += *arg++;
      i += 2;
    } else {
      out += format[i++];
    }
  }
  return out;
}

// ---- buttons ----

ViewButton make_button(std::string id, std::string label, bool primary) {
  return ViewButton{std::move(id), std::move(label), primary, std::nullopt};
}

ViewButton make_button_with_arg(std::string id, std::string label, bool primary, std::string arg) {
  return ViewButton{std::move(id), std::move(label), primary, std::move(arg)};
}

std::vector<ViewButton> join_buttons(const std::vector<ViewButton>& first, const std::vector<ViewButton>& second) {
  std::vector<ViewButton> out = first;
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

std::vector<ViewButton> without_link_recheck(const std::vector<ViewButton>& list) {
  std::vector<ViewButton> out;
  for (const auto& b : list) {
    if (b.id != "link_recheck") out.push_back(b);
  }
  return out;
}

// Clears the flag on later primaries without reordering: flags (false, true, true) become (false,
// true, false). A list without a primary stays that way, which matters after joining two lists
// that each had one.
void keep_first_primary(std::vector<ViewButton>& list) {
  bool seen = false;
  for (auto& b : list) {
    if (b.primary && seen) b.primary = false;
    seen = seen || b.primary;
  }
}

// ---- words and numbers ----

std::string plural(std::uint64_t n, std::string_view word) {
  std::string out(word);
  if (n != 1) out += 's';
  return out;
}

std::string track_count_text(std::uint64_t n) { return amount(n, "track"); }

std::string byte_size_text(std::uint64_t n) {
  // Integer rounding (half up) so the text never depends on binary fractions.
  if (n < 1000) return std::to_string(n) + " B";
  // Rounding happens after the unit is picked, so values just below a limit keep the smaller unit:
  // 1,499 gives "1 KB", 1,500 gives "2 KB" and 999,999 gives "1000 KB".
  if (n < 1'000'000) return std::to_string((n + 500) / 1000) + " KB";
  // Works in tenths of a megabyte: 1,250,000 becomes 13 tenths, shown as "1.3 MB".
  if (n < 100'000'000) return tenths_text((n + 50'000) / 100'000) + " MB";
  if (n < 1'000'000'000) return std::to_string((n + 500'000) / 1'000'000) + " MB";
  // Rounds by looking at the remainder instead of adding half first, since that addition could
  // wrap for sizes near the 64-bit limit. For 1,950,000,000 the quotient is 19 and the remainder
  // rounds it up to 20, shown as "2.0 GB".
  return tenths_text(n / 100'000'000 + (n % 100'000'000 >= 50'000'000 ? 1 : 0)) + " GB";
}

std::string growing_size_text(std::optional<std::uint64_t> size) {
  if (!size) return "…";
  return byte_size_text(*size) + "…";
}

// Null stays null rather than becoming an empty text, so the caller can still tell that there is
// nothing to add.
std::optional<std::string> comma_suffix(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ", " + *text;
}

std::string time_left_text(std::uint64_t seconds) {
  if (seconds < 60) {
    // Zero is shown as one second, so the text never says "0 seconds".
    const std::uint64_t s = std::max<std::uint64_t>(seconds, 1);
    return "About " + amount(s, "second") + " left";
  }
  // Minutes round up, so the estimate doesn't promise too little: 61 seconds gives "2 minutes".
  // The branch below tests seconds, not minutes, so 3,599 gives "60 minutes" while 3,600 gives "1
  // hour 0 minutes".
  const std::uint64_t minutes = seconds / 60 + (seconds % 60 ? 1 : 0);
  if (seconds < 3600) return "About " + amount(minutes, "minute") + " left";
  return "About " + amount(minutes / 60, "hour") + " " + amount(minutes % 60, "minute") + " left";
}

// There is no comma before the final "or": three names read "A, B or C".
std::string join_with_or(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  if (names.size() == 1) return names.front();
  std::string out;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out + " or " + names.back();
}

// A present but empty text is kept. band_or differs here, as it treats an empty name like a
// missing one.
std::string text_or(const std::optional<std::string>& text, std::string_view def) {
  return text ? *text : std::string(def);
}

std::string ingest_failed_text(const std::optional<std::string>& message, bool tracks) {
  if (message) return *message;
  if (tracks) {
    return "Your band's page couldn't turn those tracks into a song. Check that the audio files are complete, then "
           "press Try again.";
  }
  return "Your band's page couldn't turn this into songs. Check that the file is complete, then press Try again.";
}

// Null means there is nothing to celebrate. Counts must match the list exactly, so 5 gives a
// sentence and 6 gives none, and a jump from 4 to 6 skips that milestone.
std::optional<std::string> milestone_text(bool counted, std::uint64_t n, std::string_view band) {
  if (!counted) return std::nullopt;
  if (n == 1) return "Your first session is in. Nice work, " + std::string(band) + "!";
  static constexpr std::uint64_t kMilestones[] = {5, 10, 25, 50, 100, 250, 500};
  if (std::find(std::begin(kMilestones), std::end(kMilestones), n) != std::end(kMilestones)) {
    return "Session number " + std::to_string(n) + " is in. " + std::string(band) + " is on a roll!";
  }
  return std::nullopt;
}

std::string sound_check_progress_text(std::uint64_t done, std::uint64_t total) {
  return std::to_string(done) + " of " + std::to_string(total) + " " + plural(total, "track") + " done.";
}

std::string bitwig_save_hint(const std::optional<std::string>& name) {
  std::string rest = (name && !name->empty()) ? "Larkspire renames it to " + *name + " once you close it."
                                              : std::string("Larkspire renames it once you close it.");
  return "Bitwig will ask where to save — any name is fine. " + rest;
}

// Appends to `text` with a leading space, so `text` should already hold a finished sentence.
void take_key_sentence(std::string& text, const TakeKey& take_key) {
  std::string words;
  for (size_t i = 0; i < take_key.key.size(); ++i) {
    const char c = take_key.key[i];
    if (c == '_') {
      words += ' ';
      continue;
    }
    // Splits joined words where a capital follows a small letter: "ScrollLock" becomes "Scroll
    // Lock". "Page_Up" gets just one space, because the character before the "U" is the
    // underscore.
    if (c >= 'A' && c <= 'Z' && i > 0 && take_key.key[i - 1] >= 'a' && take_key.key[i - 1] <= 'z') words += ' ';
    words += c;
  }
  if (take_key.how == "xfce") {
    text += " You can also press " + words + " to start and stop a take.";
  } else {
    text += " Your band's take key is " + words + ", but this computer can't use it by itself yet.";
  }
}

std::string band_or(const std::optional<std::string>& band, std::string_view def) {
  return (band && !band->empty()) ? *band : std::string(def);
}

std::uint32_t whole_percent(double percent) {
  if (!(percent > 0)) return 0;  // negative and NaN
  // Converting a double beyond the target's range is undefined behaviour, so large values and
  // infinity are capped first. Other values are cut, not rounded: 99.9 gives 99, so 100 appears
  // only once it is really reached.
  if (percent >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(percent);
}

// ---- times ----

std::string unix_to_rfc3339(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and
  // remainder -1, corrected to day -1 and 86,399, which prints as 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // Counts days from 1 March of year 0 in blocks of 400 years, each exactly 146,097 days long.
  // Subtracting 146,096 first makes the division round down for negative days, so `doe` stays
  // within 0 to 146,096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, which gives a year of the block from 0 to 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are numbered from March as 0, which puts the leap day at the end of the year. That lets
  // one linear formula cover the uneven month lengths.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so the civil year
  // is one higher.
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
  return buf;
}

namespace {

// A signed decimal number over the whole of `digits`: an optional sign, then only digits.
std::optional<std::int64_t> read_signed(std::string_view digits) {
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // At most 18 digits, so the value stays below 10^18 and neither the multiplication nor the
  // negation can overflow.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Two digits exactly (the hours and minutes of an offset).
std::optional<std::int64_t> read_two(std::string_view s) {
  if (s.size() != 2 || !is_ascii_digit(s[0]) || !is_ascii_digit(s[1])) return std::nullopt;
  return (s[0] - '0') * 10 + (s[1] - '0');
}

// Insists on a leading digit before handing over to read_signed, which would otherwise accept a
// sign: "+5" is refused here.
std::optional<std::int64_t> read_unsigned(std::string_view s) {
  if (s.empty() || !is_ascii_digit(s.front())) return std::nullopt;
  return read_signed(s);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The inverse of the calculation in unix_to_rfc3339, with the same March-based year. For
  // 1970-01-01 the year becomes 1969, so era is 4, yoe 369, doy 306 and doe 135,080; 4 * 146,097 +
  // 135,080 - 719,468 is 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (text.size() < 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  const auto year = read_unsigned(text.substr(0, 4));
  const auto month = read_unsigned(text.substr(5, 2));
  const auto day = read_unsigned(text.substr(8, 2));
  const auto hour = read_unsigned(text.substr(11, 2));
  const auto minute = read_unsigned(text.substr(14, 2));
  const auto second = read_unsigned(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // The fraction is checked and then dropped, so the result is the whole second. A point without
  // digits after it is refused.
  std::string_view rest = text.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    std::size_t n = 1;
    while (n < rest.size() && is_ascii_digit(rest[n])) ++n;
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto oh = read_two(rest.substr(1, 2));
    const auto om = read_two(rest.substr(4, 2));
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is how far local time runs ahead of UTC, so it is subtracted at the end:
    // 12:00:00+02:00 gives an offset of 7,200 and ends up as 10:00:00 UTC.
    offset = (*oh * 60 + *om) * 60 * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

// ---- upload steps ----

std::vector<ViewStep> make_steps(const std::vector<std::string_view>& labels, std::size_t stage, bool all_done) {
  std::vector<ViewStep> out;
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string status = all_done ? "done" : i < stage ? "done" : i == stage ? "on" : "todo";
    out.push_back(ViewStep{std::string(labels[i]), std::move(status)});
  }
  return out;
}

std::vector<ViewStep> upload_steps(std::size_t stage) { return make_steps({"Export", "Upload", "Check", "Songs"}, stage, false); }

std::vector<ViewStep> saved_session_steps(std::size_t stage) {
  return make_steps({"Saved", "Upload", "Check", "Songs"}, stage, false);
}

// ---- paths and names ----

std::string display_path(std::string_view path, const std::optional<std::string>& home, std::string_view os) {
  if (!home) return std::string(path);
  if (os != "linux") {
    // Windows: the home folder matches ignoring ASCII case, and the rest is shown with "\".
    std::string_view home1 = trim_trailing(*home, "\\/");
    // The size test must come before the character at that position is read. Requiring a separator
    // there keeps a sibling folder whose name merely starts with the home folder's name from
    // matching.
    if (!home1.empty() && home1.size() < path.size() && (path[home1.size()] == '\\' || path[home1.size()] == '/') &&
        std::equal(home1.begin(), home1.end(), path.begin(),
                   [](char a, char b) { return ascii_lower(a) == ascii_lower(b); })) {
      std::string rest(path.substr(home1.size() + 1));
      std::replace(rest.begin(), rest.end(), '/', '\\');
      return rest;
    }
  }
  // Also reached for other systems when the block above found no match, so a path equal to the
  // home folder still becomes "Home folder". A home of just "/" trims to nothing and leaves the
  // path whole.
  std::string_view home2 = trim_trailing(*home, "/");
  if (home2.empty()) return std::string(path);
  if (path == home2) return "Home folder";
  if (path.size() > home2.size() && path.starts_with(home2) && path[home2.size()] == '/') {
    return std::string(path.substr(home2.size() + 1));
  }
  return std::string(path);
}

std::string folder_phrase(std::string_view path) {
  std::string_view trimmed = trim_trailing(path, "/\\");
  const size_t cut = trimmed.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
  // A path made only of separators, such as "/", has no last part and lands here as well.
  if (last.empty() || last == "~") return "your home folder";
  if (last == "Practice") return "your Practice folder";
  return "the folder '" + std::string(last) + "'";
}

bool is_generic_name(std::string_view name) {
  const std::string lower = text::unicode_lower(name);
  // The limit counts bytes of the lower-cased UTF-8 text, not letters, so names with multi-byte
  // letters reach it sooner.
  if (lower.empty() || lower.size() > 24) return true;
  if (std::none_of(lower.begin(), lower.end(), is_ascii_letter)) return true;
  static constexpr std::string_view kNames[] = {"pc",        "host",      "linux",       "ubuntu",
                                                "debian",    "fedora",    "localhost",   "archlinux",
                                                "raspberrypi", "localhost.localdomain"};
  if (std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames)) return true;
  return looks_generated(lower);
}

// Narrower than is_generic_name: only empty and generated-looking names are replaced, so "ubuntu"
// is kept here. The name is returned as given, with its own case and surrounding spaces.
std::string name_unless_generic(std::string_view name, std::string_view fallback) {
  const std::string lower = text::unicode_lower(text::trim_white_space(name));
  if (lower.empty() || looks_generated(lower)) return std::string(fallback);
  return std::string(name);
}

// ---- band-server addresses ----

std::optional<std::string> server_base(std::string_view address) {
  std::string_view trimmed = text::trim_white_space(address);
  auto url = url::parse_url(trimmed);
  if (!url || !web_scheme(url->scheme) || !url->host || url->host->empty() || !url->username.empty() ||
      !url->password.empty()) {
    return std::nullopt;
  }
  // Parsing only decides whether the address is acceptable. The result is the caller's own text
  // without trailing slashes, so a path such as "/" plus a page name can be appended without
  // doubling the slash.
  return std::string(trim_trailing(trimmed, "/"));
}

std::optional<std::string> whats_new_address(std::string_view address) {
  auto base = server_base(address);
  if (!base) return std::nullopt;
  return *base + "/whats-new";
}

std::optional<std::string> help_page_url(std::string_view address, std::optional<std::string_view> anchor) {
  auto base = server_base(address);
  if (!base) return std::nullopt;
  if (!anchor) return *base + "/help";
  static constexpr std::string_view kAnchors[] = {"setup", "export", "connection", "uploads", "updates"};
  // An unknown anchor gives no link instead of the top of the help page, so a new help section
  // must be added to this list before a link to it can appear.
  if (std::find(std::begin(kAnchors), std::end(kAnchors), *anchor) == std::end(kAnchors)) return std::nullopt;
  return *base + "/help#" + std::string(*anchor);
}

std::optional<ViewLink> help_link(std::string_view address, std::string_view label, std::string_view anchor) {
  auto url = help_page_url(address, anchor);
  if (!url) return std::nullopt;
  return ViewLink{std::string(label), std::move(*url)};
}

void set_help_links(ViewModel& view, const std::optional<std::string>& address,
                    const std::vector<HelpLinkSpec>& links, bool with_folder_help) {
  const std::string_view addr = address ? std::string_view(*address) : std::string_view();
  view.help_url = help_page_url(addr, std::nullopt);
  view.tray.help_url = view.help_url;
  auto base = server_base(addr);
  view.setup_url = base ? std::optional<std::string>(*base + "/setup") : std::nullopt;
  // A what's-new address already in the view wins, so anything that sets one must do so before
  // this call. The other link fields are overwritten each time.
  if (!view.about.whats_new_url) view.about.whats_new_url = whats_new_address(addr);
  // Clearing first makes a second call replace the links instead of adding to them.
  view.help.clear();
  for (const auto& l : links) {
    if (auto link = help_link(addr, l.label, l.anchor)) view.help.push_back(std::move(*link));
  }
  view.folder_help =
      with_folder_help ? help_link(addr, "How to export from your music program", "export") : std::nullopt;
}

// Stripping the trailing slashes leaves exactly one before the query. Without a session id, or
// with an address of slashes alone, there is no link.
std::optional<std::string> session_page_url(const std::optional<std::string>& session_id, std::string_view address) {
  std::string_view stripped = trim_trailing(address, "/");
  if (!session_id || stripped.empty()) return std::nullopt;
  return std::string(stripped) + "/?s=" + *session_id;
}

std::string first_scalars(std::string_view s, std::size_t n) {
  size_t i = 0;
  // next_scalar moves `i` on by one character, so the limit counts characters and the cut doesn't
  // split a multi-byte one. Shorter texts are returned whole.
  for (size_t count = 0; count < n && i < s.size(); ++count) text::next_scalar(s, i);
  return std::string(s.substr(0, i));
}

std::optional<std::string> build_report_url(std::string_view address, const ReportFacts& facts) {
  auto base = server_base(address);
  if (!base) return std::nullopt;
  auto url = url::parse_url(*base + "/report");
  if (!url) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  auto add = [&](std::string name, std::string_view value, std::size_t limit) {
    // Empty values leave their parameter out altogether. Long ones are cut to `limit` characters
    // before they go into the query, which keeps the link's length bounded.
    if (!value.empty()) pairs.emplace_back(std::move(name), first_scalars(value, limit));
  };
  pairs.emplace_back("src", "runner");
  add("rv", facts.rv ? std::string_view(*facts.rv) : std::string_view(), 31);
  add("wv", facts.wv, 31);
  add("state", facts.state, 40);
  add("err", facts.err ? text::trim_white_space(*facts.err) : std::string_view(), 200);
  add("file", facts.file ? std::string_view(*facts.file) : std::string_view(), 500);
  url::append_query_pairs(*url, pairs);
  return url::serialize_url(*url);
}

bool same_origin(std::string_view link, std::string_view address) {
  auto l = url::parse_url(link);
  auto a = url::parse_url(address);
  if (!l || !a || !web_scheme(l->scheme) || !web_scheme(a->scheme)) return false;
  if (!l->username.empty() || !l->password.empty()) return false;
  if (l->scheme != a->scheme) return false;
  // The parser lower-cases special hosts already; compare in lower case all the same.
  auto lower_host = [](const std::optional<std::string>& h) {
    return h ? std::optional<std::string>(text::unicode_lower(*h)) : std::nullopt;
  };
  if (lower_host(l->host) != lower_host(a->host)) return false;
  // A missing port means the scheme's default, so an address with port 443 written out matches an
  // https link without one. The scheme is known to be http or https by now, which the dereference
  // of default_port relies on.
  if (l->port.value_or(*url::default_port(l->scheme)) != a->port.value_or(*url::default_port(a->scheme))) return false;
  std::string_view base_path = trim_trailing(a->path, "/");
  // When the address has a path, the link must lie at or below it. The next character must be a
  // slash, so base "/band" accepts "/band/x" but not "/bandits".
  if (base_path.empty()) return true;
  return l->path == base_path || (l->path.starts_with(base_path) && l->path.size() > base_path.size() &&
                                  l->path[base_path.size()] == '/');
}

// ---- versions ----

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  std::string_view s = text::trim_white_space(text);
  std::uint64_t parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    // Catches texts with too few parts: after "1.2" the next start is 4, past the size of 3. Text
    // after the third number is ignored, so "1.2.3-beta" reads as 1, 2, 3.
    if (start > s.size()) return std::nullopt;
    size_t end = s.find_first_of(".-+", start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view piece = s.substr(start, end - start);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_ascii_digit)) return std::nullopt;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    // from_chars reports a number too large for 64 bits, and the whole version is then refused.
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    start = end + 1;
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

bool is_older_version(std::string_view a, std::string_view b) {
  auto va = parse_version_triple(a);
  auto vb = parse_version_triple(b);
  if (va && vb) return *va < *vb;
  // Without two readable versions there is no order, so any difference counts as older. "dev"
  // against "1.2.0" is therefore true both ways round.
  return a != b;
}

// ---- music programs ----

bool recipe_is_automatic(const SetupRecipe& recipe) {
  return !recipe.native_steps.empty() || recipe.tier == "tested" || recipe.tier == "exports_dawproject_untested";
}

RecipeIndex::RecipeIndex(const Setup* setup) {
  if (!setup) return;
  const auto& recipes = setup->recipes;
  // By id, and by position among equal ids, so the first recipe of an id leads its run.
  std::vector<std::pair<std::string_view, std::size_t>> order;
  order.reserve(recipes.size());
  for (std::size_t i = 0; i < recipes.size(); ++i) order.emplace_back(recipes[i].id, i);
  // Sorting pairs orders by id and then by position. Ids b, a, b give (a,1), (b,0), (b,2), so the
  // entry for b points at recipe 0, and by_id_ ends up sorted as the binary search in lookup
  // needs.
  std::sort(order.begin(), order.end());
  for (const auto& [id, i] : order) {
    const SetupRecipe& r = recipes[i];
    if (!by_id_.empty() && by_id_.back().id == id) {
      // `first` stays with the earliest recipe, while `native` becomes true if any recipe of that
      // id has native steps. find and any_native can therefore disagree about one id.
      by_id_.back().native = by_id_.back().native || !r.native_steps.empty();
    } else {
      // Stores a pointer into setup->recipes, so that list must not be changed or freed while the
      // index is in use.
      by_id_.push_back(Entry{id, &r, !r.native_steps.empty()});
    }
  }
}

const RecipeIndex::Entry* RecipeIndex::lookup(std::string_view id) const {
  auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                             [](const Entry& e, std::string_view key) { return e.id < key; });
  return it != by_id_.end() && it->id == id ? &*it : nullptr;
}

const SetupRecipe* RecipeIndex::find(std::string_view id) const {
  const Entry* e = lookup(id);
  return e ? e->first : nullptr;
}

bool RecipeIndex::any_native(std::string_view id) const {
  const Entry* e = lookup(id);
  return e && e->native;
}

ProgramsInUse programs_in_use(const Setup* setup, const RecipeIndex& recipes) {
  ProgramsInUse out;
  if (!setup) return out;
  std::vector<const SetupRecipe*> candidates;
  // A chosen program stands alone and isn't tested for being automatic. If nothing is chosen, or
  // its id has no recipe, the detected programs are used instead, limited to automatic ones.
  const SetupRecipe* chosen = setup->chosen ? recipes.find(*setup->chosen) : nullptr;
  if (chosen) {
    candidates.push_back(chosen);
  } else {
    for (const auto& found : setup->detected) {
      const SetupRecipe* r = recipes.find(found.id);
      if (r && recipe_is_automatic(*r)) candidates.push_back(r);
    }
  }
  for (const SetupRecipe* r : candidates) {
    (r->native_steps.empty() ? out.others : out.native).push_back(r);
  }
  return out;
}

}  // namespace lk::gui
