// The Bitwig session care (`BitwigCare`): names the sessions the program link saved and closed
// once Bitwig no longer has them open, helps the user send a project (open Bitwig's export
// window through the link, or start Bitwig with it), counts the days of Bitwig's own free trial
// with reminders on days 23, 28 and 30, and builds the snapshot's `bitwig` record
// (`status::BitwigInfo`) with its toasts.
//
// The service creates one care when the program-link switch is on (`new_bitwig_care`, then
// `base_folder`) and shares it behind a mutex with the program-link task (care_link.hpp), whose
// blocking step, holding the link's lock and then the care's, hands over the folders and the
// ended sessions and calls `care_tick`.
//
// Only `bitwig.json` (care_file.hpp) outlives the service: the event counter (`n` of the
// renamed, rename_failed, export and toast records), the published record, the pending export,
// the project list and the not-open count start empty at every start. A failed save is
// ignored: the state stays in memory and the next save writes it. The care logs nothing;
// every outcome shows in the record and its toasts.
//
// Not thread-safe by itself: every call holds the care's mutex (taken after the link's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/proglink/care_file.hpp"
#include "runner/proglink/care_io.hpp"
#include "runner/proglink/care_projects.hpp"
#include "runner/status/link_records.hpp"
#include "runner/status/status.hpp"

namespace lk::proglink {

inline constexpr std::int64_t kWaitingMaxAge = 604800;   // a waiting session is dropped after 7 days
inline constexpr std::int64_t kPendingExportAge = 600;   // a send request waits this long for Bitwig
inline constexpr std::int64_t kProjectListAge = 30;      // the trial's project list is this fresh
inline constexpr std::uint32_t kNotOpenSteps = 3;        // steps not open before a rename
inline constexpr std::uint32_t kOpenExportPolls = 2;     // steps seeing the project before its export
inline constexpr std::size_t kUnsentListed = 8;

struct PendingExport {
  std::string name;
  std::int64_t since = 0;
  std::uint32_t polls = 0;  // consecutive steps that saw the project open
  friend bool operator==(const PendingExport&, const PendingExport&) = default;
};

// What one step knows.
struct CareInput {
  std::string today;                   // "YYYY-MM-DD", UTC
  std::string band;                    // empty when unknown
  std::optional<std::string> project;  // the project open in Bitwig, only while connected
  std::int64_t now = 0;                // Unix seconds, never below 0
  bool connected = false;              // the program link is connected
};

// Runs the link's end-session command for the project the care believes is open (the command
// acts on whatever is open): true when Bitwig answered that the session ended.
using ExportOpener = std::function<bool(std::string_view project)>;

struct BitwigCare {
  // Persisted in bitwig.json.
  std::optional<std::int64_t> first_start;
  std::vector<std::uint32_t> reminded;
  std::vector<Saved> waiting;
  std::optional<bool> on_trial;

  bool scanned = false;  // `projects` is current
  std::int64_t scanned_at = 0;
  std::filesystem::path json_path;
  std::vector<std::filesystem::path> folders;
  status::BitwigInfo info;
  std::vector<ProjectEntry> projects;
  std::optional<std::filesystem::path> base_folder;  // "Bitwig Studio" in it when no folder is given
  std::optional<PendingExport> pending;
  std::unique_ptr<CareStorage> storage;
  std::unique_ptr<CareLauncher> launcher;
  SentPaths sent;
  std::uint64_t counter = 0;
  std::uint32_t not_open_ticks = 0;
};

// Reads bitwig.json through the storage (an unusable file gives the empty record).
BitwigCare new_bitwig_care(std::unique_ptr<CareStorage> storage, std::unique_ptr<CareLauncher> launcher,
                           std::filesystem::path json_path, std::vector<std::filesystem::path> folders,
                           SentPaths sent);

// The folders of the detected Bitwig; an empty list means "Bitwig Studio" in the base folder.
// A changed list clears `scanned`.
void set_care_folders(BitwigCare& care, std::vector<std::filesystem::path> folders);
// Queues a closed session for renaming (not an empty name, not one already waiting) and saves.
void add_waiting_session(BitwigCare& care, std::string_view project, std::string_view date, std::string_view band,
                         std::int64_t now);
// One step; returns the record to publish.
const status::BitwigInfo& care_tick(BitwigCare& care, const CareInput& in,
                                    std::span<const status::BitwigRequest> requests, const ExportOpener& open_export);

void care_save(BitwigCare& care);
void care_notice(BitwigCare& care, std::string title, std::string body);
void start_export(BitwigCare& care, std::string_view name, const ExportOpener& open_export);

}  // namespace lk::proglink
