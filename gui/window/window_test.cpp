// The real window in this process under Xvfb, with the runner connection on a fake runner,
// read through WebKit's own script evaluation.
#include "gui/window/window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/platform/pipe_name.hpp"
#include "gui/app/assets.hpp"
#include "gui/app/folder_commands.hpp"
#include "gui/app/refresh.hpp"
#include "gui/app/ui_state.hpp"
#include "gui/client/connection.hpp"
#include "gui/view/build.hpp"
#include "gui/window/display_testing.hpp"
#include "gui/window/window_rig_testing.hpp"
#include "testing/fake_runner.hpp"
#include "testing/hermetic.hpp"
#include "testing/page_host/snapshot_check.hpp"
#include "testing/view_fixtures.hpp"

namespace lk::gui {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing_display::spin_for;
using testing_display::spin_until;
using testing::kPairedDevice;

// The `state` value picks the screen the tests wait for, and the two names can differ: `kStorage`
// has state "error" and gives the screen "error", while `kUnpaired` has state "unpaired" and gives
// "pair_form".
const std::string kPaused = R"({"runner_version":"0.3.12",)" + kPairedDevice + R"(,"state":"paused","paused":true})";
const std::string kIdle = R"({"runner_version":"0.3.12",)" + kPairedDevice + R"(,"state":"idle"})";
// A quarter sent: 1000000 of 4000000 bytes.
const std::string kUploading = R"({"runner_version":"0.3.12",)" + kPairedDevice +
                               R"(,"state":"uploading","current":{"file":"take1.wav","phase":"upload","size":4000000,"bytes_sent":1000000}})";
const std::string kStorage = R"({"runner_version":"0.3.12",)" + kPairedDevice +
                             R"(,"state":"error","problem":{"kind":"storage","message":"The disk is full.","action":"retry"}})";
const std::string kUnpaired = R"({"runner_version":"0.3.12","device":{"name":"","server":""},"state":"unpaired"})";

// Resources the web view loaded, with their responses once finished.
struct Loads {
  std::vector<WebKitWebResource*> resources;
  // Gives back the references taken in `on_resource`. A copy of this struct would release them
  // twice, so it is handed around by pointer.
  ~Loads() {
    for (auto* r : resources) g_object_unref(r);
  }
};

// Runs when a load starts, before the data has arrived, so it keeps just the resource; the bytes
// are fetched later, in the asset test. The extra reference keeps the resource valid even if the
// web view drops its own.
void on_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
  static_cast<Loads*>(data)->resources.push_back(WEBKIT_WEB_RESOURCE(g_object_ref(resource)));
}

