// The tray on a fake tray host under Xvfb: read as a desktop host reads it, over the session
// bus (the item's properties and its exported menu), and clicked the same way.
#include "gui/window/tray.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "common/codec/bytes.hpp"
#include "common/platform/pipe_name.hpp"
#include "gui/app/app_rig_testing.hpp"
#include "gui/app/tray_icon.hpp"
#include "gui/app/tray_menu.hpp"
#include "gui/window/display_testing.hpp"
#include "gui/window/window_rig_testing.hpp"
#include "testing/fake_runner.hpp"
#include "testing/fake_tray_host.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTrayWatcher;
using testing::TrayItemReader;
using testing_display::spin_until;
using testing_rig::AppRig;

// The icon file's pixels as straight RGBA, read back through gdk-pixbuf.
std::optional<TrayIconPixels> read_icon(const fs::path& file) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!pb) return std::nullopt;
  TrayIconPixels out{};
  const bool fits = gdk_pixbuf_get_width(pb) == kTrayIconSize && gdk_pixbuf_get_height(pb) == kTrayIconSize &&
                    gdk_pixbuf_get_has_alpha(pb) && gdk_pixbuf_get_n_channels(pb) == 4;
  if (fits) {
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < kTrayIconSize; ++y)
      std::copy_n(px + y * stride, kTrayIconSize * 4, out.begin() + y * kTrayIconSize * 4);
  }
  g_object_unref(pb);
  if (!fits) return std::nullopt;
  return out;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
  std::optional<FakeTrayWatcher> watcher{std::in_place};
  AppRig rig{async::system_clock()};
};

TEST_F(Tray, CreatedWithItsFourteenEntriesAndTheIdleIcon) {
  ASSERT_TRUE(watcher->owns_name());
  auto tray = create_tray(rig.app);
  ASSERT_TRUE(tray) << tray.error();
  auto item = watcher->wait_for_item();
  ASSERT_TRUE(item);
  TrayItemReader reader(*item);
  EXPECT_EQ(reader.property("Id"), "main");
  EXPECT_EQ(reader.property("Title"), "Larkspire");
  EXPECT_EQ(reader.property("IconName"), "larkspire-idle");
  const auto theme = reader.property("IconThemePath");
  ASSERT_TRUE(theme);
  EXPECT_EQ(fs::path(*theme), (*tray)->icon_dir());
  EXPECT_EQ(read_icon(fs::path(*theme) / "larkspire-idle.png"), render_tray_icon("idle"));
  struct stat st{};
  ASSERT_EQ(::lstat(theme->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::optional<std::vector<testing::TrayMenuEntry>> menu;
  ASSERT_TRUE(spin_until([&] {
    menu = reader.menu();
    return menu && menu->size() >= 14;
  }));
  struct Want {
    std::string label;  // "-" for a separator
    bool enabled;
  } want[] = {
      {"Larkspire", false},
      {"Connecting…", false},
      {"-", true},
      {"Start Larkspire", false},
      {"Open window", true},
      {"Open the band's sessions  ↗", false},
      {"Help  ↗", false},
      {"Report a problem  ↗", false},
      {"Set up your music program…", false},
      {"-", true},
      {"Pause uploads", false},
      {"Choose watched folder…", false},
      {"-", true},
      {"Quit window  (uploads keep running)", true},
  };
  std::vector<testing::TrayMenuEntry> visible;
  for (const auto& e : *menu)
    if (e.visible) visible.push_back(e);
  ASSERT_EQ(visible.size(), std::size(want));
  for (std::size_t i = 0; i < visible.size(); ++i) {
    EXPECT_EQ(visible[i].separator ? "-" : visible[i].label, want[i].label) << i;
    if (!visible[i].separator) {
      EXPECT_EQ(visible[i].enabled, want[i].enabled) << want[i].label;
    }
  }
  EXPECT_FALSE((*tray)->share_in_menu());
  EXPECT_EQ((*tray)->shown_tint(), "");
  EXPECT_EQ((*tray)->shown_tooltip(), "");
}

TEST_F(Tray, WithoutAWatcherThereIsNone) {
  watcher.reset();
  auto tray = create_tray(rig.app);
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "no StatusNotifierWatcher on the session bus");
}

}  // namespace
}  // namespace lk::gui

namespace lk::gui {
namespace {

// The tray on its own: what each applied view changes on the bus.
TEST_F(Tray, TheIconChangesWithTheWordAndTheTitleWithTheTooltip) {
  auto tray = create_tray(rig.app);
  ASSERT_TRUE(tray) << tray.error();
  auto item = watcher->wait_for_item();
  ASSERT_TRUE(item);
  TrayItemReader reader(*item);
  const fs::path dir = (*tray)->icon_dir();
  auto written = [&](const std::string& word) {
    std::error_code ec;
    return fs::last_write_time(dir / ("larkspire-" + word + ".png"), ec);
  };

  TrayView v;
  v.tint = "idle";
  v.tooltip = "";
  update_tray(**tray, v);  // the first update draws the icon whatever the word
  EXPECT_EQ((*tray)->shown_tint(), "idle");
  EXPECT_EQ(reader.property("Title"), "Larkspire");  // an empty tooltip is what was on show
  const auto idle_written = written("idle");

  v.tint = "busy";
  v.tooltip = "Larkspire — uploading";
  update_tray(**tray, v);
  EXPECT_TRUE(spin_until([&] { return reader.property("IconName") == "larkspire-busy"; }));
  EXPECT_EQ(reader.property("Title"), "Larkspire — uploading");
  EXPECT_EQ(read_icon(dir / "larkspire-busy.png"), render_tray_icon("busy"));
  const auto busy_written = written("busy");

  // Only the tooltip: the title changes, the icon is neither drawn nor set again.
  v.tooltip = "Larkspire — uploading 2 of 3";
  update_tray(**tray, v);
  EXPECT_TRUE(spin_until([&] { return reader.property("Title") == "Larkspire — uploading 2 of 3"; }));
  EXPECT_EQ(reader.property("IconName"), "larkspire-busy");
  EXPECT_EQ(written("busy"), busy_written);

  // Back to a word shown before: its file, written once, is shown again by name.
  v.tint = "idle";
  update_tray(**tray, v);
  EXPECT_TRUE(spin_until([&] { return reader.property("IconName") == "larkspire-idle"; }));
  EXPECT_EQ(written("idle"), idle_written);
  // A word the icon does not know draws as "idle".
  v.tint = "mystery";
  update_tray(**tray, v);
  EXPECT_EQ((*tray)->shown_tint(), "mystery");
  spin_until([] { return false; }, 100ms);
  EXPECT_EQ(reader.property("IconName"), "larkspire-idle");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"larkspire-busy.png", "larkspire-idle.png"}));
}

}  // namespace
}  // namespace lk::gui

