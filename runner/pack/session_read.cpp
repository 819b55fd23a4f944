/*
 * Turns a session path into a SessionFile, or into one sentence that says why it cannot. The
 * extension picks the program, the size is checked before and after reading, and the matching
 * parser supplies recordings and key lines. The recordings then join the key lines in one
 * canonical text, which is hashed piece by piece. The same emitter serves the readable text and
 * the digest, so the two cannot drift apart.
 */
#include "runner/pack/session_read.hpp"

#include <algorithm>

#include "common/codec/hex.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/utf8.hpp"
#include "runner/pack/ardour.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/pack/path_names.hpp"
#include "runner/pack/reaper.hpp"

namespace lk::upload {

// Case does not matter, and the last extension decides: Song.Rpp is a Reaper file, Song.rpp.bak is
// none, and .rpp counts as a name without extension.
std::optional<SessionProgram> session_program_for(const std::filesystem::path& path) {
  auto ext = extension_text(path);
  if (!ext) return std::nullopt;
  std::string lower = ascii_lower(*ext);
  if (lower == "ardour") return SessionProgram::Ardour;
  if (lower == "rpp") return SessionProgram::Reaper;
  return std::nullopt;
}

// A plain text search, not a parse, and case-sensitive. For Ardour either a MIDI default-type
// anywhere is enough, or a Source tag and a MIDI type on the same line.
bool mentions_midi(SessionProgram program, std::string_view bytes) {
  if (program == SessionProgram::Reaper) return bytes.find("<SOURCE MIDI") != std::string_view::npos;
  if (bytes.find("default-type=\"midi\"") != std::string_view::npos) return true;
  std::string text = text::lossy_utf8(bytes);
  std::string_view rest = text;
  // Both texts must share a line; otherwise an audio Source and an unrelated MIDI type elsewhere
  // would count together.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("<Source ") != std::string_view::npos && line.find("type=\"midi\"") != std::string_view::npos)
      return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

namespace {
// Feeds the canonical key text to `put` in pieces of about 64 KiB: the key may digest tens of
// MiB of lines, which need not be copied into one text first, nor handed on one by one.
template <class Put>
void emit_key_text(SessionProgram program, const KeyLines& key_lines, const std::vector<SessionRecording>& recordings,
                   Put&& put) {
  constexpr std::size_t kPiece = 65536;
  std::string buffer;
  buffer.reserve(kPiece);
  // With 60,000 bytes buffered, a piece of 10,000 first flushes the buffer and then starts it
  // anew. A piece above 64 KiB bypasses the buffer, but only after that flush, so the order of the
  // text holds. The callback must accept an empty view.
  auto add = [&](std::string_view piece) {
    if (buffer.size() + piece.size() > kPiece) {
      put(std::string_view(buffer));
      buffer.clear();
    }
    if (piece.size() > kPiece) {
      put(piece);
    } else {
      buffer += piece;
    }
  };
  // Every byte from here on is digested. Changing this line, a separator or the order changes the
  // keys of all sessions.
  add("larkspire-practice-v1\n");
  add(program_word(program));
  add("\n");
  for (std::uint32_t i : key_lines.sorted_order()) {
    add(key_lines[i]);
    add("\n");
  }
  // A missing file or a failed stat counts as size 0 and is no error. Contents are not read, so a
  // recording replaced by one of equal length leaves the key as it was.
  for (const auto& r : recordings) {
    uint64_t size = 0;
    if (r.file) {
      if (auto st = stat_path(*r.file)) size = static_cast<uint64_t>(st->st_size);
    }
    add("src " + r.source + " " + std::to_string(size) + "\n");
  }
  // Hands over the remainder; without it the end of the text would be lost.
  put(std::string_view(buffer));
}
}  // namespace

std::string session_key_text(SessionProgram program, const KeyLines& key_lines,
                             const std::vector<SessionRecording>& recordings) {
  std::string text;
  emit_key_text(program, key_lines, recordings, [&](std::string_view piece) { text += piece; });
  return text;
}

std::string session_key(SessionProgram program, const KeyLines& key_lines,
                        const std::vector<SessionRecording>& recordings) {
  crypto::Sha256 hash;
  emit_key_text(program, key_lines, recordings, [&](std::string_view piece) { hash.update(as_bytes(piece)); });
  const auto digest = hash.finish();
  return codec::hex_encode(digest);
}

namespace {
// Short reads are fine: the loop goes on until end of file or the limit, and never asks for more
// than what is left of the limit.
Result<std::string> read_at_most(const std::filesystem::path& path, size_t limit) {
  auto f = File::open_read(path);
  if (!f) return fail(f.error());
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    auto n = f->read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}
}  // namespace

Result<SessionFile> read_session_file(const std::filesystem::path& path) {
  auto program = session_program_for(path);
  if (!program) return fail("That is not a session file Larkspire can read.");
  auto st = stat_path(path);
  if (!st) return fail("The session file could not be opened: " + st.error().to_string());
  if (static_cast<uint64_t>(st->st_size) > kMaxSessionFileBytes) return fail(kSessionTooLargeText);
  // The one extra byte tells a file of exactly the limit from one that has grown past it.
  auto bytes = read_at_most(path, kMaxSessionFileBytes + 1);
  if (!bytes) return fail("The session file could not be read: " + bytes.error().to_string());
  // The file may have grown since its size was checked; the limit holds for what was read.
  if (bytes->size() > kMaxSessionFileBytes) return fail(kSessionTooLargeText);

  // A bare name such as p.rpp has an empty parent. Joined with t.wav this stays t.wav, which the
  // system resolves against the current folder.
  std::filesystem::path folder = path.parent_path();
  if (path.empty() || path == path.root_path()) folder = ".";

  SessionFile out;
  auto stem = file_stem_bytes(path);
  out.name = stem ? text::lossy_utf8(*stem) : "Session";
  out.path = path;
  out.program = *program;

  Result<SessionReadout> readout = *program == SessionProgram::Ardour ? parse_ardour_session(*bytes, folder)
                                                                      : parse_reaper_project(*bytes, folder);
  if (!readout) return fail(readout.error());
  // Checked only when no recording was found, so sessions that mix audio and MIDI pass. A session
  // with neither also passes, with an empty list.
  if (readout->recordings.empty() && mentions_midi(*program, *bytes))
    return fail(
        "This session only has MIDI tracks. Larkspire needs recorded audio: record or bounce the tracks to audio, "
        "then save.");
  for (auto& [source, rec] : readout->recordings) out.recordings.push_back(std::move(rec));
  // Reads out.recordings, so the recordings must have been moved there first.
  out.key = session_key(*program, readout->key_lines, out.recordings);
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace lk::upload
