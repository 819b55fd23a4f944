/*
 * Turns JSON fixture tables into view test cases and checks a built view against their
 * expectations. load_view_cases patches each row onto the file's base objects, sends inputs
 * through inputs_from and the snapshot through gui::read_message, and keeps the expectations as
 * text. check_view later parses that text and compares it with the view's own JSON. The helpers
 * throw on bad data, and the two loading functions turn those exceptions into error results.
 */
#include "testing/view_fixtures.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <variant>

#include "gui/client/message.hpp"

namespace lk::testing {
namespace {

using nlohmann::json;

// A missing key and an explicit null both give the default. A value of the wrong type throws
// instead of falling back.
template <class T>
T member(const json& o, const char* key, T def) {
  auto it = o.find(key);
  return (it == o.end() || it->is_null()) ? def : it->get<T>();
}

// Keeps "not given" apart from an empty string: null or absent gives nullopt, "" gives a present
// empty text.
std::optional<std::string> opt_text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

gui::ViewInputs inputs_from(const json& o) {
  gui::ViewInputs in;
  in.computer_name = member<std::string>(o, "computer_name", "");
  if (auto ui = o.find("ui"); ui != o.end() && ui->is_object()) {
    in.ui.card_hidden_until = member<std::int64_t>(*ui, "card_hidden_until", 0);
    in.ui.nudge_last = member<std::int64_t>(*ui, "nudge_last", 0);
    in.ui.nudge_dismissed = member<std::int64_t>(*ui, "nudge_dismissed", 0);
    in.ui.setup_card_dismissed = member<bool>(*ui, "setup_card_dismissed", false);
    in.ui.first_practice_seen = member<bool>(*ui, "first_practice_seen", false);
    in.ui.ardour_told = member<std::string>(*ui, "ardour_told", "");
  }
  in.os = member<std::string>(o, "os", "linux");
  in.home = opt_text(o, "home");
  in.server = opt_text(o, "server");
  in.connected_band = opt_text(o, "connected_band");
  in.celebrated_at = opt_text(o, "celebrated_at");
  in.setup = gui::SetupChoice::from_word(member<std::string>(o, "setup", "auto"));
  if (auto u = o.find("update"); u != o.end() && u->is_object()) {
    // "idle" leaves `in.update` as constructed. Any other unlisted word throws, so a misspelt
    // state can't pass for idle.
    const std::string state = member<std::string>(*u, "state", "idle");
    namespace wu = gui::window_update;
    if (state == "running") in.update = wu::Running{};
    else if (state == "done") in.update = wu::Done{opt_text(*u, "version")};
    else if (state == "cancelled") in.update = wu::Cancelled{};
    else if (state == "failed") in.update = wu::Failed{member<std::string>(*u, "message", ""), opt_text(*u, "detail")};
    else if (state != "idle") throw std::runtime_error("unknown update state " + state);
  }
  in.now = member<std::int64_t>(o, "now", 0);
  in.setup_panel_open = member<bool>(o, "setup_panel_open", false);
  in.runner_starting = member<bool>(o, "runner_starting", false);
  in.update_unit_known = member<bool>(o, "update_unit_known", false);
  in.restart_needed = member<bool>(o, "restart_needed", false);
  in.restarting = member<bool>(o, "restarting", false);
  in.check_pending = member<bool>(o, "check_pending", false);
  in.check_failed_recently = member<bool>(o, "check_failed_recently", false);
  return in;
}

// "a.0.b" -> "/a/0/b"
json::json_pointer pointer(const std::string& path) {
  // Every dot becomes a separator, so a key that itself contains a dot can't be reached. A number
  // such as the 0 in "buttons.0.id" picks an array element.
  std::string p = "/";
  for (char c : path) p += c == '.' ? '/' : c;
  return json::json_pointer(p);
}

}  // namespace

std::filesystem::path view_fixture_dir() { return std::filesystem::path(LK_TESTING_DIR) / "view"; }

Result<gui::ViewInputs> read_view_inputs(std::string_view json_text) {
  try {
    return inputs_from(json::parse(json_text));
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("view inputs: ") + e.what()));
  }
}

