/*
 * Each pass stats a session file and its audio folders into `SessionFacts`, compares them with the
 * facts kept in `ScanState` and takes the session through a chain of gates: settled, saved with
 * its audio, not skipped, parsed and complete, known to the server or not, recent, held. A gate
 * that stops it ends that session's turn with a note, an outcome or silence. The gates run from
 * cheap to costly, so a file is parsed only after its metadata has passed. Since waits are
 * measured between passes, the same `ScanState` must be handed in each time.
 */
#include "runner/daemon/native_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/text/utf8.hpp"
#include "runner/daemon/native_discovery.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/pack/session_read.hpp"

namespace lk::daemon {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kUnsavedGapNs = 2'000'000'000;
constexpr std::int64_t kRecentNoteSecs = 600;
constexpr std::int64_t kUnsavedNoteSecs = 86400;
constexpr std::int64_t kOlderSecs = 604800;
constexpr auto kMissingWait = std::chrono::seconds(90);

enum Priority : int { kRecording = 1, kUnsaved = 2, kFound = 3, kTrouble = 4 };

bool is_audio_extension(std::string_view name) {
  const auto ext = name_extension(name);
  // The longest listed extension has four letters, so this bound only rejects early, before the
  // copy.
  if (!ext || ext->size() > 15) return false;
  std::string l = *ext;
  for (auto& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 9> kAudio{"wav", "wave", "w64", "aif", "aiff", "caf", "flac", "mp3", "ogg"};
  return std::find(kAudio.begin(), kAudio.end(), l) != kAudio.end();
}

std::int64_t signed_ns(const struct stat& st) { return static_cast<std::int64_t>(upload::modified_ns(st)); }

// Clamped at zero: a `then` later than `now` counts as no time passed, so a wait never ends early.
std::chrono::nanoseconds since(Instant now, Instant then) { return now > then ? now - then : std::chrono::nanoseconds(0); }

// Negative for a file dated in the future, which then passes the `<=` age limits and counts as
// recent.
std::int64_t age_secs(std::int64_t now_unix, std::int64_t ns) { return now_unix - ns / 1'000'000'000; }

// The map orders its keys by priority and then by time, so its last element is the note to show;
// assignment through `[]` is what lets a later candidate replace an equal key.
struct NoteBoard {
  std::map<std::pair<int, std::int64_t>, status::SessionNote> filed;
  void file(int priority, std::int64_t newest, status::SessionNote note) { filed[{priority, newest}] = std::move(note); }
};

// Splits at both kinds of slash because a source can be a Windows path: "C:\x\Gtr.wav" gives
// "Gtr.wav".
std::string_view after_last_separator(std::string_view s) {
  const std::size_t at = s.find_last_of("/\\");
  return at == std::string_view::npos ? s : s.substr(at + 1);
}

}  // namespace

std::string missing_message(std::string_view name, std::string_view file, std::string_view track, std::size_t more,
                            std::string_view program) {
  const std::string rest = more == 0 ? std::string() : fmt::format(" (and {} more)", more);
  return fmt::format(
      "'{}' is missing a recording: {} (for the track '{}'){}. Put it back in the session's folder, or open the "
      "session in {} and save it again.",
      name, file, track, rest, program);
}

// Adds to `acc` without resetting it, so `kMaxAudioFiles` limits all folders of one session
// together. A folder that cannot be opened adds nothing, and subfolders are not entered.
void add_audio_stats(const fs::path& folder, AudioStats& acc) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dfd = ::dirfd(dir);
  while (acc.count < kMaxAudioFiles) {
    const dirent* e = ::readdir(dir);
    if (!e) break;
    // Some file systems report no entry type, so the same test is repeated on the stat result
    // below.
    if (e->d_type == DT_DIR || e->d_type == DT_LNK) continue;
    const std::string_view name(e->d_name);
    if (!is_audio_extension(name)) continue;
    struct stat st{};
    // Without following links, a link shows up as a link and is dropped on the next line; a file
    // that has vanished since the listing is passed over.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    acc.latest_ns = std::max(acc.latest_ns, signed_ns(st));
    acc.bytes += static_cast<std::uint64_t>(st.st_size);
    ++acc.count;
  }
  ::closedir(dir);
}

// Uses metadata only and opens no session file. No value means the path is gone, is not a regular
// file or has no parent folder, and the scan then forgets the session.
std::optional<SessionFacts> read_session_facts(const SessionCandidate& candidate) {
  struct stat st{};
  if (::stat(candidate.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  SessionFacts facts;
  facts.saved_ns = signed_ns(st);
  facts.size = static_cast<std::uint64_t>(st.st_size);
  const fs::path folder = candidate.path.parent_path();
  if (folder.empty()) return std::nullopt;
  AudioStats acc;
  if (candidate.program == NativeProgram::Reaper) {
    add_audio_stats(folder, acc);
    list_folder(folder, kMaxReaperFolderEntries, [&](std::string_view name, unsigned char kind) {
      bool is_dir = kind == DT_DIR;
      // When the listing gives no type, `lstat` decides; it does not follow links, so a linked
      // folder is not entered.
      if (kind == DT_UNKNOWN) {
        struct stat sub{};
        is_dir = ::lstat((folder / name).c_str(), &sub) == 0 && S_ISDIR(sub.st_mode);
      }
      if (is_dir) add_audio_stats(folder / name, acc);
      return true;
    });
  } else {
    const fs::path interchange = folder / "interchange";
    // The entry type is not checked: for a plain file the "audiofiles" path below it cannot be
    // opened and adds nothing.
    list_folder(interchange, SIZE_MAX, [&](std::string_view name, unsigned char) {
      add_audio_stats(interchange / name / "audiofiles", acc);
      return true;
    });
    fs::path pending = candidate.path;
    pending.replace_extension(".pending");
    if (candidate.path.extension().empty()) pending = fs::path(candidate.path.native() + ".pending");
    struct stat pst{};
    // A pending file older than the session file is ignored; equal times count as pending.
    facts.pending_capture = ::stat(pending.c_str(), &pst) == 0 && S_ISREG(pst.st_mode) && signed_ns(pst) >= facts.saved_ns;
  }
  facts.audio_latest_ns = acc.latest_ns;
  facts.audio_bytes = acc.bytes;
  return facts;
}

ScanResult scan_native_session(ScanState& state, const ScanInputs& in) {
  ScanResult result;
  state.unsettled = 0;
  // Null pointers in `in` stand for empty collections; these are static so that the references
  // below stay valid.
  static const std::vector<SessionCandidate> kNone;
  static const std::set<std::string> kEmpty;
  const auto& candidates = in.candidates ? *in.candidates : kNone;
  const auto& known = in.known ? *in.known : kEmpty;
  const auto& asked = in.asked ? *in.asked : kEmpty;
  {
    // Forgetting unlisted paths makes a session that comes back settle from the start.
    std::set<fs::path> listed;
    for (const auto& c : candidates) listed.insert(c.path);
    std::erase_if(state.entries, [&](const auto& e) { return !listed.contains(e.first); });
  }
  NoteBoard notes;

  for (const auto& c : candidates) {
    const auto facts = read_session_facts(c);
    if (!facts) {
      state.entries.erase(c.path);
      continue;
    }
    ScanEntry& entry = state.entries[c.path];
    bool unsettled = false;
    // `changed_at` is the pass that noticed the change, not the file's own time. With a settle
    // time of 30 s, a change noticed at 0 s is still unsettled at 29 s and settled at 30 s.
    if (!entry.facts || *entry.facts != *facts) {
      entry.facts = *facts;
      entry.changed_at = in.now;
      unsettled = true;
    } else if (since(in.now, entry.changed_at) < state.settle) {
      unsettled = true;
    }
    const std::int64_t newest = std::max(facts->saved_ns, facts->audio_latest_ns);
    const std::string display = session_display_name(c.path);
    const auto note = [&](std::string note_state) {
      status::SessionNote n;
      n.program = std::string(native_program_name(c.program));
      n.name = display;
      n.state = std::move(note_state);
      n.key = session_path_id(c.path);
      return n;
    };

    if (unsettled) {
      ++state.unsettled;
      // The parse and both waits belong to the earlier version of the files, so all three start
      // over.
      entry.parsed.reset();
      entry.ready_since.reset();
      entry.missing_since.reset();
      if (age_secs(in.now_unix, newest) <= kRecentNoteSecs) notes.file(kRecording, newest, note("recording"));
      continue;
    }
    // Audio exactly 2,000,000,000 ns newer than the session file still passes; one nanosecond more
    // counts as unsaved.
    if (facts->audio_latest_ns - facts->saved_ns > kUnsavedGapNs || facts->pending_capture) {
      entry.parsed.reset();
      entry.ready_since.reset();
      if (age_secs(in.now_unix, facts->audio_latest_ns) <= kUnsavedNoteSecs) notes.file(kUnsaved, newest, note("unsaved"));
      continue;
    }
    // Tested before the read, so a skipped session costs no parse.
    if (in.skip && in.skip(c, *facts)) {
      entry.parsed.reset();
      continue;
    }
    if (entry.parsed && (entry.parsed->size != facts->size || entry.parsed->saved_ns != facts->saved_ns)) {
      entry.parsed.reset();
      entry.ready_since.reset();
    }
    if (!entry.parsed) {
      auto read = in.reader ? in.reader(c.path) : upload::read_session_file(c.path);
      // A failed read is not cached: the next pass reads again, and the note stays until a read
      // succeeds.
      if (!read) {
        auto n = note("problem");
        n.message = read.error().to_string();
        notes.file(kTrouble, newest, std::move(n));
        continue;
      }
      // These pointers reach into `read`, so they must not be used after it is moved into the
      // cache below.
      std::vector<const upload::SessionRecording*> missing;
      for (const auto& r : read->recordings)
        if (!r.file) missing.push_back(&r);
      if (!missing.empty()) {
        // The wait starts at the first read that finds audio missing. An incomplete parse is not
        // cached, so later passes see files that have turned up.
        if (!entry.missing_since) entry.missing_since = in.now;
        if (since(in.now, *entry.missing_since) < kMissingWait) {
          if (age_secs(in.now_unix, newest) <= kRecentNoteSecs) notes.file(kRecording, newest, note("recording"));
        } else {
          auto n = note("missing");
          n.message = missing_message(display, after_last_separator(missing.front()->source), missing.front()->track,
                                      missing.size() - 1, native_program_name(c.program));
          notes.file(kTrouble, newest, std::move(n));
        }
        continue;
      }
      entry.missing_since.reset();
      entry.parsed = ParsedCache{std::make_shared<const upload::SessionFile>(std::move(*read)), in.now, facts->size,
                                 facts->saved_ns};
    }
    const auto& parsed = entry.parsed->session;
    if (known.contains(parsed->key)) {
      result.outcomes.emplace_back(ScanAlreadySent{c.path, c.program, facts->size, facts->saved_ns, parsed->key});
      // With the parse released, a later pass reads the file again unless `in.skip` stops it
      // first.
      entry.parsed.reset();
      continue;
    }
    // Repeated on each pass until the key is in `asked` or `known`; the hold below cannot start
    // before then.
    if (!asked.contains(parsed->key)) {
      result.outcomes.emplace_back(ScanAskServer{parsed->key});
      continue;
    }
    // A time before 1970 becomes 0 here, since a negative value would wrap to a huge unsigned one.
    const std::uint64_t saved_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(facts->saved_ns, 0));
    const auto found = [&] {
      return FoundSession{c.path, c.program, session_path_id(c.path), parsed, facts->size, saved_ns,
                          saved_ns / 1'000'000'000};
    };
    const std::int64_t saved_secs = static_cast<std::int64_t>(saved_ns / 1'000'000'000);
    if (in.now_unix - saved_secs > kOlderSecs) {
      const std::pair<std::uint64_t, std::int64_t> version{facts->size, facts->saved_ns};
      // Exactly seven days is not yet older. An older session is reported again only when its size
      // or saved time differs from the last report.
      if (entry.older_reported != version) {
        entry.older_reported = version;
        result.outcomes.emplace_back(ScanOlder{found()});
      }
      continue;
    }
    // The hold runs from the first pass that gets this far, not from the save.
    if (!entry.ready_since) entry.ready_since = in.now;
    if (in.skip_key && *in.skip_key == session_path_id(c.path)) {
      entry.parsed.reset();
      entry.ready_since.reset();
      result.outcomes.emplace_back(ScanSkipped{c.path, c.program, facts->size, facts->saved_ns});
      continue;
    }
    const auto waited = since(in.now, *entry.ready_since);
    if (waited < state.hold) {
      auto n = note("found");
      // With a hold of 10 s of which 4 s have passed, this is now plus 6; parts of a second are
      // cut off.
      n.send_at = in.now_unix + std::chrono::duration_cast<std::chrono::seconds>(state.hold - waited).count();
      notes.file(kFound, newest, std::move(n));
      continue;
    }
    // The parse stays cached: a session that is not taken now (the server does not take
    // sessions yet, or the first run's answer is awaited) is offered again after its next hold
    // without reading the file again while it is unchanged.
    result.outcomes.emplace_back(ScanReady{found()});
    entry.ready_since.reset();
  }
  if (!notes.filed.empty()) result.note = std::move(notes.filed.rbegin()->second);
  return result;
}

}  // namespace lk::daemon
