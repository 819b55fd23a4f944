// The folder and set-up commands against the fake runner, with a scripted folder dialog.
#include "gui/app/folder_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "gui/app/app_rig_testing.hpp"
#include "gui/app/ui_state.hpp"
#include "testing/fake_runner.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

using testing::FakeRunner;
using testing_rig::AppRig;
using testing_rig::ok_null;
using testing_rig::rejected;
using L = std::vector<std::string>;

FolderAnswer picked(std::string path) { return {FolderAnswer::Kind::Path, std::move(path)}; }

// The two pieces join into one bare `"setup":{...}` member, ready to be passed to `snapshot_with`.
// The tests rest on two details: of the three recipes only "reaper" has a `watch_folder`, and the
// id "Auto" differs from the choice word "auto" by its case alone.
const std::string kRecipes =
    R"("setup":{"detected":[],"recipes":[{"id":"reaper","name":"REAPER","tier":"tested","watch_folder":"/home/mia/Music/Exports"},)"
    R"({"id":"Auto","name":"Auto Mixer","tier":"community"},{"id":"audacity","name":"Audacity","tier":"tested"}]})";

// `fields` holds finished JSON members without a leading comma. An empty string adds no comma
// either, so the object stays valid.
std::string snapshot_with(const std::string& fields) {
  return R"({"runner_version":"0.3.12",)" + testing::kPairedDevice + R"(,"state":"idle")" + (fields.empty() ? "" : "," + fields) + "}";
}

// Builds the `"watch"` member. The index test puts a comma before each entry but the first, and
// `dump` quotes and escapes the path, so two paths give `"watch":[{...},{...}]` and an empty list
// gives `"watch":[]`.
std::string watching(const L& paths) {
  std::string out = R"("watch":[)";
  for (std::size_t i = 0; i < paths.size(); ++i)
    out += (i ? "," : "") + std::string(R"({"kind":"folder","path":)") + nlohmann::json(paths[i]).dump() + "}";
  return out + "]";
}

class FolderCommands : public ::testing::Test {
 protected:
  // The snapshot is set before the rig connects, so it is the one the window receives first. A
  // failed ASSERT in here leaves only this helper, not the test that called it.
  void start(const std::string& snapshot) {
    runner.emplace(testing::make_temp_dir("pipe") / "runner.sock");
    runner->set_snapshot(snapshot);
    rig.connect(runner->path());
    ASSERT_TRUE(runner->wait_for_requests(2));  // hello, subscribe
    ASSERT_TRUE(rig.shell.wait_for("view", 1));  // the snapshot reached the window
  }
  // The request lines after hello and subscribe, without their ids.
  L sent() {
    return testing_rig::lines_without_ids(runner->requests(), 2);
  }

  // Made in `start`, as it needs a socket path and a snapshot first. Being declared before `rig`,
  // it is destroyed after it, so the fake runner outlives the rig that connected to it.
  std::optional<FakeRunner> runner;
  AppRig rig{async::system_clock()};
};

// The expected line is compared as text, so the key order counts. The path is pasted in without
// escaping, which suits only paths that hold no quote or backslash.
std::string add(const std::string& path) { return R"({"cmd":"watch_add","path":")" + path + R"("})"; }
std::string remove(const std::string& path) { return R"({"cmd":"watch_remove","path":")" + path + R"("})"; }

TEST_F(FolderCommands, ReplaceAddsThePickedFolderThenRemovesTheOthersInOrder) {
  start(snapshot_with(watching({"/m/One", "/m/Two", "/m/Three"})));
  rig.shell.script_folder(picked("/m/Two"));
  EXPECT_EQ(rig.invoke("choose_folder", R"({"replace":true})"), ok_null());
  // "/m/Two" is watched already and is added all the same. It is then left out of the removals,
  // which follow the snapshot's order: One, then Three.
  EXPECT_EQ(sent(), (L{add("/m/Two"), remove("/m/One"), remove("/m/Three")}));
  EXPECT_FALSE(rig.sh.picker_open.load());
  // Without replace only the add goes out.
  rig.shell.script_folder(picked("/m/Four"));
  EXPECT_EQ(rig.invoke("choose_folder", R"({"replace":false})"), ok_null());
  EXPECT_EQ(sent().back(), add("/m/Four"));
  // Three lines from the replace above and this single add: 3 + 1 = 4.
  EXPECT_EQ(sent().size(), 4u);
}

