/*
 * Checks the checklist logic with fixed clock values passed in as `now`, so no test waits or reads
 * the real time. The tests follow an item from carrying its time, through the due decision and the
 * remembering of a sent list, to the exact bytes of the report body.
 */
#include "runner/setup/setup_check.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace lk::setup {
namespace {

SetupCheckItem item(std::string id, std::string reason, std::optional<std::string> program = std::nullopt,
                    CheckState state = CheckState::Ok) {
  // `fix` stays empty and `at` stays 0, so a test sets them itself where they matter.
  SetupCheckItem i;
  i.id = std::move(id);
  i.program = std::move(program);
  i.state = state;
  i.reason = std::move(reason);
  return i;
}

TEST(SetupCheckTimes, UnchangedItemsKeepTheirTimeAndChangedOnesTakeNow) {
  SetupCheckMemory m;
  carry_setup_check_times(m, {item("found", "Ardour is on this computer.", "ardour"), item("folder", "watching")}, 1000);
  ASSERT_EQ(m.current.size(), 2u);
  EXPECT_EQ(m.current[0].at, 1000);
  EXPECT_EQ(m.current[1].at, 1000);

  // The folder's reason changes; the program item stays the same, also when it moves place.
  carry_setup_check_times(m, {item("folder", "another folder"), item("found", "Ardour is on this computer.", "ardour")},
                          1015);
  // The two items have swapped places: index 0 is now the folder with its new time, index 1 the
  // program item still at 1000.
  EXPECT_EQ(m.current[0].at, 1015);
  EXPECT_EQ(m.current[1].at, 1000);

  // Each of the other fields counts too.
  auto program = item("folder", "another folder", "bitwig");
  auto state = item("folder", "another folder", std::nullopt, CheckState::Problem);
  auto fix = item("folder", "another folder");
  fix.fix = "Do this.";
  auto id = item("template", "another folder");
  for (const auto& changed : {program, state, fix, id}) {
    // A fresh copy for each case keeps the folder's stored time at 1015; sharing one memory would
    // compare each variant with the variant before it.
    SetupCheckMemory copy = m;
    carry_setup_check_times(copy, {changed}, 2000);
    EXPECT_EQ(copy.current[0].at, 2000) << changed.id;
  }
  // The counterpart of the loop: with no field changed, the same call at 2000 must leave 1015 in
  // place.
  SetupCheckMemory copy = m;
  carry_setup_check_times(copy, {item("folder", "another folder")}, 2000);
  EXPECT_EQ(copy.current[0].at, 1015);
}

TEST(SetupCheckDue, Table) {
  const std::vector<SetupCheckItem> list{item("found", "a")};
  auto changed = list;
  // The current list in the table has `at` 0, so this differs from it in the time alone and must
  // still select the 60 s limit.
  changed[0].at = 5;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::optional<std::vector<SetupCheckItem>> sent;
    std::int64_t sent_at;
    std::int64_t now;
    bool due;
  };
  // The limits are inclusive: 11,800 - 10,000 = 1800 is due, 1799 is not. A clock set back gives a
  // negative difference, such as 5,000 - 10,000 = -5,000, which is below both limits. The extreme
  // rows differ by 2^64 - 1, which does not fit in 64 signed bits.
  const Case cases[] = {
      {"nothing accepted yet", std::nullopt, 0, 0, true},
      {"unchanged, 1799 s", list, 10'000, 11'799, false},
      {"unchanged, 1800 s", list, 10'000, 11'800, true},
      {"changed (only its at), 20 s", changed, 10'000, 10'020, false},
      {"changed, 59 s", changed, 10'000, 10'059, false},
      {"changed, 60 s", changed, 10'000, 10'060, true},
      {"changed (longer list), 60 s", std::vector<SetupCheckItem>{list[0], list[0]}, 10'000, 10'060, true},
      {"changed (empty list sent), 59 s", std::vector<SetupCheckItem>{}, 10'000, 10'059, false},
      {"clock set back", list, 10'000, 5'000, false},
      {"clock set back, changed", changed, 10'000, 9'999, false},
      {"no overflow far apart", list, kMin, kMax, true},
      {"no overflow the other way", changed, kMax, kMin, false},
  };
  for (const auto& c : cases) {
    SetupCheckMemory m;
    m.current = list;
    m.sent = c.sent;
    m.sent_at = c.sent_at;
    EXPECT_EQ(setup_check_due(m, c.now), c.due) << c.what;
  }
}

TEST(SetupCheckDue, RememberingMakesTheSameListWaitForTheRefresh) {
  SetupCheckMemory m;
  carry_setup_check_times(m, {item("found", "a")}, 100);
  ASSERT_TRUE(setup_check_due(m, 100));
  remember_setup_check(m, 100);
  ASSERT_TRUE(m.sent);
  EXPECT_EQ(*m.sent, m.current);
  EXPECT_EQ(m.sent_at, 100);
  // The item keeps `at` 100, so the list still equals the sent one and the 1800 s limit holds:
  // 1899 - 100 = 1799 is too early. Had `at` become 1899, the 60 s limit would make this due.
  carry_setup_check_times(m, {item("found", "a")}, 1899);
  EXPECT_FALSE(setup_check_due(m, 1899));
  EXPECT_TRUE(setup_check_due(m, 1900));
}

TEST(SetupCheckBody, KeysInByteOrderAndProgramNull) {
  SetupCheckItem found = item("found", "Ardour is on this computer.", "ardour");
  found.at = 1767225600;
  SetupCheckItem folder = item("folder", "No session folder is set up yet.", std::nullopt, CheckState::Problem);
  folder.fix = "Open Larkspire \"now\"\n";
  folder.at = -1;
  SetupCheckItem link = item("link_answering", "\u201cBitwig\u201d", "bitwig", CheckState::Unknown);
  // The expected text is in raw literals, so the quote and newline in `fix` appear as JSON
  // escapes, while the curly quotes stay as plain UTF-8.
  EXPECT_EQ(serialize_setup_check_report(SetupCheckReport{1, {found, folder, link}}),
            R"({"items":[)"
            R"({"at":1767225600,"fix":"","id":"found","program":"ardour","reason":"Ardour is on this computer.","state":"ok"},)"
            R"({"at":-1,"fix":"Open Larkspire \"now\"\n","id":"folder","program":null,"reason":"No session folder is set up yet.","state":"problem"},)"
            R"({"at":0,"fix":"","id":"link_answering","program":"bitwig","reason":"“Bitwig”","state":"unknown"}],"v":1})");
  // An empty report must give `[]`, not null, which is why the serializer starts from an explicit
  // array.
  EXPECT_EQ(serialize_setup_check_report(SetupCheckReport{}), R"({"items":[],"v":1})");
}

}  // namespace
}  // namespace lk::setup