// Fixture that brings up the whole window: the rig supplies shell, state and runtime, and the fake
// runner sits at the other end of the default pipe. Test bodies run on the GTK thread, so
// callbacks and page scripts make progress only while a test spins the main loop.
class Window : public ::testing::Test, protected testing_rig::WindowRig {
 protected:
  // The order matters. The runner listens and has its snapshot before the connection starts, the
  // shared state is filled in before the runtime's threads exist, and the resource signal is
  // connected before `load_page`, or the first loads would be missed.
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    ASSERT_TRUE(platform::prepare_socket_folder(platform::default_pipe_name()));
    runner.emplace(platform::default_pipe_name());
    runner->set_snapshot(first_snapshot());
    sh.computer_name = computer_name;
    sh.ui_state_path = testing::sandbox().state_home / "larkspire" / "window.json";
    g_signal_connect(shell.web_view(), "resource-load-started", G_CALLBACK(on_resource), &loads);
    start_runtime();
    shell.load_page();
    shell.show_main_window();
    refresh(app);
    connect_runner();
    // Until the runner's first snapshot is drawn the page may still show "offline", so a finished
    // load alone is not enough to start a test.
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(shell.web_view()) && screen() != "offline"; }));
  }
  // Also called when an assertion in `SetUp` failed early; `stop` then finds no threads to join.
  void TearDown() override { stop(); }
  // Read in `SetUp` before the runner is contacted, so an override decides which screen a fixture
  // starts on.
  virtual std::string first_snapshot() { return kPaused; }

  // The value a function body returns in the page (awaited), as JSON text; "<error: …>" on failure.
  std::string run(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    // The text is a function body, so it needs its own `return` and may use `await`. The null
    // world name runs it among the page's own globals, which is how the tests reach
    // `window.larkspireBridge`.
    webkit_web_view_call_async_javascript_function(
        shell.web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          GError* error = nullptr;
          // A script that throws, or whose promise is rejected, gives null here with the reason in
          // `error`. Tests that expect a rejection therefore catch it in the script and return it
          // as a value.
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (!v) {
            o->text = std::string("<error: ") + (error ? error->message : "?") + ">";
            if (error) g_error_free(error);
          } else {
            // Strings keep their JSON quotes: a script returning paused yields "paused" with the
            // quotes, eight characters. Expected values in the tests are written that way.
            char* json = jsc_value_to_json(v, 0);
            o->text = json ? json : "undefined";
            g_free(json);
            g_object_unref(v);
          }
          o->done = true;
        },
        &out);
    spin_until([&] { return out.done; });
    return out.text;
  }
  // Strips the JSON quotes, so callers compare bare names. A page without the `win` element gives
  // the text null, and a failed script its error text; neither equals a screen name, so a wait for
  // a named screen goes on.
  std::string screen() {
    const std::string s = run("const w = document.getElementById('win'); return w ? w.dataset.screen : null;");
    return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s;
  }
  // The condition itself spins the main loop, through `screen` and `run`, so the waits are nested.
  // Returns false after ten seconds instead of failing, which lets the caller add its own message.
  bool wait_for_screen(const std::string& name) {
    return spin_until([&] { return screen() == name; }, 10s);
  }
  // Request lines with an id, as the runner received them.
  std::vector<std::string> requests_with(const std::string& cmd) {
    // Matches the raw text including the closing quote, so asking for "pair" would not find
    // "pair_start". It relies on the requests being written without spaces around the colon.
    std::vector<std::string> out;
    for (const auto& line : runner->requests())
      if (line.find("\"cmd\":\"" + cmd + "\"") != std::string::npos) out.push_back(line);
    return out;
  }
  // Counts the numbered requests so far. Ids are "g" plus a running number, so with two already
  // sent the next one is expected to be "g3".
  std::size_t requests_with_ids() {
    std::size_t n = 0;
    for (const auto& line : runner->requests()) n += line.find("\"id\"") != std::string::npos;
    return n;
  }

  // Copied into the shared state by `SetUp`; a derived fixture has to change it before calling
  // that.
  std::string computer_name = "Mia's Linux computer";
  // Optional so that a test can end the runner while the window lives and start another on the
  // same pipe.
  std::optional<FakeRunner> runner;
  // As a member of the derived class it is destroyed before the rig's shell, so the resources are
  // released while the web view still exists.
  Loads loads;
};

// WebKit shows a custom scheme's response headers to nobody (they are no HTTP response), so
// the policy is checked where it acts: the served document refuses what it forbids.
TEST_F(Window, ThePolicyHoldsAndInlineScriptIsRefused) {
  // The result lists, in order: inline script ran, violation reported, `eval` worked, outside
  // image loaded. The violation event is delivered later than the append that causes it, hence the
  // 100 ms pause before reading the flag.
  EXPECT_EQ(run(R"(
      window.__inlineRan = false;
      let violated = false;
      document.addEventListener('securitypolicyviolation', () => { violated = true; });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);
      await new Promise((r) => setTimeout(r, 100));
      let evaluated = true;
      try { evaluated = eval('1') === 1; } catch (e) { evaluated = false; }
      const img = new Image();
      const external = await new Promise((r) => { img.onload = () => r(true); img.onerror = () => r(false);
                                                   img.src = 'https://example.com/x.png'; });
      return [window.__inlineRan, violated, evaluated, external];)"),
            "[false,true,false,false]");
}

