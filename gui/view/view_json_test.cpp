/*
 * Checks the JSON text that view_json makes from a ViewModel in two ways: by reading it back
 * through the strict parser, and by searching the raw text for exact fragments. Parsing shows
 * structure, key order and values, while the raw search pins what a parser hides, such as spacing,
 * number form and explicit nulls. Each test builds its own views from the defaults and sets just
 * the fields it looks at, so the tests share no state.
 */
#include "gui/view/view_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json/json.hpp"

namespace lk::gui {
namespace {

json::Value parse(const std::string& text) {
  auto v = json::parse_strict(text);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros leave with a plain return, which a
  // function with a result can't do. After a failed parse the test is marked failed and carries on
  // with a default Value.
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value{};
}

// Keeps the order in which the parser lists the members, so comparing the result with a literal
// list checks order as well as presence.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [k, _] : object.members) out.push_back(k);
  return out;
}

TEST(ViewJson, FreshViewHasEveryKeyInOrder) {
  const std::string text = view_json(ViewModel{});
  const json::Value v = parse(text);
  ASSERT_EQ(v.kind, json::Value::Kind::Object);
  const std::vector<std::string> want = {
      "screen", "tint", "tone", "icon", "title", "sub", "row", "progress", "indeterminate", "bar_tone", "stats",
      "steps", "note", "problem", "retry_at", "details", "songs", "buttons", "foot_left", "foot_right",
      "finished_at", "practice_url", "server_url", "help_url", "help", "folder_help", "report_url", "report_link",
      "show_folders", "other", "setup_card", "ack", "bitwig_card", "ardour_note", "last_line", "computer",
      "setup_url", "pair", "form", "other_ways", "runner_version", "folders", "folders_editable", "badge", "guide",
      "checked", "stack_buttons", "about", "banner", "celebrate", "choices", "share", "tray"};
  // Adding a field to ViewModel means changing both the list above and this number.
  ASSERT_EQ(want.size(), 53u);
  EXPECT_EQ(keys(v), want);
  // Sweeps over all the keys instead of naming the lists one by one, so a new list field that
  // doesn't start empty fails here too.
  for (const auto& [k, value] : v.members) {
    SCOPED_TRACE(k);
    if (value.kind == json::Value::Kind::Array) {
      EXPECT_TRUE(value.items.empty());
    }
    if (k == "about" || k == "tray") {
      EXPECT_EQ(value.kind, json::Value::Kind::Object);
    }
  }
  // These are the std::optional fields of ViewModel. Each must be written as null when absent,
  // because leaving the key out would break the fixed key set.
  for (const char* optional : {"row", "progress", "note", "problem", "retry_at", "songs", "finished_at",
                               "practice_url", "server_url", "help_url", "folder_help", "report_url", "report_link",
                               "setup_card", "ack", "bitwig_card", "ardour_note", "last_line", "setup_url", "pair",
                               "form", "runner_version", "badge", "banner", "celebrate", "share"}) {
    EXPECT_TRUE(v.find(optional)->is_null()) << optional;
  }
  EXPECT_EQ(keys(*v.find("about")),
            (std::vector<std::string>{"version", "window_version", "runner_version", "server_version", "server_host",
                                      "status", "status_text", "tone", "latest_version", "notes", "managed", "error",
                                      "update_button", "via_package", "needs_parts", "can_setup", "copyright",
                                      "whats_new_url", "can_check"}));
  EXPECT_EQ(keys(*v.find("tray")),
            (std::vector<std::string>{"tint", "title", "sub", "tooltip", "paused", "can_toggle_pause", "watch_path",
                                      "can_choose_folder", "can_start", "can_share", "practices_url", "help_url",
                                      "report_url", "can_setup"}));
  // The raw start and end of the text pin what the parsed checks can't see: no spaces between
  // tokens, and "tray" as the last key, hence the two closing braces.
  EXPECT_TRUE(text.starts_with(R"({"screen":"idle","tint":"ok","tone":"good","icon":"folder","title":"","sub":"",)"
                               R"("row":null,"progress":null,"indeterminate":false,"bar_tone":"accent","stats":[],)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("tray":{"tint":"ok","title":"","sub":"","tooltip":"","paused":false,)"
                             R"("can_toggle_pause":false,"watch_path":null,"can_choose_folder":false,)"
                             R"("can_start":false,"can_share":false,"practices_url":null,"help_url":null,)"
                             R"("report_url":null,"can_setup":false}})"))
      << text;
}

TEST(ViewJson, ProgressNumbers) {
  struct Case {
    double value;
    const char* text;
  };
  // Covers the three forms: whole values gain ".0", 100.0 / 3 needs all 17 significant digits to
  // read back as the same double, and NaN and the infinities become null since JSON has no number
  // for them.
  const Case cases[] = {{100, "100.0"},
                        {0, "0.0"},
                        {25, "25.0"},
                        {37.5, "37.5"},
                        {100.0 / 3, "33.333333333333336"},
                        {std::nan(""), "null"},
                        {std::numeric_limits<double>::infinity(), "null"},
                        {-std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    ViewModel v;
    v.progress = c.value;
    // The closing comma is part of the search, so extra digits after the expected number, such as
    // "25.00" for "25.0", don't match.
    EXPECT_NE(view_json(v).find(std::string(",\"progress\":") + c.text + ","), std::string::npos) << c.text;
  }
}

TEST(ViewJson, NestedRecordsAndButtonsWithoutArgument) {
  ViewModel v;
  v.buttons = {ViewButton{"rescan", "Try again", true, std::nullopt},
               ViewButton{"open_link", "Open", false, "https://x.example/a"}};
  v.row = ViewRow{"Band", "The Larks", std::nullopt, true};
  v.steps = {ViewStep{"Export", "done"}};
  v.songs = 4;
  // A present but default record differs from an absent one: it is written as an object with empty
  // strings and nulls, not as null.
  v.pair = PairView{};
  v.banner = ViewBanner{"New", "accent", std::nullopt};
  const std::string text = view_json(v);
  EXPECT_NE(text.find(R"("buttons":[{"id":"rescan","label":"Try again","primary":true,"arg":null},)"
                      R"({"id":"open_link","label":"Open","primary":false,"arg":"https://x.example/a"}],)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("row":{"left":"Band","right":"The Larks","right_pill":null,"left_mono":true},)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("steps":[{"label":"Export","status":"done"}],)"), std::string::npos);
  EXPECT_NE(text.find(R"("songs":4,)"), std::string::npos);
  EXPECT_NE(text.find(R"("pair":{"user_code":"","uri":"","uri_path":"","expires_at":null,"qr_svg":null,)"
                      R"("approve_url":null,"approved_band":null,"confirm_code":null,"status":""},)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("banner":{"text":"New","tone":"accent","button":null},)"), std::string::npos);
}

TEST(ViewJson, TextsSurviveTheRoundTrip) {
  // Mixes a quote, a backslash, a newline, a tab, multi-byte UTF-8 and a bare control character.
  // The \x01 stands last because a hex escape would swallow hex digits that follow it.
  const std::string tricky = "say \"hi\" \\ back\nslash\t— and …\x01";
  ViewModel v;
  v.title = tricky;
  v.stats = {tricky, ""};
  v.tray.sub = tricky;
  v.form = PairForm{tricky, "Band Room"};
  const std::string text = view_json(v);
  // The newline must appear as an escape. A raw one would also break the promise of compact,
  // single-line text.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const json::Value back = parse(text);
  EXPECT_EQ(back.find("title")->string, tricky);
  EXPECT_EQ(back.find("stats")->items.at(0).string, tricky);
  EXPECT_EQ(back.find("tray")->find("sub")->string, tricky);
  EXPECT_EQ(back.find("form")->find("server")->string, tricky);
}

}  // namespace
}  // namespace lk::gui
