// What the tray's items do, on the window's shell without a display: the checked band pages,
// pause and resume through the fake runner, the folder picker's replace flag, the share item,
// quitting, and the background start's late show.
#include "gui/app/tray_menu.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "gui/app/app_rig_testing.hpp"
#include "testing/fake_runner.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing_rig::AppRig;
using testing_rig::snapshot_of;
using testing::kPairedDevice;


// The sessions and report addresses stay fixed on band.example, so a test varies just the help
// link.
ViewModel view_with_links(std::optional<std::string> help) {
  ViewModel v;
  v.tray.help_url = std::move(help);
  v.tray.practices_url = "https://band.example/sessions";
  v.tray.report_url = "https://band.example/report?src=runner";
  return v;
}

TEST(TrayMenu, TextsForTheView) {
  EXPECT_EQ(pause_item_text(false), "Pause uploads");
  EXPECT_EQ(pause_item_text(true), "Resume uploads");
  EXPECT_EQ(watched_item_text(std::nullopt), "Choose watched folder…");
  EXPECT_EQ(watched_item_text("~/Practice"), "Watched folder   ~/Practice   (change…)");
}

// Walks one rig through changing server sources; each step builds on the state left by the one
// before, so the order of the checks matters.
TEST(TrayMenu, BandPagesOpenOnlyOnTheBandsServer) {
  AppRig rig(async::system_clock());
  std::vector<std::string> opened;
  rig.app.hooks.open_url = [&](const std::string& u) { opened.push_back(u); };
  // Each call empties the record and stores a fresh view, so the returned list holds what this one
  // click opened.
  auto click_help = [&](std::optional<std::string> help) {
    opened.clear();
    rig.sh.last_view.store(view_with_links(std::move(help)));
    EXPECT_EQ(on_tray_menu(rig.app, "help"), TrayOutcome::Stay);
    return opened;
  };
  using Opened = std::vector<std::string>;
  // No snapshot and no remembered server: nothing opens.
  EXPECT_EQ(click_help("https://band.example/help"), Opened{});
  // The remembered server decides without a snapshot.
  rig.sh.known_server.store("https://band.example");
  EXPECT_EQ(click_help("https://band.example/help"), Opened{"https://band.example/help"});
  EXPECT_EQ(click_help("https://elsewhere.example/help"), Opened{});
  EXPECT_EQ(click_help(std::nullopt), Opened{});
  // The snapshot's server wins over the remembered one.
  rig.sh.snapshot->store(snapshot_of(R"({"device":{"server":"https://other.example"}})"));
  // The remembered server is still band.example here, yet its own page is refused because the
  // snapshot names other.example.
  EXPECT_EQ(click_help("https://band.example/help"), Opened{});
  EXPECT_EQ(click_help("https://other.example/help"), Opened{"https://other.example/help"});
  // What opens is the serialised form of the checked address, not the text as given.
  EXPECT_EQ(click_help("https://OTHER.example:443/a/../help?x=1 2"), Opened{"https://other.example/help?x=1%202"});
  // A snapshot with an empty server falls back on the remembered one.
  rig.sh.snapshot->store(snapshot_of(R"({"device":{"server":""}})"));
  EXPECT_EQ(click_help("https://band.example/help"), Opened{"https://band.example/help"});
  // The other two link items read their own addresses.
  opened.clear();
  on_tray_menu(rig.app, "open_practices");
  on_tray_menu(rig.app, "report");
  EXPECT_EQ(opened, (Opened{"https://band.example/sessions", "https://band.example/report?src=runner"}));
  // Without a view nothing opens.
  rig.sh.last_view.store(std::nullopt);
  // Without this the two addresses from the clicks above would still be in the list and fail the
  // check.
  opened.clear();
  on_tray_menu(rig.app, "help");
  EXPECT_EQ(opened, Opened{});
}

// Gives each test a fake runner on its own socket and a rig to connect to it. `runner` is declared
// before `rig`, so the rig is destroyed first, while the runner still exists.
class TrayMenuWithRunner : public ::testing::Test {
 protected:
  void SetUp() override { runner.emplace(testing::make_temp_dir("pipe") / "runner.sock"); }
  void connect(const std::string& snapshot) {
    runner->set_snapshot(snapshot);
    rig.connect(runner->path());
    // Connecting makes two requests of its own. Waiting for both, and for the first view, means
    // that a click afterwards acts on the given snapshot and its command is request number three.
    ASSERT_TRUE(runner->wait_for_requests(2));
    ASSERT_TRUE(rig.shell.wait_for("view", 1));
  }
  // The command names sent since connecting, in order; the first two lines belong to the
  // connection and are skipped.
  std::vector<std::string> commands_sent() {
    std::vector<std::string> out;
    auto lines = runner->requests();
    for (std::size_t i = 2; i < lines.size(); ++i) {
      auto at = lines[i].find(R"("cmd":")");
      // The searched text is 7 characters long, so the name starts at `at + 7` and ends before the
      // next quote. In {"cmd":"pause"} `at` is 1, the name starts at 8, the closing quote is at
      // 13, and 13 - 7 - 1 gives the 5 letters of pause.
      out.push_back(lines[i].substr(at + 7, lines[i].find('"', at + 7) - at - 7));
    }
    return out;
  }
  std::optional<FakeRunner> runner;
  AppRig rig{async::system_clock()};
};

TEST_F(TrayMenuWithRunner, PauseAndResumeFollowTheLastView) {
  connect(R"({"runner_version":"0.3.12",)" + kPairedDevice + R"(,"state":"paused","paused":true})");
  on_tray_menu(rig.app, "toggle_pause");
  ASSERT_TRUE(runner->wait_for_requests(3));
  const std::string idle = R"({"runner_version":"0.3.12",)" + kPairedDevice + R"(,"state":"idle"})";
  runner->set_snapshot(idle);
  ASSERT_TRUE(runner->push_snapshot(idle));
  // The second click must not come before this view is stored: `on_tray_menu` would still read
  // paused and send a second resume.
  ASSERT_TRUE(rig.shell.wait_for("view", 2));
  on_tray_menu(rig.app, "toggle_pause");
  ASSERT_TRUE(runner->wait_for_requests(4));
  EXPECT_EQ(commands_sent(), (std::vector<std::string>{"resume", "pause"}));
}

// The socket path has no runner behind it and no view is stored, so the click tries to send a
// pause that cannot arrive. The failure must not turn into a notice for the user.
TEST(TrayMenuNoRunner, PauseWithoutAViewAndAFailureShowNothing) {
  AppRig rig(async::system_clock());
  rig.connect(testing::make_temp_dir("pipe") / "nobody.sock");
  on_tray_menu(rig.app, "toggle_pause");
  // There is no event to wait for when nothing should happen, so the test allows a fixed time for
  // a stray notice to appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.shell.count("notice"), 0u);
}

// A shell whose folder dialog answers with a scripted folder, recording what it is asked.
class PickingShell final : public Shell {
 public:
  // Keeps a reference and forwards to `inner`, which must outlive this shell; the events therefore
  // end up in the rig's own record.
  explicit PickingShell(Shell& inner) : inner_(inner) {}
  void emit(std::string_view e, std::string p) override { inner_.emit(e, std::move(p)); }
  void show_main_window() override { inner_.show_main_window(); }
  void update_tray(const TrayView& t) override { inner_.update_tray(t); }
  // Answers at once, before returning, with the path /new. The "picked" event makes the number of
  // dialogs countable in the inner shell's record.
  void pick_folder(FolderDialogSpec, std::function<void(FolderAnswer)> done) override {
    inner_.emit("picked", "");
    done(FolderAnswer{FolderAnswer::Kind::Path, "/new"});
  }

 private:
  Shell& inner_;
};

TEST_F(TrayMenuWithRunner, TheWatchedItemReplacesWhenTheViewListsFolders) {
  for (bool listed : {false, true}) {
    SCOPED_TRACE(listed);
    // A new runner for each pass, so that the request count starts again at zero and the first
    // pass's lines cannot be mistaken for the second's.
    runner.emplace(testing::make_temp_dir("pipe") / "runner.sock");
    AppRig local(async::system_clock());
    const std::string watch = listed ? R"(,"watch":[{"path":"/old"}])" : "";
    runner->set_snapshot(R"({"runner_version":"0.3.12",)" + kPairedDevice + watch + R"(,"state":"idle"})");
    local.connect(runner->path());
    ASSERT_TRUE(local.shell.wait_for("view", 1));
    PickingShell shell(local.shell);
    // Built by hand from the rig's parts so that the tray code sees the scripted dialog in place
    // of the rig's shell; the hooks are left empty.
    App app{local.sh, shell, local.ctx.get_executor(), local.app.clock, local.app.unix_now, {}};
    on_tray_menu(app, "watched");
    // Two requests from connecting plus `watch_add` make three; with a folder listed, the
    // `watch_remove` for it makes four.
    ASSERT_TRUE(runner->wait_for_requests(listed ? 4 : 3));
    // Leaves time for a surplus request to arrive, so the exact count below would catch a removal
    // sent when no folder was listed.
    std::this_thread::sleep_for(100ms);
    auto lines = runner->requests();
    EXPECT_EQ(local.shell.count("show"), 1u);
    EXPECT_EQ(local.shell.count("picked"), 1u);
    ASSERT_EQ(lines.size(), listed ? 4u : 3u);
    EXPECT_NE(lines[2].find(R"("cmd":"watch_add")"), std::string::npos) << lines[2];
    if (listed) {
      // The removal follows the addition, so it is the fourth line, at index 3.
      EXPECT_NE(lines[3].find(R"("cmd":"watch_remove","id":"g2","path":"/old")"), std::string::npos) << lines[3];
    }
  }
}

TEST(TrayMenu, ShareShowsTheWindowAndOpensTheSheet) {
  AppRig rig(async::system_clock());
  EXPECT_EQ(on_tray_menu(rig.app, "share"), TrayOutcome::Stay);
  const auto all = rig.shell.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].what, "show");
  EXPECT_EQ(all[1].what, "open_share");
  EXPECT_EQ(all[1].payload, "null");
  // Clears the "show" left by the share click, so the counts below start from zero.
  rig.shell.clear();
  EXPECT_EQ(on_tray_menu(rig.app, "open_window"), TrayOutcome::Stay);
  EXPECT_EQ(rig.shell.count("show"), 1u);
  EXPECT_EQ(on_tray_menu(rig.app, "quit"), TrayOutcome::Quit);
  // Headers, the separators' empty id and a differently cased "Quit" all fall through. The count
  // after the loop is still the 1 from `open_window`, so none of them showed the window.
  for (const char* id : {"hdr_title", "hdr_sub", "", "Quit"}) EXPECT_EQ(on_tray_menu(rig.app, id), TrayOutcome::Stay);
  EXPECT_EQ(rig.shell.count("show"), 1u);
}

