// The window view's fixture tables: each file under testing/view/ is one table of rows, each row
// a runner snapshot line (or none), the window's `ViewInputs` as JSON and the view fields
// expected from `build_view`.
//
// File form:
//   {"snapshot": {base snapshot line}, "inputs": {base inputs},
//    "rows": [{"name": "...", "snapshot": {merge patch} | absent, "no_snapshot": true | absent,
//              "inputs": {merge patch} | absent, "expect": {"path": value, ...}}, ...]}
// A row's snapshot and inputs are the file's bases with the row's JSON merge patch applied (a
// null member removes a key). Expected paths name fields of the view's JSON text with dots
// ("tray.sub", "buttons.0.id"); the pseudo path "button_ids" is the list of the buttons' ids. A
// value is compared as JSON, except an object {"$starts_with": s}, {"$contains": s} or
// {"$not_null": true}.
//
// Inputs JSON: the `ViewInputs` field names; "ui" holds the `ShareState` fields, "setup" the
// choice word, "update" {"state": "idle"|"running"|"done"|"cancelled"|"failed", "version",
// "message", "detail"}.
//
// Test helpers; not thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.hpp"
#include "gui/client/records.hpp"
#include "gui/view/inputs.hpp"
#include "gui/view/view_model.hpp"

namespace lk::testing {

struct ViewCase {
  std::string name;
  std::optional<gui::Snapshot> snapshot;
  std::string snapshot_json;  // the snapshot line's object without "t" ("" with no snapshot)
  gui::ViewInputs inputs;
  std::string expect_json;  // the row's "expect" object as JSON text
};

// The folder that holds the fixture tables.
std::filesystem::path view_fixture_dir();

Result<std::vector<ViewCase>> load_view_cases(const std::filesystem::path& file);

// Inputs from their JSON text (the form above).
Result<gui::ViewInputs> read_view_inputs(std::string_view json_text);

// One line per expectation the view does not meet; empty when it meets them all.
std::vector<std::string> check_view(const gui::ViewModel& view, const std::string& expect_json);

}  // namespace lk::testing
