// The native-session scan: one pass over discovery's session files deciding where each stands
// (settling, saved without its audio, unreadable, already on the server, to be asked about,
// older, skipped, about to be sent or ready), with at most one status note for the snapshot.
//
// A session is judged only after its facts (file size and time, its audio files' newest time
// and total size, Ardour's pending capture) stayed unchanged for the settle time; a saved
// session file is parsed at most once per version (size, modified time) while it stays
// complete. Notes are filed under (priority, newest change); the greatest pair wins, a later
// candidate replacing an earlier one on a tie. Priorities: "recording" 1, "unsaved" 2,
// "found" 3, "missing" and "problem" 4.
//
// `ScanState` belongs to the detector and is used from its task only; parsed sessions are
// shared by reference and never changed. The scan never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/async/clock.hpp"
#include "common/error/error.hpp"
#include "runner/daemon/native_records.hpp"
#include "runner/status/records.hpp"

namespace lk::daemon {

using Instant = async::Clock::time_point;

struct SessionFacts {
  std::int64_t saved_ns = 0;
  std::uint64_t size = 0;
  std::int64_t audio_latest_ns = 0;
  std::uint64_t audio_bytes = 0;
  bool pending_capture = false;
  friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};

struct AudioStats {
  std::int64_t latest_ns = 0;
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
};

inline constexpr std::uint64_t kMaxAudioFiles = 20000;
inline constexpr std::size_t kMaxReaperFolderEntries = 500;

struct ParsedCache {
  std::shared_ptr<const upload::SessionFile> session;
  Instant at{};
  std::uint64_t size = 0;
  std::int64_t saved_ns = 0;
};

struct ScanEntry {
  std::optional<SessionFacts> facts;
  Instant changed_at{};
  std::optional<ParsedCache> parsed;
  std::optional<Instant> missing_since;
  std::optional<Instant> ready_since;
  std::optional<std::pair<std::uint64_t, std::int64_t>> older_reported;
};

struct ScanState {
  std::map<std::filesystem::path, ScanEntry> entries;
  std::uint64_t unsettled = 0;
  std::chrono::nanoseconds settle = std::chrono::seconds(30);
  std::chrono::nanoseconds hold = std::chrono::seconds(10);
};

struct ScanReady {
  FoundSession found;
};
struct ScanOlder {
  FoundSession found;
};
struct ScanSkipped {
  std::filesystem::path path;
  NativeProgram program = NativeProgram::Ardour;
  std::uint64_t size = 0;
  std::int64_t saved_ns = 0;
};
struct ScanAlreadySent {
  std::filesystem::path path;
  NativeProgram program = NativeProgram::Ardour;
  std::uint64_t size = 0;
  std::int64_t saved_ns = 0;
  std::string fingerprint;
};
struct ScanAskServer {
  std::string fingerprint;
};
using ScanOutcome = std::variant<ScanReady, ScanOlder, ScanSkipped, ScanAlreadySent, ScanAskServer>;

struct ScanResult {
  std::vector<ScanOutcome> outcomes;
  std::optional<status::SessionNote> note;
};

using ScanSkipTest = std::function<bool(const SessionCandidate&, const SessionFacts&)>;
// Reads a session file; the reader of wave one unless a test injects another.
using SessionReader = std::function<Result<upload::SessionFile>(const std::filesystem::path&)>;

struct ScanInputs {
  Instant now{};
  std::int64_t now_unix = 0;
  const std::vector<SessionCandidate>* candidates = nullptr;
  ScanSkipTest skip;  // empty: never skips
  const std::set<std::string>* known = nullptr;
  const std::set<std::string>* asked = nullptr;
  // The key (`session_path_id`) of the session the user asked to skip: the one the card
  // showed. Only that session is skipped, and only when it is unsent and recent.
  std::optional<std::string> skip_key;
  SessionReader reader;  // empty: read_session_file
};

ScanResult scan_native_session(ScanState& state, const ScanInputs& in);
std::optional<SessionFacts> read_session_facts(const SessionCandidate& candidate);
void add_audio_stats(const std::filesystem::path& folder, AudioStats& acc);

// "'{name}' is missing a recording: {file} (for the track '{track}'){ (and N more)}. Put it back
// in the session's folder, or open the session in {program} and save it again."
std::string missing_message(std::string_view name, std::string_view file, std::string_view track, std::size_t more,
                            std::string_view program);

}  // namespace lk::daemon
