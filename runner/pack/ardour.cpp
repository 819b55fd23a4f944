/*
 * Turns the XML text of an Ardour session into key lines describing the arrangement and a map of
 * recordings with the time range used. The document tree is walked once in document order, and a
 * parser object collects sources, routes and regions as elements open and close. Nothing is joined
 * during the walk: source ids become names and positions become seconds only afterwards, so the
 * order of the session's sections does not matter. The key lines are measured against a limit
 * before they are built, then recordings are gathered from unmuted routes and looked up on disk.
 */
#include "runner/pack/ardour.hpp"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <unordered_map>
#include <pugixml.hpp>
#include <vector>

#include "common/text/utf8.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/pack/path_names.hpp"

namespace lk::upload {
namespace {

constexpr const char* kUnreadable = "That Ardour session file could not be read. Save the session again in Ardour.";
constexpr const char* kNotArdour = "That is not an Ardour session file.";
constexpr const char* kUnlisted =
    "The Ardour session refers to a recording it does not list. Open it in Ardour and save it again.";

// The needle must be lower case and begin with "<": only the haystack is folded, and positions
// holding another character are skipped at once.
bool contains_nocase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (hay[i] != '<') continue;
    bool match = true;
    for (size_t j = 0; j < needle.size() && match; ++j) {
      char c = hay[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == needle[j];
    }
    if (match) return true;
  }
  return false;
}

// None covers both an absent attribute and one with a reference that cannot be resolved; an
// attribute that is present but empty gives an empty string. Callers that need the difference use
// this, the others use attr_text.
std::optional<std::string> attr(const pugi::xml_node& node, const char* name) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return std::nullopt;
  return resolve_xml_references(a.value());
}
std::string attr_text(const pugi::xml_node& node, const char* name) { return attr(node, name).value_or(""); }

// Stored under its id in the session. `whole` means that positions are ignored and the entire
// recording counts as used.
struct Source {
  std::string name;
  bool whole = false;
};
struct Route {
  std::string name;
  std::string playlist;
  bool muted = false;
};
// One region as it appears in the key lines, muted or not. `text` ends with the comma-separated
// source ids, which are swapped for names after the walk, because sources may be listed after the
// playlists.
struct RegionKey {
  std::string playlist;
  std::string text;
};
// A region that can be heard, kept with its positions as raw text, since the rates needed to
// convert them may still change during the walk.
struct RegionUse {
  std::string playlist;
  std::string start;
  std::string length;
  std::vector<std::string> sources;
};

// State of the walk. `open` is called on entering an element and `close` on leaving one that had
// children, so `stack` holds the names of the ancestors when `open` examines an element.
struct Parser {
  std::vector<std::string> stack;
  double sample_rate = 48000;
  double superclock = 282240000;
  bool session_seen = false;
  std::map<std::string, Source> sources;
  std::vector<Route> routes;
  // An index into `routes`, meaningful only while `in_audio_route` is set; unlike a pointer it
  // survives growth of the vector.
  size_t route_index = 0;
  bool in_audio_route = false;
  // The id of the playlist being walked. It stays unset outside Session/Playlists and for a
  // playlist without an id, and regions met then are ignored.
  std::optional<std::string> playlist;
  std::vector<RegionKey> region_keys;
  std::vector<RegionUse> region_uses;
  KeyLines key_lines;  // the rate and location lines, in document order

  // Looks only at the two outermost names, so callers check the depth as well.
  bool under(const char* a, const char* b) const { return stack.size() >= 2 && stack[0] == a && stack[1] == b; }

