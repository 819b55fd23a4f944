// The whole window end to end, as a band meets it on a fresh computer, in the test's own home:
// the stand-in web service (run with `--hold`, so pairing approval and the upload wait for the
// test's go-ahead), the real window started with no service running, the service it starts,
// pairing through the window's screens, the sample export uploaded, and the tray's "Quit
// window" leaving the service to the next window.
//
// The window is driven as a user drives it: clicks on the buttons it draws (found on a
// screenshot by the primary button's colour), keys, and its tray menu through the fake tray
// host. Which screen it shows is read from its tray, whose title and sub come from the same
// view as the page. A screenshot of the display is kept at every step in
// artefacts/window-end-to-end/ of the build folder (the folder is printed). Real time passes: a
// new export settles for 15 s before it is sent.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <deque>
#include <string>
#include <vector>

#include "common/proc/proc.hpp"
#include "gui/window/display_testing.hpp"
#include "testing/async.hpp"
#include "testing/fake_tray_host.hpp"
#include "testing/hermetic.hpp"
#include "testing/output_lines.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lk::testing::eventually;

constexpr const char* kQuit = "Quit window  (uploads keep running)";
constexpr auto kStep = 30s;  // the longest any one step may take

// The live processes running `program` (a zombie has no program file left to read).
std::vector<pid_t> processes_of(const fs::path& program) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == program) out.push_back(std::stoi(name));
  }
  return out;
}

// Runs xdotool; its standard output, or none when it failed.
std::optional<std::string> xdotool(std::vector<std::string> args) {
  lk::proc::Command c;
  c.program = "xdotool";
  c.args = std::move(args);
  c.out = lk::proc::Stdio::pipe;
  auto r = lk::proc::run(c, 5000ms);
  if (!r || !r->status.success()) return std::nullopt;
  return r->out;
}

// The window's visible X window, as xdotool names it.
std::optional<std::string> visible_window(pid_t pid) {
  auto out = xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^Larkspire$"});
  std::istringstream lines(out.value_or(""));
  std::string id;
  if (std::getline(lines, id) && !id.empty()) return id;
  return std::nullopt;
}

bool click_at(int x, int y) {
  return xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}).has_value();
}

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  int centre_x() const { return (left + right) / 2; }
  int centre_y() const { return (top + bottom) / 2; }
};

// The window's big primary button on a screenshot: the tallest band of rows that each hold at
// least 200 pixels of the page's accent colour (#E8A24A; the label's letters take their share
// of each row they cross). A focus ring in that colour is only 2 px tall.
std::optional<Box> primary_button(const fs::path& png) {
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!shot) return std::nullopt;
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  std::optional<Box> best, band;
  for (int y = 0; y <= h; ++y) {
    std::optional<std::pair<int, int>> span;  // the row's accent pixels, first and last column
    int count = 0;
    for (int x = 0; y < h && x < w; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[0] != 0xE8 || p[1] != 0xA2 || p[2] != 0x4A) continue;
      ++count;
      span = {span ? span->first : x, x};
    }
    if (count < 200) span.reset();
    if (span && band) {
      band->left = std::min(band->left, span->first);
      band->right = std::max(band->right, span->second);
      band->bottom = y;
    } else if (span) {
      band = Box{span->first, y, span->second, y};
    } else if (band) {
      if (!best || band->bottom - band->top > best->bottom - best->top) best = band;
      band.reset();
    }
  }
  g_object_unref(shot);
  return best;
}

// The pixels of the window's head (badge, title and sub) on a screenshot; empty when unreadable.
std::string head_of(const fs::path& png) {
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!shot) return {};
  std::string out;
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const int w = std::min(gdk_pixbuf_get_width(shot), 480), h = std::min(gdk_pixbuf_get_height(shot), 110);
  for (int y = 0; y < h; ++y)
    out.append(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shot)) + y * stride, w * channels);
  g_object_unref(shot);
  return out;
}