// Runs on a manual clock, once with no snapshot and once with one that arrives after 24 s, and
// checks both sides of the 25 s limit.
TEST(TrayMenu, TheBackgroundStartShowsTheWindowAfter25sWithoutASnapshot) {
  for (bool snapshot : {false, true}) {
    async::ManualClock clock;
    AppRig rig(clock);
    asio::co_spawn(rig.ctx, show_if_not_connected(&rig.app), asio::detached);
    // Waits up to about 2 s of real time for the coroutine to arm its timer. Advancing the clock
    // earlier would make the 25 s count from a later start, and the window would not show at the
    // expected moment.
    for (int i = 0; i < 2000 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(1ms);
    clock.advance(24s);
    if (snapshot) rig.sh.snapshot->store(snapshot_of(R"({"state":"idle"})"));
    std::this_thread::sleep_for(20ms);
    // At 24 s the delay has not run out, so neither pass may have shown the window.
    EXPECT_EQ(rig.shell.count("show"), 0u);
    clock.advance(1s);
    for (int i = 0; i < 2000 && clock.pending_timers() != 0; ++i) std::this_thread::sleep_for(1ms);
    // The timer leaves the pending count before the coroutine has necessarily run on, so a short
    // real wait lets it look at the snapshot and act.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.shell.count("show"), snapshot ? 0u : 1u);
  }
}

}  // namespace
}  // namespace lk::gui
