/*
 * Checks the checklist by building small snapshots by hand and comparing the items' ids, states
 * and exact texts. with_programs supplies the setup record that build_setup_check needs, and the
 * tests then fill in the watch, problem, link or take key records they are about. The folder, link
 * and take key checks run from tables with one row per branch or edge case. Two tests go on into
 * the neighbouring code that stamps times and writes the report, and the last one covers the guide
 * texts used as fixes.
 */
#include "runner/setup/checklist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/utf8.hpp"
#include "runner/status/link_records.hpp"

namespace lk::setup {
namespace {

status::Snapshot with_programs(std::vector<std::string> ids) {
  status::Snapshot s;
  // The record exists even for an empty id list. Without it build_setup_check returns no value,
  // and the value() calls in the tests would throw.
  s.setup.emplace();
  for (auto& id : ids) {
    status::SetupFound f;
    // The name is chosen before id is moved from on the next statement; the other order would
    // compare a moved-from string.
    f.name = id == "bitwig" ? "Bitwig Studio" : id == "ardour" ? "Ardour" : id == "reaper" ? "REAPER" : "Other";
    f.id = std::move(id);
    s.setup->detected.push_back(std::move(f));
  }
  return s;
}

// Gives the first item with that id, or null. The pointer points into the caller's vector, so that
// vector has to outlive it and stay unchanged.
const SetupCheckItem* find(const std::vector<SetupCheckItem>& items, std::string_view id) {
  for (const auto& i : items) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

// Expects no value at all, not an empty list.
TEST(SetupChecklist, NoSetupRecordGivesNoList) { EXPECT_EQ(build_setup_check(status::Snapshot{}), std::nullopt); }

// Follows a snapshot through to the serialized report. The trailing backslash is stripped before
// the last name is taken, leaving Practice, and the folder item's missing program is written as
// null. The time 1700000000 comes from carry_setup_check_times, since the builder itself sets
// none.
TEST(SetupChecklist, ArdourAndAWindowsFolderGiveTwoItemsAndThisBody) {
  auto s = with_programs({"ardour"});
  s.watch.push_back({"C:\\Users\\band\\Practice\\", "dawproject"});
  auto items = build_setup_check(s);
  ASSERT_TRUE(items);
  SetupCheckMemory memory;
  carry_setup_check_times(memory, *items, 1700000000);
  EXPECT_EQ(serialize_setup_check_report(setup_check_report(memory)),
            R"({"items":[{"at":1700000000,"fix":"","id":"found","program":"ardour","reason":"Ardour is on this computer.","state":"ok"},)"
            R"({"at":1700000000,"fix":"","id":"folder","program":null,"reason":"Larkspire is watching the folder “Practice” for new sessions.","state":"ok"}],"v":1})");
}

TEST(SetupChecklist, TheFolderItem) {
  struct Case {
    std::vector<std::string> watch;
    std::optional<std::string> action;
    CheckState state;
    std::string reason;
    std::string fix;
  };
  const std::string choose = "Open Larkspire on that computer and choose your Practice folder.";
  // Ten characters over the folder name limit of 40, so the rows that use it show the cut.
  const std::string fifty(50, 'x');
  // The first path consists of separators alone, so no name is left and the generic words appear.
  // In the third, Ä takes two bytes but counts as one character, which leaves room for 39 x. The
  // two add_folder rows differ in the watch list: empty gives Problem, while a watched /srv/P
  // gives Ok.
  const Case cases[] = {
      {{"/\\//"}, std::nullopt, CheckState::Ok, "Larkspire is watching a session folder for new sessions.", ""},
      {{"/srv/" + fifty}, std::nullopt, CheckState::Ok,
       "Larkspire is watching the folder “" + std::string(40, 'x') + "” for new sessions.", ""},
      {{"/srv/Ä" + fifty}, std::nullopt, CheckState::Ok,
       "Larkspire is watching the folder “Ä" + std::string(39, 'x') + "” for new sessions.", ""},
      {{"/srv/P"}, "check_folder", CheckState::Problem, "The session folder is missing or can't be read.",
       "Check that the folder is still there, then press Check again in Larkspire."},
      {{}, "add_folder", CheckState::Problem, "No session folder is set up yet.", choose},
      {{"/srv/P"}, "add_folder", CheckState::Ok, "Larkspire is watching the folder “P” for new sessions.", ""},
      {{}, std::nullopt, CheckState::Unknown, "No session folder is being watched yet.", choose},
  };
  for (const auto& c : cases) {
    // Reaper keeps the Bitwig items out, so the list is just found and folder, and the folder item
    // sits at index 1.
    auto s = with_programs({"reaper"});
    for (const auto& w : c.watch) s.watch.push_back({w, "dawproject"});
    // folder_check reads the action and nothing else of the problem, so the other values are
    // fillers.
    if (c.action) s.problem = status::Problem{"k", "m", std::nullopt, c.action};
    auto items = build_setup_check(s).value();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].id, "folder");
    EXPECT_EQ(items[1].program, std::nullopt);
    EXPECT_EQ(items[1].state, c.state) << c.reason;
    EXPECT_EQ(items[1].reason, c.reason);
    EXPECT_EQ(items[1].fix, c.fix);
  }
}

TEST(SetupChecklist, ClippingCountsCharactersAndDropsControls) {
  EXPECT_EQ(clip_check_text(std::string(200, 'a'), 160), std::string(160, 'a'));
  // The newline is dropped and not turned into a space, so the two sentences join up. The closing
  // 0x7f goes as well.
  EXPECT_EQ(clip_check_text("Do this.\nThen that.\x7f", 240), "Do this.Then that.");
  // The leading control uses up none of the limit of 2, so two letters still follow. Counting
  // bytes would have stopped after Ä.
  EXPECT_EQ(clip_check_text("\xc2\x85ÄÖÜ", 2), "ÄÖ");  // U+0085 is a C1 control
}

// The program is detected but its id is not a supported one, so it is filtered out as if nothing
// had been found. The second item is the folder's.
TEST(SetupChecklist, NoSupportedProgramGivesOneUnknownFoundItem) {
  auto items = build_setup_check(with_programs({"audacity"})).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "found");
  EXPECT_EQ(items[0].program, std::nullopt);
  EXPECT_EQ(items[0].state, CheckState::Unknown);
  EXPECT_EQ(items[0].reason, "No music program Larkspire sets up (Bitwig, Ardour or Reaper) was found on this computer.");
  EXPECT_EQ(items[0].fix, "Install one of them, or export from your program into your Practice folder.");
}