// Goes through the resources recorded since before the page load and compares their bytes with the
// source files. The final count keeps an empty list from passing as a success.
TEST_F(Window, EachServedAssetEqualsItsSource) {
  std::size_t compared = 0;
  for (WebKitWebResource* r : loads.resources) {
    const std::string uri = webkit_web_resource_get_uri(r);
    struct Out {
      bool done = false;
      std::string data;
    } out;
    webkit_web_resource_get_data(
        r, nullptr,
        [](GObject* res, GAsyncResult* result, gpointer d) {
          auto* o = static_cast<Out*>(d);
          gsize size = 0;
          guchar* bytes = webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(res), result, &size, nullptr);
          if (bytes) o->data.assign(reinterpret_cast<const char*>(bytes), size);
          g_free(bytes);
          o->done = true;
        },
        &out);
    ASSERT_TRUE(spin_until([&] { return out.done; }));
    // Cutting off the origin leaves the path with its leading slash, such as /style.css, which can
    // be appended directly to the source folder.
    const std::string key = uri.substr(std::string(kPageOrigin).size());
    EXPECT_EQ(out.data, testing::read_file(std::string(LK_PAGE_DIR) + key)) << uri;
    ++compared;
  }
  EXPECT_GE(compared, 3u);  // the document, its script and its style sheet at least
}

TEST_F(Window, OpensAt480By720AndNeverSmallerThan400By640) {
  GtkWindow* w = GTK_WINDOW(shell.window());
  int width = 0, height = 0;
  // The size is reported properly once the window is on the display, so mapping and size are
  // awaited together.
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_size(w, &width, &height);
    return gtk_widget_get_mapped(shell.window()) && width == 480 && height == 720;
  }));
  // Asks for less than the minimum in both directions; the result must be the minimum itself. The
  // resize takes effect through the main loop, so the size is read after a spin.
  gtk_window_resize(w, 100, 100);
  spin_for(500ms);
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 400);
  EXPECT_EQ(height, 640);
}

TEST_F(Window, CommandsOutsideTheAclAndForeignNavigationsAreRefused) {
  EXPECT_EQ(run("try { await window.larkspireBridge.invoke('plugin:window|close', {}); return 'resolved'; }"
                " catch (e) { return e; }"),
            R"("Command plugin:window|close not allowed by ACL")");
  // Command names are case-sensitive: `pause` is accepted in another test, `Pause` is not.
  EXPECT_EQ(run("try { await window.larkspireBridge.invoke('Pause'); return 'resolved'; } catch (e) { return e; }"),
            R"("Command Pause not allowed by ACL")");
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(nlohmann::json::parse(run("return await window.larkspireBridge.invoke('get_boot', {});")),
            nlohmann::json::parse(R"({"theme":null,"version":"0.3.12"})"));
  // The assignment merely requests the navigation and the script returns at once. The spin gives a
  // wrongly allowed load time to begin; afterwards both the address and the live document must be
  // unchanged.
  run("location.href = 'file:///etc/hostname'; return null;");
  spin_for(500ms);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(shell.web_view())), kPageIndex);
  EXPECT_EQ(screen(), "paused");
  run("window.open('https://example.com/'); return null;");
  spin_for(200ms);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(shell.web_view())), kPageIndex);
  EXPECT_EQ(run("return typeof window.larkspireBridge.invoke;"), R"("function")");
  // The bridge cannot be replaced by the page.
  EXPECT_EQ(run("try { window.larkspireBridge = null; } catch (e) {} return typeof window.larkspireBridge;"),
            R"("object")");
}

