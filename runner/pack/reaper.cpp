/*
 * Turns a project's text into recordings and key lines in one pass over its lines, keeping a stack
 * of the open blocks. Lines inside an item collect into one `Item`, which becomes recording uses
 * when its block closes, so the order of most lines within it does not matter. Key lines are held
 * in a short form and counted as they come, and are written out in full after the pass. File
 * lookups also wait until then, because the record path may stand after the items that need it.
 */
#include "runner/pack/reaper.hpp"

#include <sys/stat.h>

#include <cmath>

#include "common/text/utf8.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/pack/path_names.hpp"

namespace lk::upload {
namespace {

constexpr const char* kNotReaper = "That is not a Reaper project file.";
// Stands for "no block": the parent of an outermost block, or the path of a line outside all
// blocks.
constexpr size_t kNoPath = static_cast<size_t>(-1);

std::optional<std::string> token(const std::vector<std::string>& t, size_t i) {
  if (i < t.size()) return t[i];
  return std::nullopt;
}

// Matches the exact spelling, including case. Changing this list changes the key lines of existing
// projects, and so whatever is derived from them.
bool is_key_keyword(std::string_view k) {
  for (const char* w : {"NAME", "MUTE", "LOOP", "TAKE", "FILE", "SOFFS", "LENGTH", "VOLPAN", "MUTESOLO", "POSITION",
                        "PLAYRATE", "STARTPOS", "SAMPLERATE", "RECORD_PATH"})
    if (k == w) return true;
  return false;
}

// A missing or unreadable value counts as zero, so a damaged mute line leaves the item or track
// audible.
bool nonzero_number(const std::optional<std::string>& v) {
  if (!v) return false;
  auto n = parse_decimal(*v);
  return n && *n != 0;
}

// What is known of the item being read. Each file is paired with the source start in force when
// its line was read. `takes` begins at 1 because the first take has no TAKE line of its own.
struct Item {
  std::vector<std::pair<std::string, double>> files;
  double offset = 0;
  double length = 0;
  int takes = 1;
  double source_start = 0;
  bool muted = false;
  bool loop = false;
  bool rate_changed = false;
};

}  // namespace

// `has` records that a quote was opened, so "" yields an empty token instead of none. Quotes may
// start inside a token: ab"c d"e is the one token abc de. A quote that is not closed runs to the
// end of the line.
std::vector<std::string> split_rpp_line(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool has = false;
  char32_t quote = 0;
  size_t i = 0;
  while (i < line.size()) {
    size_t at = i;
    char32_t c = text::next_scalar(line, i);
    if (quote) {
      if (c == quote) quote = 0;
      else cur.append(line.substr(at, i - at));
      continue;
    }
    if (c == U'"' || c == U'\'' || c == U'`') {
      quote = c;
      has = true;
    } else if (text::is_white_space(c)) {
      if (has || !cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it must be cleared before the next token.
      cur.clear();
      has = false;
    } else {
      cur.append(line.substr(at, i - at));
    }
  }
  if (has || !cur.empty()) out.push_back(std::move(cur));
  return out;
}

double parse_number_or_zero(const std::optional<std::string>& t) {
  if (!t) return 0;
  return parse_decimal(*t).value_or(0);
}

// An absolute source is looked up just where it says. A relative one is tried in `folder` first
// and then below the record path, so a file beside the project wins over one of the same name
// there.
std::optional<std::filesystem::path> find_reaper_recording_file(const std::string& source,
                                                                 const std::filesystem::path& folder,
                                                                 const std::string& record_path) {
  // A zero byte would end the name early once it is passed to the system as a C string.
  if (source.find('\0') != std::string::npos || !is_session_audio_name(source)) return std::nullopt;
  std::filesystem::path src(source);
  if (src.is_absolute()) {
    if (names_regular_file(src)) return src;
    return std::nullopt;
  }
  if (has_parent_component(source)) return std::nullopt;
  std::filesystem::path first = folder / src;
  if (names_regular_file(first)) return first;
  // The record path comes from the project too and gets the same checks as the source; one that
  // fails them is ignored.
  if (!record_path.empty() && record_path.find('\0') == std::string::npos &&
      !std::filesystem::path(record_path).is_absolute() && !has_parent_component(record_path)) {
    std::filesystem::path second = folder / record_path / src;
    if (names_regular_file(second)) return second;
  }
  return std::nullopt;
}

Result<SessionReadout> parse_reaper_project(std::string_view bytes, const std::filesystem::path& folder) {
  // `rest` and `line` are views into this string, so it has to outlive the loop.
  const std::string text = text::lossy_utf8(bytes);
  {
    // Leading white space is skipped by scalar values, as the line reader does.
    size_t i = 0;
    size_t start = 0;
    while (i < text.size()) {
      start = i;
      if (!text::is_white_space(text::next_scalar(text, i))) break;
      // Moves past the white space just read, so a text of nothing else leaves `start` at its end
      // and fails the comparison below.
      start = i;
    }
    if (std::string_view(text).substr(start).substr(0, 15) != "<REAPER_PROJECT") return fail(kNotReaper);
  }

  SessionReadout out;
  std::vector<std::string> blocks;
  // Every key line begins with the names of the open blocks, so deep nesting repeats them on
  // each line. The lines are kept as the open path (an index into `paths`) and their own text
  // until all are counted; only then, within the bound, are they written out.
  struct Path {
    size_t parent = kNoPath;
    std::string name;
    uint64_t size = 0;  // of the joined names, "/" between them
  };
  // Entries stay after their blocks close, since pending lines still refer to them by index.
  std::vector<Path> paths;
  std::vector<size_t> open_paths;  // parallel to `blocks`
  // The lines' own texts in one buffer, and the open path of each (kNoPath: the text alone).
  KeyLines pending;
  std::vector<size_t> pending_paths;
  // The exact size of the finished key lines, with one more byte for each line.
  uint64_t total = 0;
  std::string track_name = kDefaultTrackName;
  bool track_muted = false;
  std::optional<Item> item;
  std::string record_path;

  // Works on the state at the item's end, so a MUTE line after the source still counts. Start is
  // source start plus offset: 5 and 1.5 with length 2 give 6.5 to 8.5. Several files, takes,
  // looping or a changed rate mark the use as whole.
  auto finish_item = [&](const Item& it) {
    if (it.muted || track_muted || it.files.empty()) return;
    const bool whole = it.files.size() > 1 || it.takes >= 2 || it.loop || it.rate_changed;
    for (const auto& [file, pos] : it.files) {
      std::string path = file;
      for (char& c : path)
        if (c == '\\') c = '/';
      if (!is_session_audio_name(path)) continue;
      const double start = pos + it.offset;
      add_recording_use(out.recordings, path, track_name, start, start + it.length, whole);
    }
  };

  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_white_space(line);
    if (line.empty()) continue;

    // A ">" with no open block is ignored. Closing an item uses the track's mute state as read so
    // far, so MUTESOLO has to come before the items it silences.
    if (line == ">") {
      if (blocks.empty()) continue;
      std::string name = std::move(blocks.back());
      blocks.pop_back();
      open_paths.pop_back();
      if (name == "ITEM" && item) {
        finish_item(*item);
        item.reset();
      }
      continue;
    }
    if (line.front() == '<') {
      auto tokens = split_rpp_line(line.substr(1));
      std::string name = tokens.empty() ? "" : tokens[0];
      blocks.push_back(name);
      const size_t parent = open_paths.empty() ? kNoPath : open_paths.back();
      // The extra 1 is the "/" between parent and name: "REAPER_PROJECT/TRACK" has 14 + 1 + 5 = 20
      // bytes.
      const uint64_t parent_size = parent == kNoPath ? 0 : paths[parent].size + 1;
      paths.push_back(Path{parent, name, parent_size + name.size()});
      open_paths.push_back(paths.size() - 1);
      if (name == "ITEM") {
        item = Item{};
      } else if (name == "TRACK") {
        track_name = kDefaultTrackName;
        track_muted = false;
      } else if (name == "SOURCE" && item) {
        // Nested sources start afresh, so a STARTPOS in an outer block does not reach a FILE in an
        // inner one.
        item->source_start = 0;
      }
      continue;
    }

    auto tokens = split_rpp_line(line);
    if (tokens.empty()) continue;
    const std::string& kw = tokens[0];
    if (is_key_keyword(kw)) {
      const size_t path = open_paths.empty() ? kNoPath : open_paths.back();
      pending.append("#");
      bool first = true;
      for (const auto& t : tokens) {
        // Braced tokens hold identifiers that may differ between otherwise equal projects. VOLPAN
        // 1 {X} 0 is kept as "#VOLPAN 1 0".
        if (t.starts_with('{')) continue;
        if (!first) pending.append(" ");
        pending.append(t);
        first = false;
      }
      pending.end_line();
      pending_paths.push_back(path);
      total += (path == kNoPath ? 0 : paths[path].size) + pending.back().size() + 1;
    } else if (kw == "MARKER") {
      pending.append("MARKER ");
      // Keeps at most four values after the keyword; a marker line carries no block path.
      for (size_t t = 1; t < tokens.size() && t <= 4; ++t) {
        if (t > 1) pending.append(" ");
        pending.append(tokens[t]);
      }
      pending.end_line();
      pending_paths.push_back(kNoPath);
      total += pending.back().size() + 1;
    }
    // The count only grows: a project past the bound is refused as soon as it gets there,
    // before the rest of its lines are kept.
    if (total > kMaxKeyLineBytes) return fail(kSessionTooLargeText);

    const std::string top = blocks.empty() ? "" : blocks.back();
    auto value = token(tokens, 1);
    if (kw == "NAME" && top == "TRACK") {
      track_name = value.value_or(kDefaultTrackName);
    } else if (kw == "MUTESOLO" && top == "TRACK") {
      track_muted = nonzero_number(value);
    } else if (top == "ITEM" && item) {
      if (kw == "MUTE") item->muted = nonzero_number(value);
      else if (kw == "LOOP") item->loop = parse_number_or_zero(value) != 0;
      else if (kw == "TAKE") item->takes += 1;
      else if (kw == "SOFFS") item->offset = parse_number_or_zero(value);
      else if (kw == "LENGTH") item->length = parse_number_or_zero(value);
      else if (kw == "PLAYRATE") {
        // A missing or unreadable rate counts as changed. The tolerance lets differently written
        // forms of 1 pass as unchanged.
        auto n = value ? parse_decimal(*value) : std::nullopt;
        if (!n || std::fabs(*n - 1.0) > 1e-9) item->rate_changed = true;
      }
    } else if (top == "SOURCE" && item) {
      if (kw == "STARTPOS") item->source_start = parse_number_or_zero(value);
      else if (kw == "FILE" && value) item->files.emplace_back(*value, item->source_start);
    }
    // Accepted directly inside the outermost block; a later line replaces an earlier one.
    if (kw == "RECORD_PATH" && blocks.size() == 1) record_path = value.value_or("");
  }

  // `total` holds one extra byte for each line, so taking off the line count leaves the text
  // bytes.
  out.key_lines.reserve(pending.size(), total - pending.size());
  std::vector<size_t> chain;
  for (size_t i = 0; i < pending.size(); ++i) {
    chain.clear();
    // Climbs from the innermost block to the outermost, so the loop below goes backwards to write
    // the outermost name first. A line without a path has an empty chain and is written as its
    // text alone.
    for (size_t at = pending_paths[i]; at != kNoPath; at = paths[at].parent) chain.push_back(at);
    for (size_t c = chain.size(); c-- > 0;) {
      if (c + 1 != chain.size()) out.key_lines.append("/");
      out.key_lines.append(paths[chain[c]].name);
    }
    out.key_lines.append(pending[i]);
    out.key_lines.end_line();
  }

  for (auto& [source, rec] : out.recordings) rec.file = find_reaper_recording_file(source, folder, record_path);
  return out;
}

}  // namespace lk::upload