// Without a link record the three link items still appear, as Unknown and without a fix. Reaper
// comes first because detection order is kept, which puts the link items at indexes 3 to 5 and the
// take key at 6.
TEST(SetupChecklist, BitwigWithoutALinkRecordIsNotCheckedYet) {
  auto items = build_setup_check(with_programs({"reaper", "bitwig"})).value();
  std::vector<std::string> ids;
  // Packs id, program and state into one string so that a single comparison covers the order as
  // well; a dash stands for an item without a program.
  for (const auto& i : items) ids.push_back(i.id + ":" + i.program.value_or("-") + ":" + std::string(check_state_word(i.state)));
  EXPECT_EQ(ids, (std::vector<std::string>{"found:reaper:ok", "found:bitwig:ok", "folder:-:unknown", "link_installed:bitwig:unknown",
                                           "link_answering:bitwig:unknown", "template:bitwig:unknown", "take_key:bitwig:unknown"}));
  EXPECT_EQ(items[3].reason, "Larkspire has not checked the program link yet.");
  EXPECT_EQ(items[4].reason, "Larkspire has not checked whether Bitwig answers yet.");
  EXPECT_EQ(items[5].reason, "Larkspire has not checked your band's template yet.");
  EXPECT_EQ(items[3].fix, "");
  EXPECT_EQ(items[6].reason, "Larkspire has not set up the take key yet.");
  EXPECT_EQ(items[6].fix, "Open Larkspire on that computer; it sets the key up by itself.");
}