// Sends a real pointer click through the X server, so it covers window placement, hit testing and
// the page's handler together, which a scripted `click()` would bypass.
TEST_F(Window, ClickingTheBigButtonOnPausedSendsResume) {
  ASSERT_TRUE(wait_for_screen("paused"));
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(shell.window()); }));
  spin_for(300ms);
  auto rect = nlohmann::json::parse(run(
      "const r = document.getElementById('primary').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];"));
  int x = 0, y = 0;
  // The button's centre is relative to the page and xdotool wants screen coordinates, so the
  // view's origin is added: an origin of 10 and a button at 40 with width 400 give 10 + 40 + 200 =
  // 250.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell.web_view())), &x, &y);
  const int cx = x + static_cast<int>(rect[0].get<double>());
  const int cy = y + static_cast<int>(rect[1].get<double>());
  // Taken before the click, since the click's own request must carry the next number.
  const std::size_t before = requests_with_ids();
  const std::string cmd = "xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1";
  // Blocks this thread until xdotool exits; the click waits in the X event queue and is handled by
  // the spin below.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(spin_until([&] { return !requests_with("resume").empty(); }));
  EXPECT_EQ(requests_with("resume"),
            std::vector<std::string>{R"({"cmd":"resume","id":"g)" + std::to_string(before + 1) + R"("})"});
}

