// The setup checklist as the web service receives it: its items, the report body, and the
// memory that decides when a report is due.
//
// A checklist is a list of `SetupCheckItem`s, each saying whether one part of this computer's
// set-up is ready (`state`), what was found (`reason`) and what to do (`fix`). The service's
// setup-check task builds a fresh list every pass and keeps a `SetupCheckMemory`:
// - `carry_setup_check_times`: an item equal to one of the previous pass in every field but
//   `at` keeps that item's `at` (the time since when it has stayed the same); any other item
//   gets `at` = now. The new list becomes `current`.
// - `setup_check_due`: due when nothing was accepted yet; else, with a signed difference of
//   Unix seconds, after 1800 s when `current` equals what was sent (`at` included), after
//   60 s when anything changed. A clock set back makes nothing due until it has passed
//   `sent_at` again by the limit.
// - `remember_setup_check`: only after the server accepted a report: `sent` := `current`,
//   `sent_at` := now. A failed report is not remembered, so the next pass is due again.
// `serialize_setup_check_report` writes the body: compact JSON, every object's keys in
// ascending byte order ({"items":[{"at":…,"fix":…,"id":…,"program":…,"reason":…,"state":…}],
// "v":1}), `program` null when the item has none.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lk::setup {

enum class CheckState : std::uint8_t { Ok, Problem, Unknown };
std::string_view check_state_word(CheckState s);  // "ok", "problem", "unknown"

struct SetupCheckItem {
  std::string id;                      // "found", "folder", "link_installed", ...
  std::optional<std::string> program;  // "bitwig", "ardour", "reaper", or none
  CheckState state = CheckState::Unknown;
  std::string reason;
  std::string fix;     // empty when there is nothing to do
  std::int64_t at = 0;  // Unix seconds since when the item has been the same
  friend bool operator==(const SetupCheckItem&, const SetupCheckItem&) = default;
};

struct SetupCheckReport {
  std::uint32_t v = 1;
  std::vector<SetupCheckItem> items;
  friend bool operator==(const SetupCheckReport&, const SetupCheckReport&) = default;
};

struct SetupCheckMemory {
  std::vector<SetupCheckItem> current;                // the latest pass, with its times
  std::optional<std::vector<SetupCheckItem>> sent;    // the last accepted report
  std::int64_t sent_at = 0;                           // Unix seconds of that report
};

// An unchanged list is reported again after this long; a changed one not before the second.
inline constexpr std::int64_t kSetupCheckRefreshSeconds = 1800;
inline constexpr std::int64_t kSetupCheckChangeSeconds = 60;

void carry_setup_check_times(SetupCheckMemory& memory, std::vector<SetupCheckItem> items, std::int64_t now);
bool setup_check_due(const SetupCheckMemory& memory, std::int64_t now);
void remember_setup_check(SetupCheckMemory& memory, std::int64_t now);

// The report of `memory.current` (version 1).
SetupCheckReport setup_check_report(const SetupCheckMemory& memory);

std::string serialize_setup_check_report(const SetupCheckReport& report);

}  // namespace lk::setup
