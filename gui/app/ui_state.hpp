// window.json: the window's remembered answers to its own cards and notes (`ShareState`).
//
// `load_ui_state` reads the file once at start and never fails: no path, a missing or
// unreadable file, or any fault in it gives the defaults for all six fields. The file holds one
// JSON value (white space around it allowed): an object whose known keys must have their
// field's type (unknown keys are skipped, a repeated key is a fault), or an array of at most
// six values giving the fields in order. The three numbers must be integers that fit 64 bits
// signed, the two flags true/false, `ardour_told` a string.
//
// `save_ui_state` writes the whole record: the six keys in their order, no white space, no
// final newline, through `platform::write_atomically` (a failed save leaves the old file whole),
// after creating the folder (0700). Callers hold the `share_state` lock while saving.
//
// Thread-safety: plain functions; concurrent saves of one path must be serialised by the
// caller (the `share_state` lock does it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error/error.hpp"
#include "gui/view/inputs.hpp"

namespace lk::gui {

inline constexpr std::string_view kUiStateFileName = "window.json";

// The record's file text.
std::string ui_state_json(const ShareState& state);

// The record a file text gives, or the error that sends the reader to the defaults.
Result<ShareState> parse_ui_state(std::string_view text);

ShareState load_ui_state(const std::optional<std::filesystem::path>& path);

Result<> save_ui_state(const std::filesystem::path& path, const ShareState& state);

}  // namespace lk::gui