  void open(const pugi::xml_node& node, bool empty) {
    const std::string_view name = node.name();
    const size_t depth = stack.size();
    if (name == "Session" && depth == 0) {
      session_seen = true;
      std::string rate = attr_text(node, "sample-rate");
      // A rate that is not a positive number leaves the default of 48000 in place, which also
      // keeps the later division away from zero. The key line records the text as written.
      if (auto v = parse_decimal(rate); v && *v > 0) sample_rate = *v;
      key_lines.push_back("rate " + rate);
    } else if (name == "TempoMap" && depth == 1) {
      if (auto v = parse_decimal(attr_text(node, "superclocks-per-second")); v && *v > 0) superclock = *v;
    } else if (name == "Location" && depth == 2 && under("Session", "Locations")) {
      key_lines.push_back("loc " + attr_text(node, "name") + "|" + attr_text(node, "start") + "|" +
                          attr_text(node, "end") + "|" + attr_text(node, "flags"));
    } else if (name == "Route" && depth == 2 && under("Session", "Routes")) {
      // A route without an audio playlist is left out altogether. One whose name is missing or
      // cannot be resolved gets the default track name.
      if (auto pl = attr(node, "audio-playlist")) {
        routes.push_back(Route{attr(node, "name").value_or(kDefaultTrackName), *pl, false});
        route_index = routes.size() - 1;
        // An element without children gets no `close`, so setting the flag for it would let it
        // leak into whatever follows.
        if (!empty) in_audio_route = true;
      }
    } else if (name == "MuteMaster" && depth == 3 && in_audio_route) {
      if (attr(node, "muted") == "1") routes[route_index].muted = true;
    } else if (name == "Controllable" && depth == 3 && in_audio_route) {
      auto value = attr(node, "value");
      // Either this control or MuteMaster can mute the route, and neither clears what the other
      // has set. A missing value does not mute.
      if (attr(node, "name") == "mute" && value && *value != "0" && *value != "0.0") routes[route_index].muted = true;
    } else if (name == "Playlist" && depth == 2 && under("Session", "Playlists")) {
      if (!empty) playlist = attr(node, "id");
    } else if (name == "Source" && depth == 2 && under("Session", "Sources")) {
      auto type = attr(node, "type");
      auto id = attr(node, "id");
      auto src_name = attr(node, "name");
      // A missing type counts as audio. Other types are not stored, so their ids are later treated
      // as unknown.
      if ((!type || *type == "audio") && id && src_name) {
        bool whole = is_not_zero_text(attr(node, "channel")) || src_name->find('/') != std::string::npos;
        sources[*id] = Source{*src_name, whole};
      }
    } else if (name == "Region" && depth == 3 && playlist) {
      region(node);
    }
    // Pushed last, so that the depth tests above see ancestors only, and skipped for childless
    // elements to stay balanced with `close`.
    if (!empty) stack.emplace_back(name);
  }

  // The values of source-0, source-1, ... up to the first one missing. The element's attributes
  // are walked once: looking each name up on its own scans them all every time, which a region
  // with tens of thousands of sources turns into minutes.
  static std::vector<std::string> source_ids(const pugi::xml_node& node) {
    constexpr std::string_view kPrefix = "source-";
    // An upper bound for the length of the run. With source-0, source-1 and source-5 the count is
    // 3, index 5 falls outside it, slot 2 stays unset, and two ids are returned.
    size_t count = 0;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
      if (std::string_view(a.name()).starts_with(kPrefix)) ++count;
    // Only indexes below `count` can belong to an unbroken run from 0; the first attribute of
    // each name counts, as a lookup by name would find it.
    std::vector<std::optional<const char*>> first(count);
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      std::string_view n(a.name());
      if (!n.starts_with(kPrefix)) continue;
      n.remove_prefix(kPrefix.size());
      // "source-01" is a different name from "source-1" and must not fill its slot.
      if (n.empty() || (n.size() > 1 && n[0] == '0')) continue;
      size_t index = 0;
      bool digits = true;
      for (char c : n) {
        // Testing the index before each multiplication keeps it below `count` at that point, so a
        // long row of digits stops early instead of overflowing.
        if (c < '0' || c > '9' || index >= count) {
          digits = false;
          break;
        }
        index = index * 10 + static_cast<size_t>(c - '0');
      }
      if (digits && index < count && !first[index]) first[index] = a.value();
    }
    std::vector<std::string> ids;
    for (const auto& raw : first) {
      if (!raw) break;
      auto id = resolve_xml_references(*raw);
      // An id that cannot be resolved counts as missing and ends the run like a gap.
      if (!id) break;
      ids.push_back(std::move(*id));
    }
    return ids;
  }

  void region(const pugi::xml_node& node) {
    std::vector<std::string> ids = source_ids(node);
    std::string joined;
    for (size_t i = 0; i < ids.size(); ++i) joined += (i ? "," : "") + ids[i];
    // Absent attributes leave empty fields, so the number of bars stays the same. The ids must
    // remain the last field, because the last "|" is later used to find them.
    std::string text = attr_text(node, "muted") + "|" + attr_text(node, "opaque") + "|" + attr_text(node, "start") +
                       "|" + attr_text(node, "length") + "|" + attr_text(node, "scale-amplitude") + "|" +
                       attr_text(node, "layering-index") + "|" + joined;
    region_keys.push_back(RegionKey{*playlist, std::move(text)});
    auto type = attr(node, "type");
    // Muted regions still appear in the key lines but use no recording. Only the exact text "1"
    // mutes.
    if ((!type || *type == "audio") && attr(node, "muted") != "1")
      region_uses.push_back(RegionUse{*playlist, attr_text(node, "start"), attr_text(node, "length"), std::move(ids)});
  }

  void close() {
    if (stack.empty()) return;
    std::string name = std::move(stack.back());
    stack.pop_back();
    // Two names left after the pop means the closed element sat at the depth where `open`
    // recognises playlists and routes; deeper elements of the same name change nothing.
    if (stack.size() == 2) {
      if (name == "Playlist") playlist.reset();
      if (name == "Route") in_audio_route = false;
    }
  }

  // A leading "a" marks superclock ticks and a plain number marks samples: with the defaults,
  // "a282240000" and "48000" are both 1 second. Text that is empty, starts with "b" or is not a
  // number gives none, which makes the caller use the whole recording. Call it after the walk,
  // when both rates are settled.
  std::optional<double> seconds(std::string_view t) const {
    if (t.empty() || t.front() == 'b') return std::nullopt;
    if (t.front() == 'a') {
      auto v = parse_decimal(t.substr(1));
      if (!v) return std::nullopt;
      return *v / superclock;
    }
    auto v = parse_decimal(t);
    if (!v) return std::nullopt;
    return *v / sample_rate;
  }
};

}  // namespace

