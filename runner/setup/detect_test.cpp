/*
 * Checks detection from the name tests up to whole results. Table tests cover the matching and
 * folder rules; the probe tests build program folders, menu entries, shortcuts and registry keys
 * as fixtures, gather them into a probe and compare the names, the evidence and its order. The
 * environment is read at the time of the call, so each test sets its variables before it gathers.
 * Some tests fill a probe by hand to check match_recipes apart from gathering.
 */
#include "runner/setup/detect.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "runner/setup/linux_probe.hpp"
#include "runner/setup/windows_probe.hpp"
#include "testing/hermetic.hpp"

namespace lk::setup {
namespace {

namespace fs = std::filesystem;
using L = std::vector<std::string>;
using lk::testing::make_temp_dir;
using lk::testing::write_file;

TEST(NameMatches, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"Ardour", "Ardour", true},           {"Ardour", "Ardour 8", true},
      {"Ardour", "Ardour (64-bit)", true},  {"Ardour", " ARDOUR ", true},
      {"Ardour", "Ardour\u20148", true},    {"Ardour", "Ardour8", false},
      {"Ardour", "Ardourino", false},       {"Ardour", "Ardour\u00f6", false},
      {"Ardour", "Ardour\u00b2", false},    {"Ardour", "My Ardour", false},
      {" \t", "Ardour", false},             {"", "", false},
      {"ardour#", "ardour#", true},         {"ardour#", "ardour# 8", true},
      {"ardour#", "ardour8", false},        {"Bitwig Studio", "Bitwig Studio 5.2", true},
      {"\u00c4rger", "\u00e4RGER 2", true},  // full lower-casing beyond ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(name_matches(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
}

// Hints are stricter than display names: the whole name has to be used up, so "reaper" does not
// match "reaper64".
TEST(HintMatches, Table) {
  struct Case {
    const char* hint;
    const char* name;
    bool matches;
  };
  // "#" takes zero or more digits up to the end, so "ardour#" matches "ardour" and "Ardour10" but
  // not "ardour7-lua"; "*" takes whatever follows. A hint with nothing before its wildcard matches
  // nothing, or "*" would report every program. The dot in "org.ardour.*" is literal text, which
  // rules out "org.ardourx".
  const Case cases[] = {
      {"ardour#", "ardour", true},        {"ardour#", "ardour8", true},      {"ardour#", "Ardour10", true},
      {"ardour#", "ardour7-lua", false},  {"ardour#", "ardourx", false},     {"ardour*", "ardour-8.1", true},
      {"org.ardour.*", "org.ardour.Ardour", true}, {"org.ardour.*", "org.ardourx", false},
      {"reaper", "REAPER", true},         {"reaper", "reaper64", false},     {"reaper", "reape", false},
      {"", "", false},                    {"*", "anything", false},          {"#", "8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hint_matches(c.hint, c.name), c.matches) << c.hint << " / " << c.name;
}

// Uninstall subkeys per root and view; a pair that is not listed does not open.
class FakeUninstall final : public UninstallSource {
 public:
  std::map<std::pair<RegistryRoot, RegistryView>, std::vector<UninstallSubkey>> keys;
  std::optional<std::vector<UninstallSubkey>> subkeys(RegistryRoot root, RegistryView view) const override {
    auto it = keys.find({root, view});
    // None stands for a root that does not open; a listed pair with an empty vector would be a
    // root that opens and has no subkeys.
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

UninstallSubkey entry(std::u16string display, RegistryValueKind kind = RegistryValueKind::String) {
  // Registry strings are commonly stored with their terminating NUL, so the fixture adds one. The
  // expected names have none, which shows that the probe strips it.
  return {u"{guid}", RegistryValue{kind, std::move(display) + u'\0'}};
}

Recipe windows_recipe(std::string id, RecipeTier tier, L uninstall, L shortcuts) {
  // The id is copied, not moved, because the name on the same line still reads it.
  Recipe r{.id = id, .name = "Name of " + id, .tier = tier};
  // Only Windows hints are set, so such a recipe can be detected only through names that a Windows
  // probe reports.
  r.detect.windows_hints = WindowsHints{std::move(uninstall), std::move(shortcuts)};
  return r;
}

TEST(WindowsProbe, UninstallNamesAndShortcutsOnFixtures) {
  auto program_data = make_temp_dir("pd");
  auto app_data = make_temp_dir("ad");
  ::setenv("ProgramData", program_data.c_str(), 1);
  ::setenv("APPDATA", app_data.c_str(), 1);
  fs::path pd = program_data / "Microsoft/Windows/Start Menu/Programs";
  fs::path ad = app_data / "Microsoft/Windows/Start Menu/Programs";
  // The upper-case extension is part of the case: ".LNK" has to be accepted like ".lnk".
  write_file(pd / "A/B/C/Bitwig Studio.LNK", "");    // three levels below: found
  write_file(pd / "A/B/C/D/Ardour 9.lnk", "");       // four levels below: not
  write_file(pd / "Notes.txt", "");
  // A bare ".lnk" leaves no name once the extension is gone, so no empty stem may appear in the
  // result.
  write_file(pd / ".lnk", "");
  // The extension has to match as a whole, so ".lnkx" is no shortcut although it begins like one.
  write_file(pd / "Ardour.lnkx", "");
  write_file(ad / "Ardour.lnk", "");
  write_file(ad / "Bitwig Studio.lnk", "");          // the same stem twice: once
  write_file(ad / "Another program.lnk", "");        // `other` has no hints
  write_file(pd / std::string("bad\xff.lnk"), "");   // not text: skipped

  FakeUninstall reg;
  using R = RegistryRoot;
  using V = RegistryView;
  reg.keys[{R::LocalMachine, V::Bits64}] = {
      entry(u"Bitwig Studio 5.2"),
      entry(u"Ardour 8", RegistryValueKind::ExpandString),
      entry(u"   "),
      entry(u" REAPER (x64) "),
      entry(u"Ardour8"),
      entry(u"Logic Pro"),  // a recipe without Windows hints is never detected
      {std::nullopt, RegistryValue{RegistryValueKind::String, u"Audacity"}},    // enumeration failed
      {u"bad\xD800name", RegistryValue{RegistryValueKind::String, u"LMMS"}},     // not UTF-16
      {u"{x}", RegistryValue{RegistryValueKind::Dword, u"Cakewalk"}},            // wrong type
      {u"{y}", std::nullopt},                                                    // no DisplayName
  };
  // The same name is listed under three pairs of root and view and has to come out once.
  reg.keys[{R::LocalMachine, V::Bits32}] = {entry(u"Bitwig Studio 5.2")};
  // The explicit length 12 (6 + 1 + 5) keeps the embedded NUL; without it the string would end at
  // "Cubase". The probe is expected to turn the separator of a multi-string into a line break.
  reg.keys[{R::CurrentUser, V::Bits32}] = {entry(u"Bitwig Studio 5.2"),
                                           entry(std::u16string(u"Cubase\0Other", 12), RegistryValueKind::MultiString)};
  // (CurrentUser, Bits64) does not open.

  WindowsProbe probe = detect_programs_windows(reg);
  // Names are sorted by character code, so the leading space puts REAPER first and "Ardour 8"
  // comes before "Ardour8". Outer spaces are kept, while the name made only of spaces is gone. The
  // four broken entries leave no trace and do not stop the others from being read.
  EXPECT_EQ(probe.installed_names, (L{" REAPER (x64) ", "Ardour 8", "Ardour8", "Bitwig Studio 5.2", "Cubase\nOther", "Logic Pro"}));
  // "Ardour" comes from the APPDATA root alone; "Bitwig Studio" lies under both roots and is
  // listed once.
  EXPECT_EQ(probe.shortcut_stems, (L{"Another program", "Ardour", "Bitwig Studio"}));

  RecipeSet set = bundled_recipe_set();
  DetectionResult r = match_recipes(set, probe, make_temp_dir("home"));
  std::vector<std::pair<std::string, L>> got;
  for (const auto& f : r.detected) got.emplace_back(f.id, f.evidence);
  // "Ardour8", "Logic Pro" and "Another program" were gathered but give no evidence. The evidence
  // quotes the name as found, hence two spaces before REAPER: one from the phrase and one from the
  // name itself. Installed names come before shortcuts within a recipe.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, L>>{
                     {"bitwig", {"installed program Bitwig Studio 5.2", "Start menu shortcut Bitwig Studio"}},
                     {"ardour", {"installed program Ardour 8", "Start menu shortcut Ardour"}},
                     {"reaper", {"installed program  REAPER (x64) "}},
                     {"cubase", {"installed program Cubase\nOther"}},
                 }));
  // The wording belongs to the platform: the example folder has a backslash here and a slash in
  // the Linux list.
  EXPECT_EQ(r.checked, (L{"The list of installed programs in Windows (the same names you see in Settings > Apps)",
                          "The names of the shortcuts in your Start menu",
                          "Whether each program's usual project folder exists, such as Documents\\Bitwig Studio",
                          "Only names were looked at. No project or audio file was opened."}));
}

// Covers two ways for a Start menu root to be absent, a variable that is not set and one that
// names a missing folder. Both have to give empty lists, not an error.
TEST(WindowsProbe, MissingStartMenuRootsAndNoRegistry) {
  ::unsetenv("ProgramData");
  ::setenv("APPDATA", (make_temp_dir() / "missing").c_str(), 1);
  WindowsProbe probe = detect_programs_windows(SystemUninstallSource{});
  EXPECT_TRUE(probe.installed_names.empty());
  EXPECT_TRUE(probe.shortcut_stems.empty());
}

// In document order the four recipes with evidence have ranks 2, 1, 2 and 0. Sorting gives
// "tested", "untested", then "s1" before "s2", because equal ranks keep their order. "absent" has
// the best tier but no evidence, and "nohints" has nothing to match, so neither is listed.
TEST(MatchRecipes, TierOrderAndProjectFolders) {
  RecipeSet set;
  set.recipes = {
      windows_recipe("s1", RecipeTier::Stems, {"S1"}, {}),
      windows_recipe("untested", RecipeTier::ExportsDawprojectUntested, {"U"}, {}),
      windows_recipe("s2", RecipeTier::Mixer, {"S2"}, {}),
      windows_recipe("tested", RecipeTier::Tested, {"T"}, {}),
      windows_recipe("absent", RecipeTier::Tested, {"Nothing"}, {}),
      Recipe{.id = "nohints", .tier = RecipeTier::Tested},
  };
  auto home = make_temp_dir("home");
  fs::create_directories(home / "Kept");
  // Folders that exist but do not lie inside home are never listed, whatever reached the set.
  const fs::path outside = make_temp_dir("outside");
  // Only the first folder may be listed. The second does not exist, the third has nothing after
  // "~/", the fourth becomes "~//..." because the outside path is absolute, and the last tries to
  // climb out through "..".
  set.recipes[0].project_folders = {"~/Kept", "~/Missing", "~/", "~/" + outside.string(),
                                    "~/../" + outside.filename().string()};
  WindowsProbe probe;
  probe.installed_names = {"S1", "S2", "T", "U"};
  DetectionResult r = match_recipes(set, probe, home);
  L ids;
  for (const auto& f : r.detected) ids.push_back(f.id);
  EXPECT_EQ(ids, (L{"tested", "untested", "s1", "s2"}));
  // Index 2 is "s1", the recipe whose folders were set above; the order check before this one
  // fixes that position.
  EXPECT_EQ(r.detected[2].project_folders, (L{(home / "Kept").string()}));
  EXPECT_EQ(r.detected[2].name, "Name of s1");
}

TEST(ExpandRecipeFolder, Rules) {
  const fs::path home = "/h";
  // "~/..x" is allowed because only a component that is exactly ".." climbs. "~/" is refused, as
  // it would otherwise stand for the whole home folder. The NUL case needs its length of 8, or the
  // string would end after "~/a" and pass as an ordinary folder.
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"~/Songs/x", fs::path("/h/Songs/x")},
      {"~/Practice", fs::path("/h/Practice")},
      {"~/..x", fs::path("/h/..x")},
      // Nothing outside home is ever joined, even when it reached a set unchecked.
      {"~", std::nullopt},
      {"~\\Songs", std::nullopt},
      {"/abs", std::nullopt},
      {"~//etc", std::nullopt},
      {"~/\\etc", std::nullopt},
      {"~/../etc", std::nullopt},
      {"~/Songs/../../etc", std::nullopt},
      {"~/", std::nullopt},
      {std::string("~/a\0/etc", 8), std::nullopt},
  };
  for (const auto& [folder, want] : cases) EXPECT_EQ(expand_recipe_folder(home, folder), want) << folder;
}