// One row of the link tables: the record's settings and the item they give.
struct LinkCase {
  // Picks which of the three link items the row is compared with. The rows fill this struct by
  // position, so swapping two of the bool fields would still compile and silently change what the
  // rows test.
  std::string id;
  bool connected = false;
  // Affects the result only in link_answering rows with connected false.
  std::optional<std::string> why;
  bool old_link = false;
  bool restart_pending = false;
  bool managed = false;
  bool default_tracks = false;
  CheckState state;
  std::string reason;
  std::string fix;
};

TEST(SetupChecklist, TheProgramLinkRows) {
  // Uses the same key, F9, as the snapshots below, because the code passes the take key's name on
  // to the guide text.
  const std::string add = status::link_guide_text(0, 0, "F9");
  const std::string restart_k = "Restart Larkspire. If this stays, use Report a problem in the Larkspire window.";
  // The first two rows share a reason and differ in restart_pending, which switches the fix from
  // updating to setting up. Both are connected, which shows that an old link outranks the
  // connection. The template rows reach Unknown in two ways: connected but not managed, and
  // managed but not connected. Guides 1 and 2 are built with an empty key here while the code
  // passes F9, so these rows also expect those texts not to depend on the key.
  const LinkCase cases[] = {
      {"link_installed", true, {}, true, true, true, false, CheckState::Problem,
       "Bitwig is running an older version of Larkspire's program link.", "Restart Bitwig to finish setting up Larkspire's program link"},
      {"link_installed", true, {}, true, false, true, false, CheckState::Problem,
       "Bitwig is running an older version of Larkspire's program link.", "Restart Bitwig to finish updating Larkspire's program link"},
      {"link_installed", false, {}, false, true, false, false, CheckState::Problem,
       "Larkspire's program link is in place, but Bitwig has not loaded it yet.", "Restart Bitwig to finish setting up Larkspire's program link"},
      {"link_installed", true, {}, false, false, true, false, CheckState::Ok,
       "Larkspire's program link is added in Bitwig and up to date.", ""},
      {"link_installed", false, "no_reply", false, false, false, false, CheckState::Unknown,
       "Larkspire can't tell whether the program link is added until Bitwig answers.", add},
      {"link_answering", true, {}, false, false, true, false, CheckState::Ok, "Bitwig answers Larkspire's program link.", ""},
      {"link_answering", false, "protocol", false, false, false, false, CheckState::Problem,
       "Bitwig answered, but not in a way Larkspire understands.", status::link_guide_text(1, 0, "")},
      {"link_answering", false, "key", false, false, false, false, CheckState::Problem,
       "Larkspire could not read the key it uses to talk to Bitwig.", restart_k},
      {"link_answering", false, "no_reply", false, false, false, false, CheckState::Unknown,
       "Bitwig did not answer: it may be closed, or the program link is not added yet.", add},
      {"link_answering", false, "not_connected", false, false, false, false, CheckState::Unknown,
       "Larkspire has not tried to reach Bitwig yet.", ""},
      {"template", true, {}, false, false, true, true, CheckState::Problem,
       "The last session started with Bitwig's own tracks, not your band's template.", status::link_guide_text(2, 0, "")},
      {"template", true, {}, false, false, false, false, CheckState::Unknown,
       "Larkspire can only tell after you start a session with it.", ""},
      {"template", false, "no_reply", false, false, true, false, CheckState::Unknown,
       "Larkspire can only tell after you start a session with it.", ""},
      {"template", true, {}, false, false, true, false, CheckState::Ok, "The session Larkspire started used your band's template.", ""},
  };
  for (const auto& c : cases) {
    // Bitwig has to be detected, or the link items are not built and find returns null.
    auto s = with_programs({"bitwig"});
    status::LinkInfo link;
    link.connected = c.connected;
    link.why = c.why;
    link.old_link = c.old_link;
    link.restart_pending = c.restart_pending;
    link.managed = c.managed;
    link.default_tracks = c.default_tracks;
    s.program_link = link;
    s.take_key = status::TakeKey{"F9", "xfce"};
    const auto items = build_setup_check(s).value();
    const auto* item = find(items, c.id);
    // Stops the test before the null pointer would be dereferenced below.
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->state, c.state) << c.id << " " << c.reason;
    EXPECT_EQ(item->reason, c.reason) << c.id;
    EXPECT_EQ(item->fix, c.fix) << c.id << " " << c.reason;
    EXPECT_EQ(item->program, std::optional<std::string>("bitwig"));
  }
}