TEST_F(Window, ScreensAppear) {
  const std::pair<std::string, std::string> screens[] = {
      {"paused", kPaused}, {"uploading", kUploading}, {"idle", kIdle}, {"error", kStorage}, {"pair_form", kUnpaired}};
  for (const auto& [name, snapshot] : screens) {
    // `set_snapshot` decides what a new connection is greeted with, `push_snapshot` sends to the
    // one already open. Doing both keeps them in agreement should the window reconnect.
    runner->set_snapshot(snapshot);
    ASSERT_TRUE(runner->push_snapshot(snapshot));
    EXPECT_TRUE(wait_for_screen(name)) << name << " (showing " << screen() << ")";
    // Two frames drawn by the page, then time for the compositor to reach the display.
    run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    spin_for(700ms);
    EXPECT_TRUE(testing_display::save_display_screenshot("window-" + name)) << name;
  }
  // The first pairing form pairs by itself, once, with the built-in server and this computer's name.
  ASSERT_TRUE(spin_until([&] { return !requests_with("pair_start").empty(); }));
  // The id "g1" also shows that none of the earlier screens sent a numbered request by itself.
  EXPECT_EQ(requests_with("pair_start"),
            std::vector<std::string>{
                R"({"cmd":"pair_start","device_name":"Mia's Linux computer","id":"g1","server":"https://larkspire.app"})"});
  const std::string pairing =
      R"({"runner_version":"0.3.12","device":{"name":"","server":""},"state":"pairing","pairing":{"user_code":"ABCD-1234","verification_uri":"https://larkspire.app/pair"}})";
  ASSERT_TRUE(runner->push_snapshot(pairing));
  ASSERT_TRUE(wait_for_screen("pairing"));
  ASSERT_TRUE(runner->push_snapshot(kUnpaired));
  ASSERT_TRUE(wait_for_screen("pair_form"));
  // Time for a second, unwanted `pair_start` to arrive before counting.
  spin_for(300ms);
  EXPECT_EQ(requests_with("pair_start").size(), 1u);
}

TEST_F(Window, RunnerVanishingMidUpload) {
  runner->set_snapshot(kUploading);
  ASSERT_TRUE(runner->push_snapshot(kUploading));
  ASSERT_TRUE(wait_for_screen("uploading"));
  // Losing and regaining the runner must neither create nor delete the window's state file, so its
  // presence is noted here and compared at the end.
  const bool had_file = std::filesystem::exists(*sh.ui_state_path);
  runner->script("pause", {FakeRunner::Answer::Never});
  // The promise is deliberately not awaited: `run` would otherwise wait for an answer that does
  // not come. Its outcome goes into a page global that is read later.
  run("window.__pending = 'waiting'; window.larkspireBridge.invoke('pause').then(() => { window.__pending = 'resolved'; },"
      " (e) => { window.__pending = e; }); return null;");
  // The runner must hold the request before it goes away, so that the case tested is a call in
  // flight.
  ASSERT_TRUE(spin_until([&] { return !requests_with("pause").empty(); }));
  const auto gone = std::chrono::steady_clock::now();
  runner.reset();
  ASSERT_TRUE(spin_until([&] {
    return run("return document.getElementById('title').textContent;") == R"("Larkspire isn't running")";
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - gone, 1500ms);
  // Read once, without polling: by the time the title has changed, the waiting call must already
  // have been rejected.
  EXPECT_EQ(run("return window.__pending;"), R"("The runner stopped before it answered.")");
  // The runner comes back: its state shows again.
  runner.emplace(platform::default_pipe_name());
  // No push here: the window has to reconnect by itself and is greeted with this snapshot.
  runner->set_snapshot(kUploading);
  EXPECT_TRUE(wait_for_screen("uploading"));
  EXPECT_EQ(std::filesystem::exists(*sh.ui_state_path), had_file);
}

// The page's host takes its reference images with the fixtures' clock, computer and home folder,
// and with reduced motion; so does this window. The runner sends each fixture row's snapshot.
class WindowReferences : public Window {
 protected:
  // GTK is initialised first because the settings object needs a display. Everything else is set
  // before the base `SetUp`, which copies the computer name, starts the threads and loads the page
  // with animations already off.
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    fixed_now = 1798117200;
    computer_name = "Mia's PC";
    sh.home_dir = "/home/mia";
    Window::SetUp();
  }
  // The setting belongs to the whole process, so it is switched back for the tests that follow.
  void TearDown() override {
    Window::TearDown();
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
  }
};

TEST_F(WindowReferences, PairFormPausedAndIdleMatchThePagesReferences) {
  const struct {
    const char* table;
    const char* row;
    const char* screen;
    const char* shot;
  } cases[] = {
      {"paused.json", "paused", "paused", "paused"},
      {"tail.json", "an exporting program shows the folders and their help", "idle", "idle"},
      {"pair_refused.json", "pair_form", "pair_form", "pair-form"},
  };
  for (const auto& c : cases) {
    auto rows = testing::load_view_cases(testing::view_fixture_dir() / c.table);
    ASSERT_TRUE(rows) << rows.error().to_string();
    const auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.name == c.row; });
    ASSERT_NE(row, rows->end()) << c.row;
    runner->set_snapshot(row->snapshot_json);
    ASSERT_TRUE(runner->push_snapshot(row->snapshot_json));
    ASSERT_TRUE(wait_for_screen(c.screen)) << c.shot << " (showing " << screen() << ")";
    // The window built the very view the reference shows.
    const auto shown = sh.last_view.load();
    ASSERT_TRUE(shown);
    // The expected view is built afresh from the fixture's snapshot and inputs. The two agree only
    // if this fixture's clock, computer name and home folder match the ones in the row.
    EXPECT_EQ(view_json(*shown), view_json(build_view(row->snapshot, row->inputs))) << c.shot;
    // Text drawn before the fonts are ready would use a fallback font and differ from the
    // reference image.
    ASSERT_TRUE(spin_until([&] { return run("return document.fonts.status;") == R"("loaded")"; })) << c.shot;
    run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    EXPECT_EQ(testing::check_snapshot(shell.web_view(), c.shot, testing_display::artefact_dir() / "references"), "");
  }
}

// Work queued for a shell that is gone never runs and touches nothing of it: a pending idle
// callback used to drain the queue of a freed shell (the next test's main loop ran it). Several
// rounds, as the fault showed on a later pass; the late post comes from another thread, as a
// task's reply does.
// What the display shows at the middle of the widget, as red, green and blue.
std::optional<std::array<int, 3>> middle_pixel(GtkWidget* widget) {
  // Gives nothing while the widget has no GDK window or is not mapped, so callers can poll it from
  // the start. For a 480 by 720 window it reads the point 240, 360.
  GdkWindow* w = gtk_widget_get_window(widget);
  if (!w || !gtk_widget_get_mapped(widget)) return std::nullopt;
  const int x = gdk_window_get_width(w) / 2;
  const int y = gdk_window_get_height(w) / 2;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(w, x, y, 1, 1);
  if (!pixbuf) return std::nullopt;
  // This memory belongs to the pixbuf, so the three values are copied out before it is released.
  const guchar* px = gdk_pixbuf_get_pixels(pixbuf);
  std::array<int, 3> rgb{px[0], px[1], px[2]};
  g_object_unref(pixbuf);
  return rgb;
}

// The first start shows the page's own dark background from the first frame, not a white
// window while the page loads.
TEST(WindowLook, TheWindowHasThePagesBackgroundBeforeThePageLoads) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  const std::string css = testing::read_file(std::string(LK_PAGE_DIR) + "/style.css");
  EXPECT_NE(css.find("--panel: " + std::string(kPageBackground) + ";"), std::string::npos)
      << "the page's background and the window's differ";
  WindowShell shell;
  GdkRGBA want{};
  ASSERT_TRUE(gdk_rgba_parse(&want, std::string(kPageBackground).c_str()));
  // Channels are fractions from 0 to 1. Adding 0.5 rounds to the nearest byte: 16 stored as 16/255
  // could come back as 15.999, which plain truncation would turn into 15.
  auto bytes = [](const GdkRGBA& c) {
    return std::array<int, 4>{static_cast<int>(c.red * 255 + 0.5), static_cast<int>(c.green * 255 + 0.5),
                              static_cast<int>(c.blue * 255 + 0.5), static_cast<int>(c.alpha * 255 + 0.5)};
  };
  GdkRGBA got{};
  webkit_web_view_get_background_color(shell.web_view(), &got);
  EXPECT_EQ(bytes(got), bytes(want));
  shell.show_main_window();  // no page loaded: what shows is the window's own colour
  const std::array<int, 3> panel{bytes(want)[0], bytes(want)[1], bytes(want)[2]};
  std::optional<std::array<int, 3>> seen;
  EXPECT_TRUE(spin_until([&] {
    seen = middle_pixel(shell.window());
    return seen == panel;
  })) << (seen ? std::to_string((*seen)[0]) + "," + std::to_string((*seen)[1]) + "," + std::to_string((*seen)[2])
               : std::string("nothing shown"));
}

