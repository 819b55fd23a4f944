// `cmake --install` from this build tree: into a staging folder (DESTDIR) under /usr/local, and
// under a home folder's ~/.local whose path needs quoting. The installed tree holds exactly the
// two programs, the user unit, the desktop entry and the icon; the unit and the entry name the
// programs where the install puts them and pass systemd's and the desktop's own checks; the
// installed programs run.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/proc/proc.hpp"
#include "gui/app/start.hpp"
#include "gui/app/tray_icon.hpp"
#include "testing/hermetic.hpp"

namespace lk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

proc::Output run_program(proc::Command c, std::chrono::milliseconds limit = 120s) {
  c.out = proc::Stdio::pipe;
  c.err = proc::Stdio::pipe;
  auto r = proc::run(c, limit);
  EXPECT_TRUE(r) << c.program << ": " << (r ? "" : r.error().to_string());
  if (!r) return {};
  EXPECT_FALSE(r->timed_out) << c.program;
  return *r;
}

// `cmake --install` of this build tree under `prefix`, staged in `destdir` when one is given.
void install(const std::string& prefix, const std::optional<fs::path>& destdir) {
  proc::Command c;
  c.program = LK_CMAKE;
  c.args = {"--install", LK_BUILD_DIR, "--prefix", prefix};
  if (destdir) c.env_set = {{"DESTDIR", destdir->string()}};
  else c.env_remove = {"DESTDIR"};
  const auto out = run_program(c);
  ASSERT_EQ(out.status.code, 0) << out.out << out.err;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', start), rest.size());
    const fs::path dir = rest.substr(start, end - start);
    if (!dir.empty() && ::access((dir / program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Every entry under `root`, relative to it, with "/" after folders.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    else if (!e.is_regular_file() || e.is_symlink()) rel += " (not a regular file)";
    out.insert(rel);
  }
  return out;
}

// The lines "key=value" of a unit or a desktop entry.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(testing::read_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::optional<std::string> value_of(const fs::path& file, const std::string& key) {
  std::optional<std::string> found;
  for (const auto& line : lines_of(file)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    EXPECT_FALSE(found) << key << " given twice in " << file;
    found = line.substr(key.size() + 1);
  }
  return found;
}

void expect_desktop_entry_valid(const fs::path& entry) {
  if (!on_path("desktop-file-validate")) {
    GTEST_SKIP() << "desktop-file-validate is not installed (Debian package desktop-file-utils, in "
                    "scripts/packages.txt): the desktop entry was not validated";
  }
  proc::Command c;
  c.program = "desktop-file-validate";
  c.args = {entry.string()};
  const auto out = run_program(c);
  EXPECT_EQ(out.status.code, 0) << out.out << out.err;
  EXPECT_EQ(out.out + out.err, "") << "hints and warnings count as failures";
}

// systemd's own reading of the unit as a user unit, in an environment of the given home alone
// (a folder of its own for the manager's runtime files, no session bus: no manager is asked).
proc::Output systemd_analyze(const fs::path& home, std::vector<std::string> args) {
  const fs::path runtime = home / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  proc::Command c;
  c.program = "systemd-analyze";
  c.args = {"--user"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env_remove = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS",
                  "DBUS_SESSION_BUS_ADDRESS", "SYSTEMD_UNIT_PATH"};
  c.env_set = {{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}};
  return run_program(c);
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> icon_polygon(const std::string& svg, const std::string& id) {
  std::smatch m;
  const std::regex re("<polygon id=\"" + id + "\"[^>]* points=\"([^\"]*)\"");
  if (!std::regex_search(svg, m, re)) return {};
  return words(m[1].str());
}

std::vector<std::string> tray_shape(const gui::Pentagon& p) {
  std::vector<std::string> out;
  for (const auto& c : p)
    out.push_back(std::to_string(static_cast<int>(c.x)) + "," + std::to_string(static_cast<int>(c.y)));
  return out;
}

const std::string kUnitFile = "share/systemd/user/larkspire.service";
const std::string kEntryFile = "share/applications/larkspire-runner.desktop";
const std::string kIconFile = "share/icons/hicolor/scalable/apps/larkspire-runner.svg";

TEST(Install, StagedUnderUsrLocalHoldsOnlyTheProgramsUnitEntryAndIcon) {
  const fs::path stage = testing::make_temp_dir("stage");
  install("/usr/local", stage);

  const std::set<std::string> expected = {
      "usr/", "usr/local/", "usr/local/bin/", "usr/local/bin/larkspire", "usr/local/bin/larkspire-runner",
      "usr/local/share/", "usr/local/share/systemd/", "usr/local/share/systemd/user/", "usr/local/" + kUnitFile,
      "usr/local/share/applications/", "usr/local/" + kEntryFile, "usr/local/share/icons/",
      "usr/local/share/icons/hicolor/", "usr/local/share/icons/hicolor/scalable/",
      "usr/local/share/icons/hicolor/scalable/apps/", "usr/local/" + kIconFile};
  EXPECT_EQ(tree(stage), expected);
  const fs::path root = stage / "usr/local";
  for (const char* program : {"bin/larkspire", "bin/larkspire-runner"})
    EXPECT_EQ(::access((root / program).c_str(), X_OK), 0) << program;

  // The unit runs the installed program itself as its main process (so the service knows it is
  // the unit's) and restarts it after a failure, except after the server refused the device.
  const fs::path unit = root / kUnitFile;
  EXPECT_EQ(value_of(unit, "ExecStart"), "/usr/local/bin/larkspire run");
  EXPECT_EQ(value_of(unit, "Type"), "exec");
  EXPECT_EQ(value_of(unit, "Restart"), "on-failure");
  EXPECT_EQ(value_of(unit, "RestartPreventExitStatus"), "3");
  EXPECT_EQ(value_of(unit, "KillMode"), "process");  // a restart never closes the band's music program
  EXPECT_EQ(value_of(unit, "WantedBy"), "default.target");

  // The entry starts the installed window, whose window class it names, with the installed icon.
  const fs::path entry = root / kEntryFile;
  EXPECT_EQ(value_of(entry, "Exec"), "/usr/local/bin/larkspire-runner");
  EXPECT_EQ(value_of(entry, "StartupWMClass"), std::string(gui::kWindowClass));
  EXPECT_EQ(value_of(entry, "Icon"), fs::path(kIconFile).stem().string());
  EXPECT_EQ(fs::path(kEntryFile).stem().string(), std::string(gui::kWindowClass));

  // The installed programs run from where they were installed.
  for (const auto& [program, line] :
       {std::pair<std::string, std::string>{"bin/larkspire", "larkspire 0.3.12\n"},
        {"bin/larkspire-runner", "larkspire-runner 0.3.12 gui_deps=1\n"}}) {
    proc::Command c;
    c.program = (root / program).string();
    c.args = {"--version"};
    const auto out = run_program(c, 60s);
    EXPECT_EQ(out.status.code, 0) << program << ": " << out.err;
    EXPECT_EQ(out.out.substr(0, out.out.find('\n') + 1), line) << program;
  }

  // The icon is the tray icon's glyph: its three shapes, corner for corner.
  const std::string svg = testing::read_file(root / kIconFile);
  EXPECT_EQ(svg, testing::read_file(LK_ICON));
  EXPECT_EQ(icon_polygon(svg, "left-bar"), tray_shape(gui::kLeftBar));
  EXPECT_EQ(icon_polygon(svg, "right-bar"), tray_shape(gui::kRightBar));
  EXPECT_EQ(icon_polygon(svg, "middle-shape"), tray_shape(gui::kMiddleShape));

  expect_desktop_entry_valid(entry);
}

// A home folder whose name needs quoting in both files: systemd finds the unit where `--prefix
// ~/.local` put it, accepts it (its program exists at the path the unit names), and the desktop
// entry passes its validator.
TEST(Install, UnderAHomeLocalPrefixSystemdFindsAndAcceptsTheUnit) {
  const fs::path base = testing::make_temp_dir("home");
  const fs::path home = base / "Band Room 100% $USER";
  fs::create_directories(home);
  const fs::path prefix = home / ".local";
  install(prefix.string(), std::nullopt);
  EXPECT_EQ(::access((prefix / "bin/larkspire").c_str(), X_OK), 0);

  const fs::path unit = prefix / kUnitFile;
  const auto exec = value_of(unit, "ExecStart");
  ASSERT_TRUE(exec);
  EXPECT_EQ(*exec, "\"" + base.string() + "/Band Room 100%% $USER/.local/bin/larkspire\" run");
  const auto window = value_of(prefix / kEntryFile, "Exec");
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, "\"" + base.string() + "/Band Room 100%% \\\\$USER/.local/bin/larkspire-runner\"");
  expect_desktop_entry_valid(prefix / kEntryFile);

  if (!on_path("systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd, in scripts/packages.txt): the "
                    "user unit was not verified";
  }
  const auto paths = systemd_analyze(home, {"unit-paths"});
  ASSERT_EQ(paths.status.code, 0) << paths.err;
  EXPECT_NE(("\n" + paths.out).find("\n" + (prefix / "share/systemd/user").string() + "\n"), std::string::npos)
      << "systemd does not look for user units where the unit was installed:\n"
      << paths.out;
  const auto verified = systemd_analyze(home, {"verify", unit.string()});
  EXPECT_EQ(verified.status.code, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out + verified.err, "") << "a warning is a unit systemd reads otherwise than written";
}

}  // namespace
}  // namespace lk