// Calls take_key_check directly on a snapshot without a setup record, which works because it reads
// take_key alone. The word none stands in for any value of how other than xfce and file. The case
// without a key is covered by the Bitwig test without a link record.
TEST(SetupChecklist, TheTakeKeyRows) {
  struct Case {
    std::optional<status::TakeKey> key;
    CheckState state;
    std::string reason;
    std::string fix;
  };
  const Case cases[] = {
      {status::TakeKey{"F9", "xfce"}, CheckState::Ok, "The take key (F9) is set up on this computer.", ""},
      {status::TakeKey{"PageDown", "file"}, CheckState::Problem,
       "The take key (PageDown) is saved, but this desktop can't set it up by itself.",
       "Set the key PageDown to run the command: larkspire take"},
      {status::TakeKey{"F9", "none"}, CheckState::Problem, "Larkspire could not save the take key on this computer.",
       "Restart Larkspire. If this stays, use Report a problem in the Larkspire window."},
  };
  for (const auto& c : cases) {
    status::Snapshot s;
    s.take_key = c.key;
    const auto item = take_key_check(s);
    EXPECT_EQ(item.id, "take_key");
    EXPECT_EQ(item.state, c.state);
    EXPECT_EQ(item.reason, c.reason);
    EXPECT_EQ(item.fix, c.fix);
  }
}

TEST(SetupChecklist, TimesAreKeptPerItemAndABackwardClockMakesNothingDue) {
  SetupCheckMemory memory;
  auto s = with_programs({"ardour"});
  s.watch.push_back({"/srv/A", "dawproject"});
  carry_setup_check_times(memory, build_setup_check(s).value(), 1000);
  remember_setup_check(memory, 1000);
  // The folder's name is part of the item's reason, so going from A to B changes the folder item
  // and leaves the found item as it was. That is why their times part below, at 1000 and 1100.
  s.watch.front().path = "/srv/B";
  carry_setup_check_times(memory, build_setup_check(s).value(), 1100);
  EXPECT_EQ(memory.current[0].at, 1000);  // found: unchanged
  EXPECT_EQ(memory.current[1].at, 1100);  // folder: its reason changed
  EXPECT_TRUE(setup_check_due(memory, 1100));
  // 500 lies before both stored times, and the changed folder item does not make a report due
  // then.
  EXPECT_FALSE(setup_check_due(memory, 500));  // the clock went back
}

// An empty key drops the key from the phrase and leaves Space alone. add_link_checks passes that
// same empty label when the snapshot has no take key.
TEST(LinkGuideText, TheKeyPhraseNamesTheTakeKeyWhenThereIsOne) {
  EXPECT_EQ(status::link_guide_text(5, 0, "F9"), "Ready — press F9 (or Space in Bitwig) to record");
  EXPECT_EQ(status::link_guide_text(5, 0, ""), "Ready — press Space in Bitwig to record");
  // The second argument shows up here as the take number; add_link_checks passes 0 for it.
  EXPECT_EQ(status::link_guide_text(6, 3, "F9"), "Take 3 saved — press F9 (or Space in Bitwig) for the next one");
}

}  // namespace
}  // namespace lk::setup