TEST(WindowQueue, WorkQueuedForAShellThatIsGoneNeverRuns) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  // Shared with the queued closures, so the counter stays valid however long one of them is kept.
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 5; ++round) {
    std::function<void(std::function<void()>)> post;
    {
      // The block does not spin the main loop, so the posted work is still pending when the shell
      // is destroyed at its end. The poster is carried out of the block to be used afterwards.
      WindowShell shell;
      shell.post([ran] { ++*ran; });
      shell.emit("toast", R"("gone")");
      shell.show_main_window();
      post = shell.poster();
    }
    // Joined at once, so the late post has been made before the spin that would reveal it running.
    std::thread([&] { post([ran] { ++*ran; }); }).join();
    spin_for(30ms);
    EXPECT_EQ(ran->load(), 0) << "round " << round;
  }
  // A live shell runs its work in order, and an item may end the shell before the next one runs.
  std::vector<int> order;
  auto shell = std::make_unique<WindowShell>();
  for (int i = 0; i < 3; ++i) shell->post([&order, i] { order.push_back(i); });
  shell->post([&] { shell.reset(); });
  // The poster is fetched on this thread and the post finishes before the loop spins, so 99 is
  // queued behind the item that destroys the shell. The expected order is 0, 1, 2 with 99 dropped.
  std::thread([&, post = shell->poster()] { post([&order] { order.push_back(99); }); }).join();
  ASSERT_TRUE(spin_until([&] { return !shell; }));
  spin_for(30ms);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// The open folder dialog: a mapped top-level window with the dialog's title.