TEST_F(FolderCommands, ReplaceComparesExactlyWithThePathAndItsCanonicalForm) {
  const auto root = testing::make_temp_dir("music");
  std::filesystem::create_directories(root / "Band");
  std::filesystem::create_directory_symlink(root / "Band", root / "link");
  const std::string real = std::filesystem::canonical(root / "Band").string();
  // Cuts the four letters of "Band" and appends "BAND", which gives a path that differs from the
  // real one by letter case only.
  const std::string upper = real.substr(0, real.size() - 4) + "BAND";
  // All three watched paths resemble the choice: one in another case, one equal to the link's
  // target, one equal to the link's own text. Only the first may be removed.
  start(snapshot_with(watching({upper, real, root.string() + "/link"})));
  rig.shell.script_folder(picked(root.string() + "/link"));
  EXPECT_EQ(rig.invoke("choose_folder", R"({"replace":true})"), ok_null());
  // The chosen text and its canonical form stay; the other letter case goes.
  EXPECT_EQ(sent(), (L{add(root.string() + "/link"), remove(upper)}));
}

TEST_F(FolderCommands, WithoutASnapshotOnlyTheAddIsSent) {
  start(snapshot_with(watching({"/m/One"})));
  // The folders to remove are read from the stored snapshot. With it gone, "/m/One" is unknown to
  // the command and stays watched, though `replace` is true.
  rig.sh.snapshot->store(std::nullopt);
  rig.shell.script_folder(picked("/m/Two"));
  EXPECT_EQ(rig.invoke("choose_folder", R"({"replace":true})"), ok_null());
  EXPECT_EQ(sent(), L{add("/m/Two")});
}