// Missing text gives false, but text that is present and empty gives true.
bool is_not_zero_text(const std::optional<std::string>& text) { return text && *text != "0"; }

std::optional<std::string> resolve_xml_references(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    auto semi = raw.find(';', i);
    // A bare "&" with no later semicolon spoils the whole value, not just that spot.
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view ref = raw.substr(i + 1, semi - i - 1);
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "apos") out += '\'';
    else if (ref == "quot") out += '"';
    else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      // Eight digits fit in 32 bits in either base, so `cp` cannot wrap before the range check
      // below.
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      uint32_t cp = 0;
      for (char d : digits) {
        int v;
        if (d >= '0' && d <= '9') v = d - '0';
        else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        else return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      // Zero, surrogates and values above the Unicode range are not characters that XML can refer
      // to.
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      text::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return std::nullopt;
    }
    // Continuing after the semicolon means the output is not resolved again: "&amp;lt;" becomes
    // "&lt;", not "<".
    i = semi + 1;
  }
  return out;
}

// A name with a slash is accepted only as an absolute path. A bare name is tried in the
// "audiofiles" folder of each entry under "interchange", and the first hit wins, in whatever order
// the file system lists them. Directory errors end the search with none.
std::optional<std::filesystem::path> find_ardour_recording_file(const std::string& name,
                                                                 const std::filesystem::path& folder) {
  if (name.empty() || name.find('\\') != std::string::npos) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    std::filesystem::path p(name);
    if (p.is_absolute() && is_session_audio_name(p) && names_regular_file(p)) return p;
    return std::nullopt;
  }
  if (!is_session_audio_name(name)) return std::nullopt;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder / "interchange", ec);
  if (ec) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::filesystem::path candidate = it->path() / "audiofiles" / name;
    if (names_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<SessionReadout> parse_ardour_session(std::string_view bytes, const std::filesystem::path& folder) {
  if (contains_nocase(bytes, "<!doctype") || contains_nocase(bytes, "<!entity")) return fail(kUnreadable);

  pugi::xml_document doc;
  // No escape processing: references are resolved per attribute, so that one that cannot be
  // resolved makes that attribute count as missing instead of staying in its value.
  pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_minimal, pugi::encoding_utf8);
  if (!parsed) return fail(kUnreadable);

  Parser p;
  // Walks depth first without recursion, so deep nesting cannot exhaust the call stack. Climbing
  // to a parent closes it, and reaching the document node ends the walk.
  pugi::xml_node cur = doc.first_child();
  while (cur) {
    if (cur.type() == pugi::node_element) {
      const bool empty = !cur.first_child();
      p.open(cur, empty);
      if (!empty) {
        cur = cur.first_child();
        continue;
      }
    }
    for (;;) {
      if (pugi::xml_node next = cur.next_sibling()) {
        cur = next;
        break;
      }
      cur = cur.parent();
      if (!cur || cur.type() != pugi::node_element) {
        cur = pugi::xml_node();
        break;
      }
      p.close();
    }
  }

  if (!p.session_seen) return fail(kNotArdour);

  // Every route writes the region lines of its playlist, so routes sharing one playlist
  // repeat them: the lines are sized before any is built, and each playlist's regions are
  // found through an index instead of a scan per route.
  std::unordered_map<std::string_view, std::vector<size_t>> regions_of;
  for (size_t i = 0; i < p.region_keys.size(); ++i) regions_of[p.region_keys[i].playlist].push_back(i);
  const std::vector<size_t> kNone;
  auto regions_for = [&](const std::string& playlist) -> const std::vector<size_t>& {
    auto it = regions_of.find(playlist);
    return it == regions_of.end() ? kNone : it->second;
  };

  // A region line without its route name: the region text with its source ids replaced by the
  // sources' names (unknown ids dropped). `names_size` says how long it will be.
  struct RegionLine {
    size_t bar = 0;  // where the source ids begin, after the last "|"
    uint64_t size = 0;
  };
  auto for_each_name = [&](std::string_view ids, auto&& f) {
    while (true) {
      auto comma = ids.find(',');
      if (auto s = p.sources.find(std::string(ids.substr(0, comma))); s != p.sources.end()) f(s->second.name);
      if (comma == std::string_view::npos) break;
      ids.remove_prefix(comma + 1);
    }
  };
  std::vector<RegionLine> lines(p.region_keys.size());
  for (size_t i = 0; i < p.region_keys.size(); ++i) {
    const std::string& text = p.region_keys[i].text;
    lines[i].bar = text.rfind('|') + 1;
    uint64_t names = 0;
    size_t count = 0;
    for_each_name(std::string_view(text).substr(lines[i].bar), [&](const std::string& n) {
      names += n.size();
      ++count;
    });
    // Must equal what is written below. "0||0|48000|||102" has its ids at offset 13; with 102
    // named "Gtr-1.wav" the size is 13 + 9 = 22, plus one comma between neighbouring names.
    lines[i].size = lines[i].bar + names + (count ? count - 1 : 0);
  }
  std::unordered_map<std::string_view, uint64_t> playlist_bytes;  // the region lines' texts, summed
  for (size_t i = 0; i < p.region_keys.size(); ++i) playlist_bytes[p.region_keys[i].playlist] += lines[i].size;

  uint64_t total = 0;  // every line with its line feed, as the bound counts them
  uint64_t line_count = p.key_lines.size();
  for (std::string_view l : p.key_lines) total += l.size() + 1;
  for (const Route& r : p.routes) {
    total += 6 + r.name.size() + 1 + (r.muted ? 4 : 5) + 1;  // "route {}|true" or "|false", line feed
    const uint64_t count = regions_for(r.playlist).size();
    const uint64_t per_line = 7 + r.name.size() + 1 + 1;  // "region {}|" and the line feed
    total += count * per_line;
    if (count) total += playlist_bytes[r.playlist];
    line_count += 1 + count;
    // Tested after each route, so an oversized session is turned down before any of these lines is
    // built.
    if (total > kMaxKeyLineBytes) return fail(kSessionTooLargeText);
  }

  // The lines go into one text sized once: millions of short region lines then cost their own
  // bytes and an end offset each, within the bound above and a small factor.
  SessionReadout out;
  // `total` includes one line feed per line; subtracting the line count leaves the bytes of text.
  out.key_lines.reserve(line_count, total - line_count);
  for (std::string_view l : p.key_lines) out.key_lines.push_back(l);
  p.key_lines = KeyLines();
  for (const Route& r : p.routes) {
    out.key_lines.append("route ");
    out.key_lines.append(r.name);
    out.key_lines.append(r.muted ? "|true" : "|false");
    out.key_lines.end_line();
    for (size_t i : regions_for(r.playlist)) {
      const std::string& text = p.region_keys[i].text;
      out.key_lines.append("region ");
      out.key_lines.append(r.name);
      out.key_lines.append("|");
      out.key_lines.append(std::string_view(text).substr(0, lines[i].bar));
      bool first = true;
      for_each_name(std::string_view(text).substr(lines[i].bar), [&](const std::string& n) {
        if (!first) out.key_lines.append(",");
        out.key_lines.append(n);
        first = false;
      });
      out.key_lines.end_line();
    }
  }
  // A second route on a playlist repeats the first one's uses exactly, and a repeated use
  // changes no recording (the first use fixes the track), so each playlist is walked once.
  std::unordered_map<std::string_view, std::vector<size_t>> uses_of;
  for (size_t i = 0; i < p.region_uses.size(); ++i) uses_of[p.region_uses[i].playlist].push_back(i);
  for (const Route& r : p.routes) {
    // Skipped without erasing the playlist's uses, so a later unmuted route on the same playlist
    // still finds them.
    if (r.muted) continue;
    auto uses = uses_of.find(r.playlist);
    if (uses == uses_of.end()) continue;
    for (size_t i : uses->second) {
      const RegionUse& u = p.region_uses[i];
      auto start = p.seconds(u.start);
      auto length = p.seconds(std::string_view(u.length).substr(0, u.length.find('@')));
      for (const std::string& id : u.sources) {
        auto s = p.sources.find(id);
        // The key lines drop unknown ids, but here an audible region needs its recording, so the
        // session is refused.
        if (s == p.sources.end()) return fail(kUnlisted);
        // A range is used only when both positions convert and the source allows it; otherwise the
        // use covers the whole recording.
        if (start && length && !s->second.whole)
          add_recording_use(out.recordings, s->second.name, r.name, *start, *start + *length, false);
        else
          add_recording_use(out.recordings, s->second.name, r.name, 0.0, 0.0, true);
      }
    }
    uses_of.erase(uses);
  }
  // Done last, so each recording name is looked up once however many regions use it.
  for (auto& [source, rec] : out.recordings) rec.file = find_ardour_recording_file(source, folder);
  return out;
}

}  // namespace lk::upload