GtkWidget* folder_dialog() {
  // Null when no such dialog is open, so the test uses it to wait both for the opening and for the
  // closing. The mapped check leaves out a dialog that exists but is hidden.
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title && title == kFolderDialogTitle && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  // The list is ours but the windows in it are not, so just the list is freed.
  g_list_free(all);
  return found;
}

TEST_F(Window, PickAFolderOpensTheFolderDialogAndItsChoiceReachesTheRunner) {
  const auto home = testing::sandbox().home;
  std::filesystem::create_directories(home / "Practice");
  // The space in the name checks that the path survives the typing and the request unbroken.
  std::filesystem::create_directories(home / "Band Takes");
  sh.home_dir = home.string();
  const std::string missing = R"({"runner_version":"0.3.12",)" + kPairedDevice +
      R"(,"state":"error","problem":{"kind":"folder","message":"The watched folder is gone.","action":"check_folder"}})";
  runner->set_snapshot(missing);
  ASSERT_TRUE(runner->push_snapshot(missing));
  ASSERT_TRUE(wait_for_screen("error"));
  // A hidden button has a null `offsetParent`, so the search finds one the user could see; false
  // means there was none.
  EXPECT_EQ(run("const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === 'Pick a folder' && e.offsetParent !== null);"
                " if (!b) return false; b.click(); return true;"),
            "true");
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(spin_until([&] { return (dialog = folder_dialog()) != nullptr; }));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(shell.window()));
  // It starts in ~/Practice (shown once the chooser has loaded the folder).
  std::string start;
  // The chooser loads its folder asynchronously. The wait's result is ignored on purpose: the
  // check after it then reports the folder actually found.
  spin_until([&] {
    char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    start = folder ? folder : "";
    g_free(folder);
    return start == (home / "Practice").string();
  }, 3s);
  EXPECT_EQ(start, (home / "Practice").string());
  // A second ask while it is open opens nothing more.
  EXPECT_EQ(run("return await window.larkspireBridge.invoke('choose_folder', {replace: true});"), "null");
  // Without a window manager the dialog keeps its default size, larger than the virtual screen:
  // brought onto it for the screenshot.
  gtk_window_move(GTK_WINDOW(dialog), 40, 40);
  gtk_window_resize(GTK_WINDOW(dialog), 800, 560);
  spin_for(700ms);
  EXPECT_TRUE(testing_display::save_display_screenshot("window-folder-dialog"));

  // Chosen from the keyboard: the location field, the folder's path, Enter.
  const std::string xid = std::to_string(testing_display::x_window_of(dialog));
  const std::string target = (home / "Band Takes").string();
  // The window is focused explicitly, as no window manager does it. Single quotes keep the space
  // in the path together, and the short sleep lets the location field take in the text before
  // Enter.
  const std::string keys = "xdotool windowfocus --sync " + xid + " && xdotool key --clearmodifiers ctrl+l && xdotool type --delay 5 '" +
                           target + "' && sleep 0.3 && xdotool key Return";
  // Typed from another thread because the dialog handles the keys in this thread's main loop,
  // which has to keep spinning meanwhile.
  std::thread typing([&] { (void)std::system(keys.c_str()); });
  const bool added = spin_until([&] { return !requests_with("watch_add").empty(); }, 15s);
  // Joined before the assertion: returning from the test with the thread still joinable would
  // terminate the program.
  typing.join();
  ASSERT_TRUE(added);
  const auto sent = nlohmann::json::parse(requests_with("watch_add").front());
  EXPECT_EQ(sent["path"], target);
  EXPECT_FALSE(sent.contains("create"));
  EXPECT_TRUE(requests_with("watch_remove").empty());
  // The request can arrive before the dialog has closed, so the dialog's end and the cleared
  // `picker_open` flag are waited for.
  EXPECT_TRUE(spin_until([&] { return folder_dialog() == nullptr && !sh.picker_open.load(); }));
}

}  // namespace
}  // namespace lk::gui
