/*
 * Checks the window's state file through real files in temporary folders: which texts load as a
 * record and which fall back to defaults, the exact bytes and folder mode of a save, and what a
 * failed save leaves behind. Reading cases go through `load_ui_state`, so a rejected text shows up
 * as a default record, not as an error.
 */
#include "gui/app/ui_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

ShareState with_first_seen() {
  ShareState s;
  s.first_practice_seen = true;
  return s;
}

TEST(UiStateFile, ReadTable) {
  // Every field differs from its default, with a negative number and a text containing quotes, so
  // the last case proves a full round trip through `ui_state_json`.
  ShareState full;
  full.card_hidden_until = -5;
  full.nudge_last = 7;
  full.nudge_dismissed = 9;
  full.setup_card_dismissed = true;
  full.first_practice_seen = true;
  full.ardour_told = "/home/m/Ardour \"x\"";
  // Expected from the array [12,34]: values fill the fields by position and the four absent ones
  // keep their defaults.
  ShareState two;
  two.card_hidden_until = 12;
  two.nudge_last = 34;
  // An expected `{}` means the whole text was refused, even where another key was good. 1e3 is
  // refused although it equals 1000, because it is not written as an integer; 9223372036854775808
  // is one above the largest signed 64-bit value; the seven-value array is one too long.
  const struct {
    std::string text;
    ShareState expected;
  } cases[] = {
      {R"({"first_practice_seen":true})", with_first_seen()},
      {" \t\r\n{\"first_practice_seen\":true}\n ", with_first_seen()},
      {R"({"card_hidden_until":1.5})", {}},
      {R"({"card_hidden_until":1e3})", {}},
      {R"({"card_hidden_until":9223372036854775808})", {}},
      {"[12,34]", two},
      {"[0,0,0,false,false,\"\",1]", {}},
      {R"({"theme":"dark","first_practice_seen":true})", with_first_seen()},
      {R"({"first_practice_seen":true,"first_practice_seen":true})", {}},
      {R"({"ardour_told":null,"first_practice_seen":true})", {}},
      {R"({"setup_card_dismissed":1})", {}},
      {"", {}},
      {"null", {}},
      {"{} {}", {}},
      {"\"text\"", {}},
      {ui_state_json(full), full},
  };
  for (const auto& c : cases) {
    const auto path = testing::make_temp_dir("ui") / "window.json";
    testing::write_file(path, c.text);
    EXPECT_EQ(load_ui_state(path), c.expected) << c.text;
  }
  EXPECT_EQ(load_ui_state(std::nullopt), ShareState{});
  EXPECT_EQ(load_ui_state(testing::make_temp_dir("ui") / "missing.json"), ShareState{});
}

TEST(UiStateFile, SaveWritesTheSixKeysInOrder) {
  const auto dir = testing::sandbox().state_home / "larkspire";
  const auto path = dir / "window.json";
  testing::write_file(testing::sandbox().root / "unused", "");
  ShareState s;
  s.card_hidden_until = 1700000000;
  s.first_practice_seen = true;
  s.ardour_told = "a\nb";
  ASSERT_TRUE(save_ui_state(path, s));
  // In the raw string \n is a backslash and an n, so the line break in `ardour_told` must be
  // escaped in the file.
  EXPECT_EQ(testing::read_file(path),
            R"({"card_hidden_until":1700000000,"nudge_last":0,"nudge_dismissed":0,"setup_card_dismissed":false,)"
            R"("first_practice_seen":true,"ardour_told":"a\nb"})");
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The permission bits are compared alone; the mask drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(load_ui_state(path), s);
}

TEST(UiStateFile, UnknownKeyIsDroppedByTheNextSave) {
  const auto path = testing::make_temp_dir("ui") / "window.json";
  testing::write_file(path, R"({"theme":"dark","nudge_last":3})");
  ShareState s = load_ui_state(path);
  EXPECT_EQ(s.nudge_last, 3);
  ASSERT_TRUE(save_ui_state(path, s));
  EXPECT_EQ(testing::read_file(path).find("theme"), std::string::npos);
}

TEST(UiStateFile, FailedSaveKeepsTheOldFile) {
  const auto dir = testing::make_temp_dir("ui");
  const auto path = dir / "window.json";
  testing::write_file(path, R"({"nudge_last":3})");
  // A folder where the temporary file would go makes the write fail.
  std::filesystem::create_directory(dir / ("window.json.tmp" + std::to_string(::getpid())));
  // The save reports the failure instead of hiding it, and the old text must still be whole
  // afterwards.
  auto saved = save_ui_state(path, ShareState{});
  EXPECT_FALSE(saved);
  EXPECT_EQ(testing::read_file(path), R"({"nudge_last":3})");
}

}  // namespace
}  // namespace lk::gui
