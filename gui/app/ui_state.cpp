/*
 * Turns a `ShareState` into one line of JSON and back, and moves that text to and from disk.
 * Reading is all or nothing: `parse_ui_state` returns either a full record or the first error, and
 * `load_ui_state` turns any error into defaults. Saving reports its errors to the caller instead.
 */
#include "gui/app/ui_state.hpp"

#include "common/json/json.hpp"
#include "common/platform/files.hpp"

namespace lk::gui {

std::string ui_state_json(const ShareState& s) {
  std::string out = "{\"card_hidden_until\":" + std::to_string(s.card_hidden_until);
  out += ",\"nudge_last\":" + std::to_string(s.nudge_last);
  out += ",\"nudge_dismissed\":" + std::to_string(s.nudge_dismissed);
  out += ",\"setup_card_dismissed\":";
  out += s.setup_card_dismissed ? "true" : "false";
  out += ",\"first_practice_seen\":";
  out += s.first_practice_seen ? "true" : "false";
  // The one free text in the record, so it alone needs quoting and escaping.
  out += ",\"ardour_told\":" + json::quote(s.ardour_told) + "}";
  return out;
}

Result<ShareState> parse_ui_state(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  // The list's order matters: the array form of the file is matched to these keys by position, and
  // `ui_state_json` writes them in the same order.
  auto rec = json::Record::open(*value, "window state",
                                {"card_hidden_until", "nudge_last", "nudge_dismissed", "setup_card_dismissed",
                                 "first_practice_seen", "ardour_told"});
  if (!rec) return std::unexpected(rec.error());
  ShareState s;
  auto card = rec->i64("card_hidden_until");
  auto last = rec->i64("nudge_last");
  auto dismissed = rec->i64("nudge_dismissed");
  auto setup = rec->boolean("setup_card_dismissed");
  auto first = rec->boolean("first_practice_seen");
  auto told = rec->text("ardour_told");
  // Picks the first fault in field order. Each error's address is taken only when that read
  // failed, since `error()` may not be called on a result that holds a value.
  for (const Error* e : {card ? nullptr : &card.error(), last ? nullptr : &last.error(),
                         dismissed ? nullptr : &dismissed.error(), setup ? nullptr : &setup.error(),
                         first ? nullptr : &first.error(), told ? nullptr : &told.error()}) {
    if (e) return std::unexpected(*e);
  }
  // Reached only when all six reads succeeded, so a bad field never leaves a half-filled record.
  s.card_hidden_until = *card;
  s.nudge_last = *last;
  s.nudge_dismissed = *dismissed;
  s.setup_card_dismissed = *setup;
  s.first_practice_seen = *first;
  s.ardour_told = std::move(*told);
  return s;
}

ShareState load_ui_state(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto bytes = platform::read_file(*path);
  if (!bytes) return {};
  auto state = parse_ui_state(*bytes);
  return state ? std::move(*state) : ShareState{};
}

Result<> save_ui_state(const std::filesystem::path& path, const ShareState& state) {
  (void)platform::create_private_dir_all(path.parent_path());  // the write below reports a failure
  auto written = platform::write_atomically(path, ui_state_json(state));
  if (!written) return std::unexpected(std::move(written.error()).context("writing " + path.string()));
  return {};
}

}  // namespace lk::gui