// Whether a screenshot shows the window with its page drawn: the page is dark, a page still
// loading is light, and where no window is the display is black.
bool page_drawn(const fs::path& png) {
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!shot) return false;
  const guchar* p =
      gdk_pixbuf_read_pixels(shot) + 5 * gdk_pixbuf_get_rowstride(shot) + 5 * gdk_pixbuf_get_n_channels(shot);
  const bool dark = p[0] < 0x80 && p[1] < 0x80 && p[2] < 0x80 && (p[0] | p[1] | p[2]) != 0;
  g_object_unref(shot);
  return dark;
}

// The text of the QR code on a screenshot, or none.
std::optional<std::string> read_qr_code(const fs::path& png) {
  lk::proc::Command c;
  c.program = "zbarimg";
  c.args = {"--quiet", "--raw", "-Sbinary", png.string()};
  c.out = lk::proc::Stdio::pipe;
  auto r = lk::proc::run(c, 30000ms);
  if (!r || !r->status.success()) return std::nullopt;
  return r->out;
}

class WindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    std::error_code ec;
    for (const auto& old : fs::directory_iterator(lk::gui::testing_display::artefact_dir(), ec)) fs::remove(old, ec);
    std::printf("screenshots: %s\n", lk::gui::testing_display::artefact_dir().c_str());

    // The window and the service side by side, as an installation puts them.
    bin_ = lk::testing::make_temp_dir("bin");
    for (auto [from, to] : {std::pair{LK_WINDOW_PROGRAM, "larkspire-runner"}, std::pair{LK_LARKSPIRE, "larkspire"}}) {
      fs::create_hard_link(from, bin_ / to, ec);
      if (ec) fs::copy_file(from, bin_ / to);
    }
    service_program_ = bin_ / "larkspire";
  }

  // Ends everything the test started, the service the window started included, and checks
  // that no service is left.
  void TearDown() override {
    for (auto& w : windows_) (void)w.kill_and_wait();
    for (pid_t pid : processes_of(service_program_)) ::kill(pid, SIGTERM);
    if (!eventually([&] { return processes_of(service_program_).empty(); }, 15s, 50ms)) {
      for (pid_t pid : processes_of(service_program_)) ::kill(pid, SIGKILL);
      ADD_FAILURE() << "the service did not end on SIGTERM";
    }
    EXPECT_TRUE(eventually([&] { return processes_of(service_program_).empty(); }, 5s, 50ms)) << "a service is left";
    if (stand_in_.running()) {
      ::kill(stand_in_.pid(), SIGINT);
      auto ended = stand_in_.wait(10000ms);
      EXPECT_TRUE(ended && ended->status.code == 0);
    }
  }

  // Starts the stand-in on a free port; its address.
  std::string start_stand_in(const fs::path& store) {
    lk::proc::Command c;
    c.program = LK_STAND_IN;
    c.args = {"--store", store.string(), "--port", "0", "--hold"};
    c.out = lk::proc::Stdio::pipe;
    auto child = lk::proc::spawn(c);
    if (!child) {
      ADD_FAILURE() << child.error().to_string();
      return {};
    }
    stand_in_ = std::move(*child);
    said_.emplace(stand_in_.take_stdout());
    const auto first = said_->next(30s);
    std::smatch m;
    if (!first || !std::regex_search(*first, m, std::regex(R"(http://127\.0\.0\.1:\d+)"))) {
      ADD_FAILURE() << "the stand-in printed no address: " << first.value_or("");
      return {};
    }
    return m[0];
  }
  // The stand-in's go-ahead for whatever waits on it.
  void go_ahead() { ASSERT_EQ(::kill(stand_in_.pid(), SIGUSR1), 0); }

  // Starts a window from the installation; its tray item is the n-th the watcher gets.
  lk::proc::Child& start_window() {
    lk::proc::Command c;
    c.program = (bin_ / "larkspire-runner").string();
    c.err = lk::proc::Stdio::inherit;
    auto child = lk::proc::spawn(c);
    if (!child) throw std::runtime_error(child.error().to_string());
    windows_.push_back(std::move(*child));
    const std::size_t n = windows_.size();
    EXPECT_TRUE(eventually([&] { return watcher_.items().size() >= n; }, kStep, 50ms)) << "no tray item";
    if (watcher_.items().size() >= n) tray_.emplace(watcher_.items()[n - 1]);
    return windows_.back();
  }

  // The tray's two header lines (the view's tray title and sub).
  std::pair<std::string, std::string> tray_header() {
    if (!tray_) return {};
    auto labels = tray_->visible_labels();
    if (labels.size() < 2) return {};
    return {labels[0], labels[1]};
  }
  // Waits until the tray's title matches `title` (a regular expression).
  bool tray_shows(const std::string& title, std::chrono::milliseconds limit = kStep) {
    const std::regex wanted(title);
    return eventually([&] { return std::regex_match(tray_header().first, wanted); }, limit, 50ms);
  }

  // What a screenshot waits for, beyond a head (badge, title, sub: still where a progress bar
  // moves) that matches the one taken 250 ms before.
  enum class Wait {
    new_screen,               // the page drawn, its head unlike the last step's (a new title)
    new_screen_with_primary,  // the same, with a primary button to click
    same_screen,              // the page drawn
    no_window,                // nothing more
  };

  // A screenshot of the display once the page has drawn the screen the tray shows (a busy
  // machine may draw late), kept as "<step number>-<name>.png": the first that shows what
  // `wait` asks for, else the last within 10 s. A screen whose primary button is to be
  // clicked is waited for as long as any step may take: a click on the screen before it
  // would go to the wrong button.
  fs::path shoot(const std::string& name, Wait wait = Wait::new_screen) {
    namespace display = lk::gui::testing_display;
    char numbered[128];
    std::snprintf(numbered, sizeof numbered, "%02d-%s", ++shots_, name.c_str());
    const fs::path kept = display::artefact_dir() / (std::string(numbered) + ".png");
    std::string before;
    const auto end = std::chrono::steady_clock::now() +
                     (wait == Wait::new_screen_with_primary ? std::chrono::milliseconds(kStep) : 10s);
    for (;;) {
      display::spin_for(250ms);
      EXPECT_TRUE(display::save_display_screenshot(numbered)) << name;
      std::string now = head_of(kept);
      const bool drawn = now == before && (wait == Wait::no_window || page_drawn(kept)) &&
                         (wait == Wait::no_window || wait == Wait::same_screen || now != last_head_) &&
                         (wait != Wait::new_screen_with_primary || primary_button(kept));
      if (drawn || std::chrono::steady_clock::now() >= end) break;
      before = std::move(now);
    }
    last_head_ = head_of(kept);
    return kept;
  }

  // Clicks the primary button of the screen on `shot`; with `below`, the single secondary
  // button under it (the dock's next row: a 6 px gap, then a 36 px row).
  void click_primary(const fs::path& shot, bool below = false) {
    auto box = primary_button(shot);
    ASSERT_TRUE(box) << "no primary button on " << shot;
    ASSERT_TRUE(click_at(box->centre_x(), below ? box->bottom + 6 + 18 : box->centre_y()));
  }

  fs::path bin_;
  fs::path service_program_;
  lk::proc::Child stand_in_;
  std::optional<lk::testing::OutputLines> said_;
  lk::testing::FakeTrayWatcher watcher_;
  std::deque<lk::proc::Child> windows_;  // a deque: references to earlier ones stay valid
  std::optional<lk::testing::TrayItemReader> tray_;
  int shots_ = 0;
  std::string last_head_;
};