// The mode is set by chmod after writing, so the umask cannot take bits away. Passing 0644 gives a
// file that must not count as a program.
fs::path make_executable(const fs::path& p, std::string_view contents, mode_t mode = 0755) {
  write_file(p, contents);
  ::chmod(p.c_str(), mode);
  return p;
}

TEST(SystemScan, FoldersInOrder) {
  auto t = make_temp_dir("scan");
  // Gives a, b, an empty entry and a again; the scan has to keep just a and b, in that order.
  std::string path = (t / "a").string() + ":" + (t / "b").string() + "::" + (t / "a").string();
  ::setenv("PATH", path.c_str(), 1);  // no flatpak on it
  ::setenv("XDG_DATA_HOME", (t / "dh").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", ((t / "d1").string() + ":" + (t / "d2").string() + ":" + (t / "d1").string()).c_str(), 1);
  SystemScan scan = gather_system_scan();
  EXPECT_EQ(scan.program_dirs, (std::vector<fs::path>{t / "a", t / "b"}));
  // The user's own folder leads and d1 appears once although it is listed twice. The user's
  // Flatpak exports come after the system ones, although both folders under dh derive from the
  // same variable.
  EXPECT_EQ(scan.application_dirs, (std::vector<fs::path>{
                                       t / "dh/applications", t / "d1/applications", t / "d2/applications",
                                       "/run/current-system/sw/share/applications",
                                       "/var/lib/flatpak/exports/share/applications",
                                       t / "dh/flatpak/exports/share/applications",
                                       "/var/lib/snapd/desktop/applications"}));
  EXPECT_FALSE(scan.flatpak_apps);
  EXPECT_EQ(scan.home, lk::testing::sandbox().home);

  ::unsetenv("XDG_DATA_DIRS");
  ::unsetenv("XDG_DATA_HOME");
  scan = gather_system_scan();
  // Seven again: the data home, which falls back to a folder under home, the two default data
  // folders and the four fixed places after them. Index 0 depends on the home folder, so only 1
  // and 2 are compared.
  EXPECT_EQ(scan.application_dirs.size(), 7u);
  EXPECT_EQ(scan.application_dirs.at(1), fs::path("/usr/local/share/applications"));
  EXPECT_EQ(scan.application_dirs.at(2), fs::path("/usr/share/applications"));
}

TEST(SystemScan, FlatpakFailuresGiveNone) {
  auto bin = make_temp_dir("bin");
  ::setenv("PATH", bin.c_str(), 1);
  auto flatpak = bin / "flatpak";
  // The script prints a well-formed id before it fails, so this shows that the output of a failed
  // run is thrown away.
  make_executable(flatpak, "#!/bin/sh\necho org.example.App\nexit 1\n");
  EXPECT_FALSE(gather_system_scan().flatpak_apps);
  fs::remove(flatpak);
  // exec puts sleep in the place of the shell, so killing the child ends the sleeper too and no
  // grandchild keeps the output pipe open. The full path is needed because PATH holds only the
  // fixture folder.
  make_executable(flatpak, "#!/bin/sh\necho org.example.App\nexec /bin/sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gather_system_scan(std::chrono::milliseconds(200)).flatpak_apps);
  // Far above the 200 ms limit to allow for a slow machine, yet well below the 30 seconds of the
  // sleep, so waiting for the script to end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  fs::remove(flatpak);
  // Prints three lines: " a.b " with a carriage return, an empty one, and the byte 0xFF followed
  // by "c".
  make_executable(flatpak, "#!/bin/sh\nprintf ' a.b \\r\\n\\n\\377c\\n'\n");
  // The first line is trimmed, the empty one dropped, and the invalid byte becomes the replacement
  // character. The literal is split before "c" because "c" is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(gather_system_scan().flatpak_apps, (L{"a.b", "\xef\xbf\xbd" "c"}));
}

TEST(LinuxDetection, FindsProgramsByCommandMenuEntryAndFlatpak) {
  auto t = make_temp_dir("linux");
  fs::path bin = t / "bin";
  make_executable(bin / "flatpak", "#!/bin/sh\necho org.audacityteam.Audacity\n");
  make_executable(bin / "ardour8", "");
  make_executable(bin / "ardour7-lua", "");
  make_executable(bin / "reaper", "", 0644);  // no execute bit
  fs::create_directories(bin / "rosegarden"); // a folder, not a program
  // The wanted Name is the last one: the first belongs to another group and the second is a
  // translation, so taking either would give a wrong name.
  write_file(t / "dh/applications/com.bitwig.BitwigStudio.desktop",
             "[Desktop Action x]\nName=Other\n[Desktop Entry]\nType=Application\nName[de]=Bitwig\nName=Bitwig Studio\n");
  std::string big = "[Desktop Entry]\n";
  while (big.size() < kDesktopEntryReadLimit + 10) big += "# padding padding padding padding\n";
  // This Name lies beyond the read limit, so the entry has to come out with an empty name and
  // REAPER must not be detected through it.
  big += "Name=REAPER\n";
  big.resize(1 << 20, '\n');
  write_file(t / "dh/applications/x.desktop", big);
  write_file(t / "d1/applications/com.bitwig.BitwigStudio.desktop", "[Desktop Entry]\nName=Qtractor\n");  // shadowed
  write_file(t / "d1/applications/sub/qtractor.desktop", "[Desktop Entry]\nName=Q\n");  // id "sub-qtractor"
  ::setenv("PATH", bin.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (t / "dh").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (t / "d1").c_str(), 1);
  auto home = lk::testing::sandbox().home;
  // Created so that the Bitwig result has a project folder to list; the other two results expect
  // none.
  fs::create_directories(home / "Bitwig Studio");

  SystemScan scan = gather_system_scan();
  EXPECT_EQ(scan.flatpak_apps, (L{"org.audacityteam.Audacity"}));
  // Only the test's own folders: the machine's app menus are not part of the fixture.
  std::erase_if(scan.application_dirs, [&](const fs::path& p) { return !p.string().starts_with(t.string()); });

  LinuxProbe probe = detect_programs_linux(scan);
  // Every executable file is listed, whether or not a recipe wants it. The file without an execute
  // bit and the folder are left out.
  EXPECT_EQ(probe.commands, (L{"ardour7-lua", "ardour8", "flatpak"}));
  // The first application folder that holds an id wins, so the entry under dh hides the one named
  // Qtractor under d1. The subfolder becomes part of the id, joined by a dash.
  EXPECT_EQ(probe.menu_entries, (std::vector<MenuEntry>{{"com.bitwig.BitwigStudio", "Bitwig Studio"},
                                                        {"sub-qtractor", "Q"},
                                                        {"x", ""}}));

  DetectionResult r = detect_installed_programs(bundled_recipe_set(), scan, home);
  // Stops the test here when the count is wrong, since the lines below index into the list. The
  // count also shows that neither REAPER nor Qtractor was found.
  ASSERT_EQ(r.detected.size(), 3u);
  EXPECT_EQ(r.detected[0], (SetupFound{"bitwig", "Bitwig Studio", {"app menu entry Bitwig Studio"},
                                       {(home / "Bitwig Studio").string()}}));
  EXPECT_EQ(r.detected[1], (SetupFound{"ardour", "Ardour", {"command ardour8"}, {}}));
  EXPECT_EQ(r.detected[2], (SetupFound{"audacity", "Audacity", {"Flatpak app org.audacityteam.Audacity"}, {}}));
  EXPECT_EQ(r.checked, (L{"The names of the programs in the folders of your PATH",
                          "The names of the apps in your app menu, Flatpak and Snap apps included",
                          "Whether each program's usual project folder exists, such as Documents/Bitwig Studio",
                          "Only names were looked at. No project or audio file was opened."}));
}

TEST(LinuxDetection, EvidenceOrderAndEntryWithoutName) {
  RecipeSet set;
  Recipe r{.id = "ardour", .name = "Ardour", .tier = RecipeTier::Stems};
  // One hint for each source, in the order commands, menu entry ids, menu entry names and Flatpak
  // ids.
  r.detect.linux_hints = LinuxHints{{"ardour#"}, {"ardour*"}, {"Ardour"}, {"org.ardour.Ardour"}};
  set.recipes = {r};
  LinuxProbe probe;
  probe.commands = {"ardour", "ardour8"};
  // The first entry has no name and matches by its id, which is then shown in place of a name; the
  // second matches by name only; the third matches nothing.
  probe.menu_entries = {{"ardour8", ""}, {"misc", "Ardour 8"}, {"other", "Other"}};
  // Differs in case from the hint "org.ardour.Ardour" and still has to match, while the evidence
  // keeps the spelling that was found.
  probe.flatpak_apps = {"org.ardour.ardour"};
  auto result = match_recipes(set, probe, "/nonexistent");
  ASSERT_EQ(result.detected.size(), 1u);
  EXPECT_EQ(result.detected[0].evidence, (L{"command ardour", "command ardour8", "app menu entry ardour8",
                                            "app menu entry Ardour 8", "Flatpak app org.ardour.ardour"}));
}

}  // namespace
}  // namespace lk::setup