TEST_F(FolderCommands, ASecondDialogResolvesAtOnceAfterItsRecipeChoice) {
  start(snapshot_with(watching({"/m/One"})));
  // No answer is scripted, so this call stays blocked on its dialog and needs a thread of its own.
  // Waiting for the "dialog" event makes sure the picker is taken before the second call comes in.
  auto first = std::async(std::launch::async, [&] { return rig.invoke("choose_folder", R"({"replace":false})"); });
  ASSERT_TRUE(rig.shell.wait_for("dialog", 1));
  EXPECT_TRUE(rig.sh.picker_open.load());
  // The recipe choice is sent before the picker is tested, so it goes out even though no second
  // dialog opens. The next call has no recipe and sends nothing at all.
  EXPECT_EQ(rig.invoke("choose_folder", R"({"replace":true,"recipe":"reaper"})"), ok_null());
  EXPECT_EQ(rig.invoke("choose_folder", R"({"replace":true})"), ok_null());
  EXPECT_EQ(rig.shell.count("dialog"), 1u);
  EXPECT_EQ(sent(), L{R"({"cmd":"setup_choose","recipe":"reaper"})"});
  // The open dialog, cancelled: nothing is sent and the picker is free again.
  ASSERT_TRUE(rig.shell.answer_dialog(FolderAnswer{}));
  // `get` returns only once the dialog has been answered, so it has to follow `answer_dialog`.
  EXPECT_EQ(first.get(), ok_null());
  EXPECT_FALSE(rig.sh.picker_open.load());
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(FolderCommands, FailuresAndAnswersThatAreNoFolder) {
  start(snapshot_with(watching({"/m/One", "/m/Two", "/m/Three"})));
  // A failing setup_choose opens no dialog.
  runner->script("setup_choose", {FakeRunner::Answer::Error, "config_error", ""});
  EXPECT_EQ(rig.invoke("choose_folder", R"({"replace":false,"recipe":"reaper"})"),
            rejected("The runner couldn't save its settings."));
  EXPECT_EQ(rig.shell.count("dialog"), 0u);
  // Answers that send nothing.
  const std::pair<FolderAnswer, InvokeResult> quiet[] = {
      {FolderAnswer{}, ok_null()},
      {FolderAnswer{FolderAnswer::Kind::NotLocal, ""}, rejected(kNotAFolder)},
      {picked("/m/Caf\xe9"), rejected(kBadFolderName)},
  };
  for (const auto& [answer, result] : quiet) {
    rig.shell.script_folder(answer);
    EXPECT_EQ(rig.invoke("choose_folder", R"({"replace":true})"), result);
  }
  // The refused `setup_choose` still counts as a sent line. It is the only one so far, as none of
  // the three answers led to a request.
  EXPECT_EQ(sent(), L{R"({"cmd":"setup_choose","recipe":"reaper"})"});
  // A failing remove ends the loop; the added folder stays added.
  runner->script("watch_remove", {FakeRunner::Answer::Error, "bad_request", "That folder isn't watched."});
  rig.shell.script_folder(picked("/m/Three"));
  EXPECT_EQ(rig.invoke("choose_folder", R"({"replace":true})"), rejected("That folder isn't watched."));
  // "/m/One" is the first folder to remove, and its refusal stops the loop, so "/m/Two" is never
  // tried. "/m/Three" is the picked folder and wouldn't be removed in any case.
  EXPECT_EQ(sent(), (L{R"({"cmd":"setup_choose","recipe":"reaper"})", add("/m/Three"), remove("/m/One")}));
  // A failing add removes nothing.
  runner->script("watch_add", {FakeRunner::Answer::Error, "busy", ""});
  rig.shell.script_folder(picked("/m/Four"));
  EXPECT_EQ(rig.invoke("choose_folder", R"({"replace":true})"), rejected("The runner is busy. Try again in a moment."));
  // The three lines above plus the refused add for "/m/Four". A remove sent after the failed add
  // would make it five.
  EXPECT_EQ(sent().size(), 4u);
  EXPECT_FALSE(rig.sh.picker_open.load());
}

TEST_F(FolderCommands, TheTrayTaskTellsThePageItsFailure) {
  start(snapshot_with(""));
  rig.shell.script_folder(FolderAnswer{FolderAnswer::Kind::NotLocal, ""});
  // A spawned task has no caller waiting for a reply, so the test watches the shell's events
  // instead of a result.
  asio::co_spawn(rig.ctx, tray_pick_folder_task(rig.app, false), asio::detached);
  ASSERT_TRUE(rig.shell.wait_for("notice", 1));
  // The payload is JSON, which is why the sentence carries its own quotation marks.
  EXPECT_EQ(rig.shell.payloads("notice"), L{R"("That location can't be used as a folder.")"});
  rig.shell.script_folder(FolderAnswer{});
  asio::co_spawn(rig.ctx, tray_pick_folder_task(rig.app, true), asio::detached);
  // The count includes the first task's dialog, so the second task is the one that brings it to
  // two. Its cancelled dialog adds no notice.
  ASSERT_TRUE(rig.shell.wait_for("dialog", 2));
  EXPECT_EQ(rig.shell.count("notice"), 1u);
}

TEST(FolderDialogStart, PracticeThenHomeThenTheDialogsOwn) {
  const auto home = testing::make_temp_dir("home");
  EXPECT_EQ(folder_dialog_start(home.string()), home);
  // A plain file called "Practice" must not be taken for the folder, so the start stays at home
  // until a directory of that name exists.
  testing::write_file(home / "Practice", "not a folder");
  EXPECT_EQ(folder_dialog_start(home.string()), home);
  std::filesystem::remove(home / "Practice");
  std::filesystem::create_directory(home / "Practice");
  EXPECT_EQ(folder_dialog_start(home.string()), home / "Practice");
  EXPECT_EQ(folder_dialog_start(std::nullopt), std::nullopt);

  // No runner is connected here: a cancelled dialog sends nothing, so the command can finish
  // without one. What matters is the start folder the shell was handed.
  AppRig rig(async::system_clock());
  rig.sh.home_dir = home.string();
  rig.shell.script_folder(FolderAnswer{});
  EXPECT_EQ(rig.invoke("choose_folder", R"({"replace":false})"), ok_null());
  ASSERT_EQ(rig.shell.dialogs().size(), 1u);
  EXPECT_EQ(rig.shell.dialogs()[0].title, "Choose the folder your recording program saves exports to");
  EXPECT_EQ(rig.shell.dialogs()[0].start_folder, home / "Practice");
}

TEST_F(FolderCommands, SetupSelect) {
  start(snapshot_with(watching({"/m/One"}) + "," + kRecipes));
  using K = SetupChoice::Kind;
  // `sends` is true only where the choice is a recipe listed in the snapshot and the panel is
  // open. The choice itself is stored in every row, even for an unknown or empty id.
  const struct {
    const char* sel;
    bool panel_open;
    SetupChoice choice;
    bool sends;
  } cases[] = {
      {"auto", true, {K::Auto, ""}, false},
      {"browser", true, {K::Browser, ""}, false},
      {"Auto", true, {K::Recipe, "Auto"}, true},  // a recipe id, not the word
      {"reaper", true, {K::Recipe, "reaper"}, true},
      {"reaper", false, {K::Recipe, "reaper"}, false},
      {"unknown", true, {K::Recipe, "unknown"}, false},
      {"", true, {K::Recipe, ""}, false},
  };
  std::size_t expected_sent = 0;
  for (const auto& c : cases) {
    rig.sh.setup_panel_open.store(c.panel_open);
    // Counted before the call, since each selection has to produce a new view, including those
    // that send nothing.
    const std::size_t views = rig.shell.count("view");
    EXPECT_EQ(rig.invoke("setup_select", nlohmann::json{{"sel", c.sel}}.dump()), ok_null()) << c.sel;
    EXPECT_EQ(rig.sh.setup_choice.load(), c.choice) << c.sel;
    EXPECT_GT(rig.shell.count("view"), views) << c.sel;
    // The bool adds 0 or 1 to a running total, because `sent()` covers the whole test. Two rows
    // send, so it ends at 2.
    expected_sent += c.sends;
    ASSERT_EQ(sent().size(), expected_sent) << c.sel;
    if (c.sends) {
      EXPECT_EQ(sent().back(), R"({"cmd":"setup_choose","recipe":")" + std::string(c.sel) + R"("})");
    }
  }
  // The runner's refusal does not reach the page.
  runner->script("setup_choose", {FakeRunner::Answer::Error, "config_error", "No."});
  // The refused choice still answers with success, and the selection stays on "audacity" rather
  // than falling back.
  EXPECT_EQ(rig.invoke("setup_select", R"({"sel":"audacity"})"), ok_null());
  EXPECT_EQ(rig.sh.setup_choice.load(), (SetupChoice{K::Recipe, "audacity"}));
  EXPECT_EQ(rig.invoke("setup_select", "{}"),
            rejected("invalid args `sel` for command `setup_select`: command setup_select missing required key sel"));
}

TEST_F(FolderCommands, SetupSelectWithNoFolderWatchedSendsNothing) {
  // The recipes are there but the `watch` member is not. That is the one difference from the
  // "reaper" row above that does send, so a watched folder is a condition too.
  start(snapshot_with(kRecipes));
  rig.sh.setup_panel_open.store(true);
  EXPECT_EQ(rig.invoke("setup_select", R"({"sel":"reaper"})"), ok_null());
  EXPECT_EQ(rig.sh.setup_choice.load(), (SetupChoice{SetupChoice::Kind::Recipe, "reaper"}));
  EXPECT_TRUE(sent().empty());
}

TEST_F(FolderCommands, SetupWatch) {
  start(snapshot_with(watching({"/m/One"}) + "," + kRecipes));
  rig.sh.setup_panel_open.store(true);
  rig.sh.setup_choice.store(SetupChoice{SetupChoice::Kind::Recipe, "reaper"});
  EXPECT_EQ(rig.invoke("setup_watch", R"({"recipe":"reaper"})"), ok_null());
  // The path is the recipe's own `watch_folder`. Unlike an add for a picked folder, this one
  // carries `"create":true`.
  EXPECT_EQ(sent(), (L{R"({"cmd":"setup_choose","recipe":"reaper"})",
                       R"({"cmd":"watch_add","create":true,"path":"/home/mia/Music/Exports"})"}));
  EXPECT_EQ(rig.sh.setup_choice.load(), SetupChoice{});
  EXPECT_TRUE(rig.sh.setup_panel_open.load());
  // No such recipe, or one without a folder to watch: nothing is sent.
  for (const char* id : {"audacity", "Reaper", "nothing"})
    EXPECT_EQ(rig.invoke("setup_watch", nlohmann::json{{"recipe", id}}.dump()), rejected(kNoFolderToWatch)) << id;
  EXPECT_EQ(sent().size(), 2u);
  // A failing add: its sentence, the choice already sent.
  runner->script("watch_add", {FakeRunner::Answer::Error, "config_error", ""});
  EXPECT_EQ(rig.invoke("setup_watch", R"({"recipe":"reaper"})"), rejected("The runner couldn't save its settings."));
  // Both requests went out before the add was refused: 2 + 2 = 4. Next `setup_choose` itself is
  // refused, so no add follows and the count rises by one, to 5.
  EXPECT_EQ(sent().size(), 4u);
  runner->script("setup_choose", {FakeRunner::Answer::Error, "busy", ""});
  EXPECT_EQ(rig.invoke("setup_watch", R"({"recipe":"reaper"})"), rejected("The runner is busy. Try again in a moment."));
  EXPECT_EQ(sent().size(), 5u);
}

TEST_F(FolderCommands, PanelAndWindowSideCommands) {
  start(snapshot_with(R"("ardour_folder":"/home/mia/Practice/Ardour","last":{"file":"a.dawproject","outcome":"done","finished_at":"2026-12-01T20:00:00Z"})"));
  rig.sh.ui_state_path = testing::sandbox().state_home / "larkspire" / "window.json";

  const std::size_t shown = rig.shell.count("show");
  EXPECT_EQ(rig.invoke("setup_open"), ok_null());
  EXPECT_EQ(rig.sh.setup_choice.load(), (SetupChoice{SetupChoice::Kind::Pick, ""}));
  EXPECT_TRUE(rig.sh.setup_panel_open.load());
  EXPECT_GT(rig.shell.count("show"), shown);
  EXPECT_EQ(rig.invoke("setup_close"), ok_null());
  EXPECT_EQ(rig.sh.setup_choice.load(), SetupChoice{});
  EXPECT_FALSE(rig.sh.setup_panel_open.load());

  EXPECT_EQ(rig.invoke("setup_card_dismiss"), ok_null());
  EXPECT_EQ(rig.invoke("ardour_note_dismiss"), ok_null());
  // The whole file is compared as text, so both dismissals have to survive in it together, and a
  // new or reordered key changes this expectation. `ardour_told` is the snapshot's
  // `ardour_folder`.
  EXPECT_EQ(testing::read_file(*rig.sh.ui_state_path),
            R"({"card_hidden_until":0,"nudge_last":0,"nudge_dismissed":0,"setup_card_dismissed":true,)"
            R"("first_practice_seen":true,"ardour_told":"/home/mia/Practice/Ardour"})");

  rig.sh.just_connected_band.store("The Larks");
  EXPECT_EQ(rig.invoke("celebrate_continue"), ok_null());
  EXPECT_EQ(rig.sh.just_connected_band.load(), std::nullopt);
  // Taken from the `finished_at` of the snapshot's last upload, whose outcome is "done".
  EXPECT_EQ(rig.sh.celebrated_finish.load(), "2026-12-01T20:00:00Z");
  EXPECT_TRUE(sent().empty());
}

TEST(WindowSideCommands, WithoutASnapshotOrAfterAFailedUpload) {
  AppRig rig(async::system_clock());
  rig.sh.ui_state_path = testing::sandbox().state_home / "larkspire" / "window.json";
  rig.sh.share_state.store(ShareState{.ardour_told = "/old"});
  EXPECT_EQ(rig.invoke("ardour_note_dismiss"), ok_null());
  // The old value is overwritten with an empty one, because without a snapshot there is no folder
  // to record.
  EXPECT_EQ(load_ui_state(rig.sh.ui_state_path).ardour_told, "");

  rig.sh.celebrated_finish.store("2026-11-01T20:00:00Z");
  rig.sh.just_connected_band.store("The Larks");
  rig.sh.snapshot->store(testing_rig::snapshot_of(
      R"({"runner_version":"0.3.12","device":{"name":"","server":""},"state":"idle","last":{"file":"a.wav","outcome":"failed","finished_at":"2026-12-01T20:00:00Z"}})"));
  EXPECT_EQ(rig.invoke("celebrate_continue"), ok_null());
  EXPECT_EQ(rig.sh.just_connected_band.load(), std::nullopt);
  // The last upload failed, so its time is not taken over and the earlier one stays. The band is
  // cleared regardless of the outcome.
  EXPECT_EQ(rig.sh.celebrated_finish.load(), "2026-11-01T20:00:00Z");
}

}  // namespace
}  // namespace lk::gui