TEST_F(WindowEndToEnd, PairsUploadsTheSampleAndLeavesTheServiceToTheNextWindow) {
  const fs::path home = lk::testing::sandbox().home;
  const fs::path store = lk::testing::make_temp_dir("uploads");
  const std::string server = start_stand_in(store);
  ASSERT_FALSE(server.empty());
  lk::testing::write_file(lk::testing::sandbox().config_home / "larkspire" / "runner.toml",
                          "server = \"" + server + "\"\n");
  ASSERT_TRUE(processes_of(service_program_).empty());
  std::error_code ec;

  // The window finds no service and starts it.
  lk::proc::Child& window = start_window();
  ASSERT_TRUE(tray_) << "no tray item";
  ASSERT_TRUE(tray_shows("Starting Larkspire…")) << tray_header().first;
  // That screen lasts only until the service answers, and the page draws a little after the
  // tray: the shot is the page's last drawing while the tray still said so ("Starting
  // Larkspire…", or the offline screen before it), none when the page had not drawn yet.
  const fs::path starting = lk::gui::testing_display::artefact_dir() / "01-starting.png";
  const fs::path latest = lk::gui::testing_display::artefact_dir() / "latest.png";
  while (tray_header().first == "Starting Larkspire…") {
    lk::gui::testing_display::spin_for(100ms);
    if (lk::gui::testing_display::save_display_screenshot("latest") && page_drawn(latest))
      fs::copy_file(latest, starting, fs::copy_options::overwrite_existing, ec);
  }
  fs::remove(latest, ec);
  if (!fs::exists(starting)) std::printf("no screenshot of the starting window: its page had not drawn yet\n");
  shots_ = 1;
  std::vector<pid_t> services;
  ASSERT_TRUE(eventually([&] { return !(services = processes_of(service_program_)).empty(); }, kStep, 50ms));
  ASSERT_EQ(services.size(), 1u);
  const pid_t service = services[0];

  // Its first pairing goes to the stand-in named in runner.toml: the code, and under "Other
  // ways" the QR code of the approval link.
  ASSERT_TRUE(tray_shows("Connecting…")) << tray_header().first;
  EXPECT_EQ(tray_header().second, "Waiting for the band to approve");
  shoot("pairing");
  const auto id = visible_window(window.pid());
  ASSERT_TRUE(id) << "the window is not shown";
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", *id}));
  ASSERT_TRUE(xdotool({"key", "Tab", "Return"}));  // "Other ways", the first thing to focus
  // The stand-in hands out "WREN0001"; the service shows it in two halves.
  const std::string approval = server + "/band/computers?code=WREN-0001";
  // The page opens "Other ways" after the key press: a busy machine may draw it late.
  std::optional<std::string> qr;
  for (const auto give_up = std::chrono::steady_clock::now() + 20s;
       !(qr = read_qr_code(shoot("pairing-other-ways", Wait::same_screen))) && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(qr.value_or("(no QR code)"), approval);

  // The band approves when the test says; this computer confirms the band.
  go_ahead();
  ASSERT_TRUE(tray_shows("Connected to The Wrens\\?")) << tray_header().first;
  EXPECT_EQ(tray_header().second, "Open the window to confirm");
  click_primary(shoot("confirm", Wait::new_screen_with_primary));  // "Yes, that's us"
  ASSERT_TRUE(tray_shows("Connected to The Wrens")) << tray_header().first;
  EXPECT_EQ(tray_header().second, "Press Continue in the window");
  click_primary(shoot("connected", Wait::new_screen_with_primary));  // "Continue"
  ASSERT_TRUE(tray_shows("Ready for tonight")) << tray_header().first;
  EXPECT_EQ(tray_header().second, "The Wrens");
  shoot("ready");

  // The sample export, saved into the Practice folder the service made.
  const fs::path practice = home / "Practice";
  ASSERT_TRUE(eventually([&] { return fs::is_directory(practice); }, kStep, 50ms)) << "no Practice folder";
  const fs::path sample = LK_SAMPLE;
  fs::copy_file(sample, practice / sample.filename());
  ASSERT_TRUE(tray_shows("Found your recording")) << tray_header().first;
  EXPECT_EQ(tray_header().second, "The Wrens · waiting for it to finish");
  shoot("detected");
  // It settles for 15 s, then goes out; the stand-in holds its bytes until the go-ahead.
  ASSERT_TRUE(tray_shows("Sending your session.*")) << tray_header().first;
  shoot("uploading");
  go_ahead();
  const auto line = said_->next(kStep);
  ASSERT_TRUE(line) << "no upload arrived";
  const std::string received = "received " + sample.filename().string() + " (" +
                               std::to_string(fs::file_size(sample)) + " bytes) -> ";
  ASSERT_TRUE(line->starts_with(received)) << *line;
  EXPECT_EQ(lk::testing::read_file(line->substr(received.size())), lk::testing::read_file(sample));

  // The band's first session: celebrated, then the finished upload with the ingest reply's title
  // and song count.
  ASSERT_TRUE(tray_shows("Your first session is in")) << tray_header().first;
  EXPECT_EQ(tray_header().second, "The Wrens");
  // "Continue", under "Open session".
  click_primary(shoot("first-practice", Wait::new_screen_with_primary), /*below=*/true);
  ASSERT_TRUE(tray_shows("Session ready · 1 song")) << tray_header().first;
  shoot("done");

  // "Quit window" ends the window only.
  ASSERT_TRUE(tray_->click(kQuit, false));
  auto quit = window.wait(10000ms);
  ASSERT_TRUE(quit);
  EXPECT_FALSE(quit->timed_out);
  EXPECT_EQ(quit->status.code, 0);
  shoot("window-quit", Wait::no_window);
  EXPECT_EQ(processes_of(service_program_), std::vector<pid_t>{service});

  // A new window joins the same service and shows the same upload. Pressing Continue on the
  // celebration is the window's own memory, which a new window does not have.
  lk::proc::Child& again = start_window();
  ASSERT_TRUE(tray_shows("Your first session is in")) << tray_header().first;
  click_primary(shoot("new-window", Wait::new_screen_with_primary), /*below=*/true);
  ASSERT_TRUE(tray_shows("Session ready · 1 song")) << tray_header().first;
  shoot("new-window-done");
  EXPECT_TRUE(again.running());
  EXPECT_EQ(processes_of(service_program_), std::vector<pid_t>{service});
}

// A computer the band removed: the window alone shows why and connects it again. The service
// the window starts stays up in its refused state instead of ending, so the window never falls
// back to "Larkspire isn't running".
TEST_F(WindowEndToEnd, ARemovedComputerIsShownAsSuchAndConnectsAgainFromTheWindow) {
  const std::string server = start_stand_in(lk::testing::make_temp_dir("uploads"));
  ASSERT_FALSE(server.empty());
  const fs::path config = lk::testing::sandbox().config_home / "larkspire";
  lk::testing::write_file(config / "runner.toml", "server = \"" + server + "\"\n");
  lk::testing::write_file(config / "device.toml",
                          "server = \"" + server +
                              "\"\ndevice_name = \"rehearsal-pc\"\ndevice_id = \"d-1\"\nband_id = \"b-1\"\n"
                              "band_name = \"The Wrens\"\npaired = true\nband_confirmed = true\nrevoked = true\n");

  start_window();
  ASSERT_TRUE(tray_) << "no tray item";
  ASSERT_TRUE(tray_shows("Removed from the band")) << tray_header().first;
  EXPECT_EQ(tray_header().second, "Uploads stopped");
  std::vector<pid_t> services;
  ASSERT_TRUE(eventually([&] { return !(services = processes_of(service_program_)).empty(); }, kStep, 50ms));
  const pid_t service = services[0];
  click_primary(shoot("removed", Wait::new_screen_with_primary));  // "Connect again"
  // The pairing form, filled in with the band's address: "Add this computer to your band".
  click_primary(shoot("connect-again-form", Wait::new_screen_with_primary));
  ASSERT_TRUE(tray_shows("Connecting…")) << tray_header().first;
  EXPECT_FALSE(fs::exists(config / "device.toml"));  // the refused pairing is forgotten
  shoot("connect-again-pairing");
  go_ahead();
  ASSERT_TRUE(tray_shows("Connected to The Wrens\\?")) << tray_header().first;
  shoot("connect-again-confirm");
  EXPECT_EQ(processes_of(service_program_), std::vector<pid_t>{service});  // the same service all along
}

}  // namespace