namespace lk::gui {
namespace {

const std::string kSetup =
    R"("setup":{"recipes":[{"id":"reaper","name":"Reaper","tier":"tested","steps":[{"text":"Render stems"}]}]})";
const std::string kWatch = R"("watch":[{"path":"/srv/practice"}])";
const std::string kShare = R"("share":{"url":"https://band.example/s/abc","text":"Join us"})";
std::string snapshot(const std::string& state, const std::string& extra) {
  return R"({"runner_version":"0.3.12",)" + testing::kPairedDevice + "," + kSetup + "," + kWatch + extra + R"(,"state":")" + state +
         R"(")" + (state == "paused" ? R"(,"paused":true)" : "") + "}";
}

// The real window with its tray, the runner connection on the fake runner.
class TrayInWindow : public Tray, protected testing_rig::WindowRig {
 protected:
  void SetUp() override {
    Tray::SetUp();
    ASSERT_TRUE(platform::prepare_socket_folder(platform::default_pipe_name()));
    runner.emplace(platform::default_pipe_name());
    runner->set_snapshot(snapshot("paused", ""));
    start_runtime();
    shell.load_page();
    auto tray = create_tray(app);
    ASSERT_TRUE(tray) << tray.error();
    shell.set_tray(std::move(*tray));
    sh.has_tray.store(true);
    refresh(app);
    connect_runner();
    auto item = watcher->wait_for_item();
    ASSERT_TRUE(item);
    reader.emplace(*item);
  }
  void TearDown() override { stop(); }
  TrayView last_tray() {
    auto v = sh.last_view.load();
    return v ? v->tray : TrayView{};
  }
  // Waits until the menu shows `label` at `index` of its visible entries.
  bool menu_shows(std::size_t index, const std::string& label) {
    return spin_until([&] {
      auto labels = reader->visible_labels();
      return labels.size() > index && labels[index] == label;
    });
  }
  std::size_t sent(const std::string& cmd) {
    std::size_t n = 0;
    for (const auto& l : runner->requests()) n += l.find(R"("cmd":")" + cmd + "\"") != std::string::npos;
    return n;
  }

  std::optional<testing::FakeRunner> runner;
  std::optional<TrayItemReader> reader;
};

TEST_F(TrayInWindow, TheMenuFollowsTheViewsAndItsItemsAct) {
  // Paused, with a watched folder and a music program to set up.
  ASSERT_TRUE(menu_shows(10, "Resume uploads"));
  TrayView t = last_tray();
  auto labels = reader->visible_labels();
  ASSERT_EQ(labels.size(), 14u);
  EXPECT_EQ(labels[0], t.title);
  EXPECT_EQ(labels[1], t.sub);
  EXPECT_EQ(labels[11], "Watched folder   /srv/practice   (change…)");
  EXPECT_EQ(reader->property("Title"), t.tooltip);

  // "Resume uploads" sends resume.
  ASSERT_TRUE(reader->click("Resume uploads"));
  ASSERT_TRUE(spin_until([&] { return sent("resume") == 1; }));

  // Idle with a share link: the share item comes in right after the set-up item.
  ASSERT_TRUE(runner->push_snapshot(snapshot("idle", "," + kShare)));
  ASSERT_TRUE(menu_shows(9, "Tell a friend about Larkspire…"));
  labels = reader->visible_labels();
  ASSERT_EQ(labels.size(), 15u);
  EXPECT_EQ(labels[8], "Set up your music program…");
  EXPECT_EQ(labels[10], "-");
  EXPECT_EQ(labels[11], "Pause uploads");
  EXPECT_EQ(labels[0], last_tray().title);
  ASSERT_TRUE(reader->click("Pause uploads"));
  ASSERT_TRUE(spin_until([&] { return sent("pause") == 1; }));

  // Without it the item goes again.
  ASSERT_TRUE(runner->push_snapshot(snapshot("idle", "")));
  ASSERT_TRUE(menu_shows(9, "-"));
  EXPECT_EQ(reader->visible_labels().size(), 14u);

  // "Set up your music program…" opens the set-up panel and shows the window.
  ASSERT_TRUE(reader->click("Set up your music program…"));
  ASSERT_TRUE(spin_until([&] { return sh.setup_panel_open.load() && gtk_widget_get_visible(shell.window()); }));
}

}  // namespace
}  // namespace lk::gui
