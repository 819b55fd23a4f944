// The soundcheck engine: the state of one server-driven sound check, one pass of it, and the
// `sound_check` status record it shows.
//
// When the band's web service says a check is active, the engine starts a `Wizard` over the
// Bitwig session's audio tracks (arming them once per check), walks the players through their
// tracks on the levels of the PipeWire capture (or, without one, the link's meters), carries
// out the server's renames, and once every track is done or skipped and the player confirmed,
// waits for the session to be saved as a Bitwig template: a template newer than the moment of
// the confirmation that stays unchanged for 3 s (looked at once a second) is collected and its
// upload body left in `pending_upload` for the soundcheck task. The stages after the wizard
// (`WizardStep`) outlive the end of a check, so an upload's result stays visible.
//
// Times are seconds (f64) on the soundcheck task's monotonic clock. `save_time` is the wall
// clock in the unit of file times (template_backup.hpp), read through `file_now`.
//
// Thread-safety: one `SoundcheckEngine` lives behind the mutex of its `SharedEngine`.
// `run_engine_pass` holds that mutex for the whole pass; every other function here works on an
// engine whose lock the caller holds. Lock order: the engine's mutex, then the program link's
// (each `LinkSource` operation takes it inside the pass); nothing here takes the status hub's
// lock, and nothing here logs.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runner/soundcheck/capture.hpp"
#include "runner/soundcheck/template_backup.hpp"
#include "runner/soundcheck/wizard.hpp"
#include "runner/status/link_records.hpp"
#include "runner/status/status.hpp"

namespace lk::proglink {
class LinkSource;
}

namespace lk::soundcheck {

inline constexpr std::size_t kMaxLevelEntries = 80;
inline constexpr double kStartEveryS = 2.0;
inline constexpr double kTemplateCheckEveryS = 1.0;
inline constexpr double kTemplateSteadyS = 3.0;
inline constexpr std::uint64_t kDefaultPollMs = 5000;

// The engine's stage beyond the wizard.
struct StepIdle {
  friend bool operator==(const StepIdle&, const StepIdle&) = default;
};
struct StepBlocked {
  std::string reason;  // "no_link" or "no_tracks"
  friend bool operator==(const StepBlocked&, const StepBlocked&) = default;
};
struct StepChecking {
  friend bool operator==(const StepChecking&, const StepChecking&) = default;
};
struct StepSaveTemplate {
  friend bool operator==(const StepSaveTemplate&, const StepSaveTemplate&) = default;
};
struct StepUploading {
  friend bool operator==(const StepUploading&, const StepUploading&) = default;
};
struct StepUploaded {
  std::string template_name;
  std::uint64_t version = 0;
  bool unchanged = false;
  friend bool operator==(const StepUploaded&, const StepUploaded&) = default;
};
struct StepUploadFailed {
  std::string error;
  friend bool operator==(const StepUploadFailed&, const StepUploadFailed&) = default;
};
using WizardStep =
    std::variant<StepIdle, StepBlocked, StepChecking, StepSaveTemplate, StepUploading, StepUploaded, StepUploadFailed>;

// One level sent to the server. Entries made during a check carry "input" (a channel or null).
struct LevelEntry {
  std::uint32_t track = 0;
  bool has_input = false;
  std::optional<std::uint32_t> input;
  float peak_db = kSilenceDb;
  float rms_db = kSilenceDb;
  std::string source;  // "pipewire" or "link"
  friend bool operator==(const LevelEntry&, const LevelEntry&) = default;
};

// The wall clock in file-time units (ns since 1970).
using FileClock = std::function<std::int64_t()>;

struct SoundcheckEngine {
  std::optional<std::int64_t> check_id;  // present: a check is active
  std::optional<Wizard> wizard;
  std::deque<LevelEntry> levels;  // the newest kMaxLevelEntries, oldest first
  std::optional<std::string> interface;
  std::optional<std::string> usb_name;
  std::optional<TemplateCandidate> template_scan;
  double scan_time = 0;
  std::optional<std::string> template_name;  // of the backup being uploaded
  std::optional<std::string> take_key;
  WizardStep step = StepIdle{};
  std::optional<std::string> pending_upload;  // a backup body (compact JSON) for the task
  std::string source = "none";                // "none", "link" or "pipewire"
  double last_start_try = -100;
  double last_template_check = -100;
  std::uint64_t poll_ms = kDefaultPollMs;
  std::optional<std::int64_t> save_time;
  bool live = false;
  bool recording = false;
  bool want_levels = false;
  bool armed_once = false;
  bool confirm = false;
  bool template_has_project = false;
  FileClock file_now = file_time_now;
};

struct SharedEngine {
  std::mutex mutex;
  SoundcheckEngine engine;
};

struct PassResult {
  std::optional<status::SoundInfo> view;
  std::optional<std::string> upload;  // the backup body to send
  std::unique_ptr<LevelSource> capture;
  bool relaying = false;
};

// One pass: the commands in order, the source, a step, the view, the pending upload taken.
PassResult run_engine_pass(SharedEngine& shared, const std::vector<status::SoundCommand>& commands,
                           std::unique_ptr<LevelSource> capture, proglink::LinkSource& link, double now,
                           const std::filesystem::path& home);

void soundcheck_step(SoundcheckEngine& e, double now, LevelSource* capture, proglink::LinkSource& link,
                     const std::filesystem::path& home);

// None when no check is active and the step is idle.
std::optional<status::SoundInfo> soundcheck_view(const SoundcheckEngine& e);

// Only in upload_failed: back to save_template, looking only at templates saved from now on.
void retry_template_backup(SoundcheckEngine& e);

// Skips the first track with index `i` unless it is done; the current track is left.
void skip_track(Wizard& w, std::uint32_t i);

// Appends an entry, dropping the oldest beyond kMaxLevelEntries.
void add_level_entry(SoundcheckEngine& e, LevelEntry entry);

inline bool check_active(const SoundcheckEngine& e) { return e.check_id.has_value(); }
// Levels are being sent to the server.
inline bool relaying(const SoundcheckEngine& e) { return check_active(e) || (e.want_levels && e.live); }
// The task needs a capture: a check is active and the wizard is blocked or checking.
bool levels_needed(const SoundcheckEngine& e);

}  // namespace lk::soundcheck