// The first row that fails ends the load with an error; no partial table is returned.
Result<std::vector<ViewCase>> load_view_cases(const std::filesystem::path& file) {
  try {
    std::ifstream f(file);
    if (!f) return std::unexpected(Error("can't open " + file.string()));
    const json table = json::parse(f);
    const json base_snapshot = table.value("snapshot", json::object());
    const json base_inputs = table.value("inputs", json::object());
    std::vector<ViewCase> out;
    for (const json& row : table.at("rows")) {
      ViewCase c;
      c.name = row.at("name").get<std::string>();
      json inputs = base_inputs;
      // Patches a copy, so one row's changes don't reach the next. With a base "now" of 50, a row
      // holding {"now": null} removes the key, and inputs_from then falls back to 0.
      if (row.contains("inputs")) inputs.merge_patch(row["inputs"]);
      c.inputs = inputs_from(inputs);
      if (!row.value("no_snapshot", false)) {
        json snap = base_snapshot;
        if (row.contains("snapshot")) snap.merge_patch(row["snapshot"]);
        // Taken before "t" is added below, which only the message reader needs.
        c.snapshot_json = snap.dump();
        snap["t"] = "snapshot";
        // Going through the message reader makes a snapshot it can't read fail here, with the
        // row's name, rather than later as a wrong view.
        auto message = gui::read_message(snap.dump());
        if (!message || !std::holds_alternative<gui::msg::SnapshotLine>(*message)) {
          return std::unexpected(Error(c.name + ": the snapshot line does not read: " + snap.dump()));
        }
        c.snapshot = std::get<gui::msg::SnapshotLine>(*message).snapshot;
      }
      // A row without "expect" yields "{}", for which check_view has nothing to compare.
      c.expect_json = row.value("expect", json::object()).dump();
      out.push_back(std::move(c));
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(Error(file.string() + ": " + e.what()));
  }
}

// Goes on after a mismatch so that one run shows all the problems. Exceptions are not caught here:
// expectation text that isn't JSON, or an operator argument of the wrong type, throws to the
// caller.
std::vector<std::string> check_view(const gui::ViewModel& view, const std::string& expect_json) {
  std::vector<std::string> problems;
  const json got = json::parse(gui::view_json(view));
  const json expect = json::parse(expect_json);
  for (const auto& [path, want] : expect.items()) {
    json have;
    if (path == "button_ids") {
      have = json::array();
      for (const auto& b : got["buttons"]) have.push_back(b["id"]);
    } else {
      const auto ptr = pointer(path);
      // Separates a field that is absent from one that is present and null; only the latter goes
      // on to be compared.
      if (!got.contains(ptr)) {
        problems.push_back(path + ": no such field");
        continue;
      }
      have = got[ptr];
    }
    bool ok;
    // Only an object with exactly one key, starting with "$", is an operator. With a second key
    // beside it, the object is compared literally.
    if (want.is_object() && want.size() == 1 && want.begin().key().starts_with("$")) {
      const std::string op = want.begin().key();
      const json& arg = want.begin().value();
      if (op == "$not_null") {
        // With true, a null field gives true != true and fails, while "x" gives false != true and
        // passes. With false the test is reversed and the field must be null.
        ok = have.is_null() != arg.get<bool>();
      } else if (op == "$starts_with") {
        // The type test comes first, so a number or null counts as a mismatch instead of throwing
        // in get.
        ok = have.is_string() && have.get<std::string>().starts_with(arg.get<std::string>());
      } else if (op == "$contains") {
        ok = have.is_string() && have.get<std::string>().find(arg.get<std::string>()) != std::string::npos;
      } else {
        problems.push_back(path + ": unknown operator " + op);
        continue;
      }
    } else {
      // Whole-value equality: an expected object or array must match completely, extra members
      // included.
      ok = have == want;
    }
    if (!ok) problems.push_back(path + ": expected " + want.dump() + ", got " + have.dump());
  }
  return problems;
}

}  // namespace lk::testing
