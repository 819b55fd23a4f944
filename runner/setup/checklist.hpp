// Building the setup checklist from the status snapshot: is a supported music program here,
// is a session folder watched, is Bitwig's program link installed and answering, did the last
// session use the band's template, is the take key set up. Nothing is probed: every item comes
// from the snapshot's `setup`, `problem`, `watch`, `program_link` and `take_key` records.
//
// - `build_setup_check`: the items in order (found…, folder, then for Bitwig link_installed,
//   link_answering, template, take_key), every `at` 0; none while the snapshot has no `setup`
//   record (no report is considered then). Reasons are clipped to 160 characters, fixes to 240.
// - `clip_check_text`: drops control characters (below 32, 127, 128-159) and cuts after
//   `limit` Unicode scalar values; no ellipsis.
//
// Pure functions over a snapshot copy; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/setup/setup_check.hpp"
#include "runner/status/snapshot.hpp"

namespace lk::setup {

std::optional<std::vector<SetupCheckItem>> build_setup_check(const status::Snapshot& snapshot);

SetupCheckItem take_key_check(const status::Snapshot& snapshot);

// (program word, program name) of the detected programs with id bitwig, ardour or reaper, in order.
std::vector<std::pair<std::string, std::string>> supported_programs(const std::vector<status::SetupFound>& detected);

std::string clip_check_text(std::string_view text, std::size_t limit);

}  // namespace lk::setup
