/*
 * Runs the bundle update steps on real folders in temporary directories, while ditto and codesign
 * are played by FakeSystemTools. The unpack tests carry a BundleSpec through a bundle on disk, its
 * list of entries and a zip into unpack_zip_with_ditto. The check tests write a bundle with one
 * property changed and compare the outcome. The swap tests use bare folders whose
 * "Contents/version" file tells which bundle ended up where. Many cases compare the whole error
 * text, so rewording a message in the update code means changing it here too.
 */
#include "runner/update/bundle.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "runner/update/bundle_tools_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::update {
namespace {

namespace fs = std::filesystem;
using lk::testing::read_file;
using lk::testing::write_file;
using testing::BundleSpec;
using testing::FakeSystemTools;
using testing::ZipEntry;

// One download folder with its own tool log. The tables build a new Rig per case because the fake
// creates files with O_EXCL: unpacking over files of an earlier case would fail.
struct Rig {
  fs::path dir = lk::testing::make_temp_dir("bundle");
  FakeSystemTools tools;

  // A zip of one bundle named `name` built from `spec`, plus `extra` entries.
  fs::path zip_of(const BundleSpec& spec, const std::string& name = "Larkspire.app",
                  std::vector<ZipEntry> extra = {}) {
    // Built in a folder of its own, so `dir` holds nothing but the zip and what the unpacking
    // writes.
    const fs::path src = lk::testing::make_temp_dir("src");
    testing::make_bundle(src, name, spec);
    auto entries = testing::tree_entries(src / name, name + "/");
    // The extras go behind the bundle's entries. A bad extra is therefore met last, which is what
    // makes the "nothing is written" check below meaningful.
    entries.insert(entries.end(), extra.begin(), extra.end());
    // The name is fixed, so a second call on the same Rig replaces the archive, and callers may
    // ignore the returned path.
    const fs::path zip = dir / "update.zip";
    testing::write_zip(zip, entries);
    return zip;
  }
  // The destination lies two levels below `dir`, so an entry "../../escaped.txt" would land in
  // `dir` itself, where a test can look for it.
  Result<fs::path> unpack(const fs::path& zip) { return unpack_zip_with_ditto(zip, dir / "tmp" / "app", tools); }
};

// Turns success into "ok", so a table can hold success and error text in one `want` column.
std::string err(const Result<>& r) { return r ? std::string("ok") : r.error().to_string(); }

TEST(BundleUnpack, FindsTheOneApplication) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> extra;
    bool second_app = false;
    std::string want;  // the error, or "" for the app
  };
  // Only folders with the "app" extension count. "__MACOSX" lacks the extension, and "Other.app"
  // in the second case is a regular file.
  const Case cases[] = {
      {"app with a resource folder and a text file",
       {{"__MACOSX/", ""}, {"__MACOSX/._Larkspire.app", "x"}, {"README.txt", "hello"}},
       false,
       ""},
      {"a file named like an app does not count", {{"Other.app", "not a folder"}}, false, ""},
      {"two applications", {}, true, "the download holds 2 apps, expected one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto extra = c.extra;
    // An empty folder is enough to make the count two: the applications are counted by name and
    // kind, not by what they contain.
    if (c.second_app) extra.push_back({"Second.app/", "", 0755});
    auto app = rig.unpack(rig.zip_of({}, "Larkspire.app", extra));
    if (c.want.empty()) {
      ASSERT_TRUE(app) << app.error().to_string();
      EXPECT_EQ(*app, rig.dir / "tmp/app/Larkspire.app");
      // The entry modes survive: the inner runner can run.
      EXPECT_EQ(fs::status(*app / kBundleRunner).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    } else {
      ASSERT_FALSE(app);
      EXPECT_EQ(app.error().to_string(), c.want);
    }
  }
  Rig rig;
  testing::write_zip(rig.dir / "update.zip", {{"notes.txt", "no app here"}});
  auto none = rig.unpack(rig.dir / "update.zip");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "the download holds 0 apps, expected one");
  // The log joins program and arguments with blanks, so this fixes the absolute path, the flags
  // and the order of archive before destination.
  EXPECT_EQ(rig.tools.calls().front(),
            "/usr/bin/ditto -x -k " + (rig.dir / "update.zip").string() + " " + (rig.dir / "tmp/app").string());
}

TEST(BundleUnpack, RefusedArchivesWriteNothing) {
  Rig rig;
  // Fails when the archive is opened, before any entry is seen. The tools answer only with "no
  // output", so this and the climbing entry below end in the same message.
  write_file(rig.dir / "update.zip", "this is not a zip archive");
  auto broken = rig.unpack(rig.dir / "update.zip");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "could not unpack the download");

  // An entry that climbs out of the destination: nothing is written anywhere.
  rig.zip_of({}, "Larkspire.app", {{"../../escaped.txt", "gotcha"}});
  auto climbing = rig.unpack(rig.dir / "update.zip");
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().to_string(), "could not unpack the download");
  EXPECT_FALSE(fs::exists(rig.dir / "escaped.txt"));
  EXPECT_FALSE(fs::exists(rig.dir / "tmp" / "escaped.txt"));
  // The bundle's own entries stand before the climbing one, so an empty folder proves that the
  // names were all checked before the first write. is_empty throws on a missing path, so the
  // destination must also exist by now.
  EXPECT_TRUE(fs::is_empty(rig.dir / "tmp" / "app"));
}

// Needs a system without "/usr/bin/ditto" and "/usr/bin/codesign". A program that cannot be
// started must come back as no answer, which the unpacking reports like a refused archive and
// team_identifier as no team.
TEST(BundleUnpack, TheRealToolsAreMissingHere) {
  Rig rig;
  const fs::path zip = rig.zip_of({});
  ProcessSystemTools real;
  auto app = unpack_zip_with_ditto(zip, rig.dir / "tmp" / "app", real);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().to_string(), "could not unpack the download");
  EXPECT_FALSE(team_identifier(real, rig.dir));
}

// The dictionary takes over the string nodes, so freeing it frees them too. The binary form
// contains zero bytes and must be copied by length; its buffer belongs to the caller and is freed
// separately.
std::string binary_plist(const std::string& identifier, const std::string& version) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(identifier.c_str()));
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string(version.c_str()));
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(dict, &bin, &len);
  std::string out(bin, len);
  free(bin);
  plist_free(dict);
  return out;
}

// An XML plist padded with white space to exactly `size` bytes.
std::string padded_plist(std::size_t size) {
  // `size` must not be below the length of the plain plist, or the unsigned subtraction wraps. The
  // blanks go between "</dict>" and "</plist>", where they mean nothing, so the cases at 1,048,576
  // and 1,048,577 bytes differ in length alone.
  std::string xml = testing::info_plist_xml("org.larkspire.Larkspire", "0.3.13");
  const auto end = xml.find("</plist>");
  xml.insert(end, std::string(size - xml.size(), ' '));
  return xml;
}

TEST(BundleCheck, NewAppTable) {
  struct Case {
    const char* name;
    // Changes the spec before the bundle is written; `after` is for states a spec cannot express,
    // such as a removed file. Either may be empty and is then skipped.
    std::function<void(BundleSpec&)> edit;
    std::function<void(const fs::path&)> after;  // changes to the written bundle
    std::string want;
  };
  // read_bundle_info gives no reason for a failure, so a missing, oversized or wrongly typed
  // Info.plist all lead to this one text.
  const std::string unreadable = "the new app has no readable Info.plist";
  // The first case passes only while BundleSpec's defaults match the expected identifier and
  // version 0.3.13. The odd identifier shows that quotes and line breaks are escaped in the
  // message, while the version is printed bare: "0.3.13 " leaves a blank before the comma. The
  // folder in place of the window program shows that a path which merely exists is not enough.
  const Case cases[] = {
      {"the expected bundle", {}, {}, "ok"},
      {"binary property list", [](BundleSpec& s) { s.info_plist = binary_plist("org.larkspire.Larkspire", "0.3.13"); }, {}, "ok"},
      {"Info.plist of exactly 1 MiB", [](BundleSpec& s) { s.info_plist = padded_plist(1'048'576); }, {}, "ok"},
      {"Info.plist one byte over 1 MiB", [](BundleSpec& s) { s.info_plist = padded_plist(1'048'577); }, {}, unreadable},
      {"top level is an array",
       [](BundleSpec& s) { s.info_plist = "<plist version=\"1.0\"><array><string>x</string></array></plist>"; }, {},
       unreadable},
      {"version is a number",
       [](BundleSpec& s) {
         // The identifier is right here, so the refusal can only come from the version: an integer
         // is not turned into a string.
         s.info_plist =
             "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>org.larkspire.Larkspire</string>"
             "<key>CFBundleShortVersionString</key><integer>13</integer></dict></plist>";
       },
       {}, unreadable},
      {"no Info.plist", {}, [](const fs::path& app) { fs::remove(app / "Contents/Info.plist"); }, unreadable},
      {"another identifier", [](BundleSpec& s) { s.identifier = "org.example.other"; }, {},
       "the new app is \"org.example.other\", not Larkspire"},
      {"identifier with a quote and a line break", [](BundleSpec& s) { s.identifier = "a\"b\nc"; }, {},
       "the new app is \"a\\\"b\\nc\", not Larkspire"},
      {"version with a trailing blank", [](BundleSpec& s) { s.version = "0.3.13 "; }, {},
       "the new app says it is version 0.3.13 , not 0.3.13"},
      {"version with a leading v", [](BundleSpec& s) { s.version = "v0.3.13"; }, {},
       "the new app says it is version v0.3.13, not 0.3.13"},
      {"no window program", [](BundleSpec& s) { s.window = false; }, {},
       "the new app is missing Contents/MacOS/larkspire-runner"},
      {"window program is a folder", [](BundleSpec& s) { s.window = false; },
       [](const fs::path& app) { fs::create_directories(app / kBundleWindow); },
       "the new app is missing Contents/MacOS/larkspire-runner"},
      {"no runner", {}, [](const fs::path& app) { fs::remove(app / kBundleRunner); },
       "the new app is missing Contents/MacOS/larkspire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = lk::testing::make_temp_dir("check");
    BundleSpec spec;
    if (c.edit) c.edit(spec);
    const fs::path app = testing::make_bundle(dir, "Larkspire.app", spec);
    if (c.after) c.after(app);
    EXPECT_EQ(err(check_new_app(app, "0.3.13")), c.want);
  }
}

TEST(BundleCheck, SignatureTable) {
  // `installed` and `fresh` are scripts for the fake codesign: the first line is the verdict for
  // "--verify", the rest is what "-dv" prints. "valid\nTeamIdentifier=TEAM1\n" thus verifies and
  // shows TEAM1.
  struct Case {
    const char* name;
    std::string installed;
    std::string fresh;
    std::string want;
  };
  const std::string other = "the new app was not signed by the same developer as this one";
  // White space and carriage returns around a team line are ignored. The first team line decides,
  // and "not set" counts as no team, so the later TEAM1 has no effect. An unsigned installed
  // bundle still passes: the verification applies to the new one only.
  const Case cases[] = {
      {"same team", "valid\nTeamIdentifier=TEAM1\n", "valid\nExecutable=x\r\n  TeamIdentifier=TEAM1  \r\n", "ok"},
      {"installed has no team line", "valid\nIdentifier=org.larkspire.Larkspire\n", "valid\nTeamIdentifier=OTHER\n", "ok"},
      {"installed team not set, later line ignored", "valid\nTeamIdentifier=not set\nTeamIdentifier=TEAM1\n",
       "valid\nTeamIdentifier=OTHER\n", "ok"},
      {"installed unsigned", "", "valid\n", "ok"},
      {"another team", "valid\nTeamIdentifier=TEAM1\n", "valid\nTeamIdentifier=TEAM2\n", other},
      {"new app without a team", "valid\nTeamIdentifier=TEAM1\n", "valid\n", other},
      {"new app's signature not valid", "valid\n", "invalid\nTeamIdentifier=TEAM1\n",
       "the new app's signature is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = lk::testing::make_temp_dir("sig");
    BundleSpec installed;
    installed.signature = c.installed;
    BundleSpec fresh;
    fresh.signature = c.fresh;
    // Both bundles carry the same name, so each needs its own parent folder.
    const fs::path a = testing::make_bundle(dir / "installed", "Larkspire.app", installed);
    const fs::path b = testing::make_bundle(dir / "new", "Larkspire.app", fresh);
    FakeSystemTools tools;
    EXPECT_EQ(err(check_app_signature(a, b, tools)), c.want);
  }
}

TEST(BundleSwap, PathsOfABundle) {
  EXPECT_EQ(app_paths("/Applications/Larkspire.app"),
            (AppPaths{"/Applications/Larkspire.app", "/Applications/.Larkspire.app.new",
                      "/Applications/.Larkspire.app.previous"}));
  // A bare name must give bare siblings. Paths compare part by part, so "./.Larkspire.app.new"
  // would not be equal.
  EXPECT_EQ(app_paths("Larkspire.app"), (AppPaths{"Larkspire.app", ".Larkspire.app.new", ".Larkspire.app.previous"}));
}

// Swapping moves whole folders and does not look at Info.plist, so a version file is all a bundle
// needs here. `paths` is built from `dir`, which must stay declared before it.
struct SwapRig {
  fs::path dir = lk::testing::make_temp_dir("swap");
  AppPaths paths = app_paths(dir / "Larkspire.app");
  void put(const fs::path& app, const std::string& version) {
    fs::create_directories(app / "Contents");
    write_file(app / "Contents/version", version);
  }
  static std::string version(const fs::path& app) { return read_file(app / "Contents/version"); }
};

TEST(BundleSwap, ReplaceDeletesAnOlderPreviousWithoutFollowingLinks) {
  SwapRig r;
  r.put(r.paths.current, "0.3.12");
  r.put(r.paths.staged, "0.3.13");
  r.put(r.paths.previous, "0.3.11");
  // A link inside the old previous bundle: it goes, its target stays.
  const fs::path outside = lk::testing::make_temp_dir("outside");
  write_file(outside / "keep.txt", "precious");
  fs::create_directory_symlink(outside, r.paths.previous / "Contents/link");
  ASSERT_TRUE(replace_app(r.paths));
  EXPECT_EQ(SwapRig::version(r.paths.current), "0.3.13");
  EXPECT_EQ(SwapRig::version(r.paths.previous), "0.3.12");
  EXPECT_FALSE(fs::exists(r.paths.staged));
  EXPECT_EQ(read_file(outside / "keep.txt"), "precious");

  // A previous "bundle" that is itself a link: removed as a link.
  SwapRig l;
  l.put(l.paths.current, "0.3.12");
  l.put(l.paths.staged, "0.3.13");
  // The link leads to an existing folder, so a delete that followed it would empty `outside` and
  // lose "keep.txt".
  fs::create_directory_symlink(outside, l.paths.previous);
  ASSERT_TRUE(replace_app(l.paths));
  EXPECT_EQ(SwapRig::version(l.paths.previous), "0.3.12");
  EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
}

TEST(BundleSwap, ReplaceWithoutStagedPutsTheInstalledBack) {
  SwapRig r;
  r.put(r.paths.current, "0.3.12");
  auto out = replace_app(r.paths);
  ASSERT_FALSE(out);
  // Only the outer text is compared; the cause beneath it is left open. The checks after it
  // require the installed bundle in its place and no previous one left behind.
  EXPECT_EQ(out.error().outermost(), "replacing " + r.paths.current.string());
  EXPECT_EQ(SwapRig::version(r.paths.current), "0.3.12");
  EXPECT_FALSE(fs::exists(r.paths.previous));
}

// A rollback exchanges the two bundles, so it is its own inverse: 0.3.13 and 0.3.12 trade places
// and then trade back. The name used in between must be free again afterwards.
TEST(BundleSwap, RollbackTwiceRestoresTheFirstArrangement) {
  SwapRig r;
  r.put(r.paths.current, "0.3.13");
  r.put(r.paths.previous, "0.3.12");
  ASSERT_TRUE(rollback_app(r.paths));
  EXPECT_EQ(SwapRig::version(r.paths.current), "0.3.12");
  EXPECT_EQ(SwapRig::version(r.paths.previous), "0.3.13");
  ASSERT_TRUE(rollback_app(r.paths));
  EXPECT_EQ(SwapRig::version(r.paths.current), "0.3.13");
  EXPECT_EQ(SwapRig::version(r.paths.previous), "0.3.12");
  EXPECT_FALSE(fs::exists(r.dir / "Larkspire.app.undo"));
}

TEST(BundleSwap, RollbackWithoutPreviousTouchesNothing) {
  SwapRig r;
  r.put(r.paths.current, "0.3.13");
  auto out = rollback_app(r.paths);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "There is no previous version to go back to (" + r.paths.previous.string() + " does not exist).");
  EXPECT_EQ(SwapRig::version(r.paths.current), "0.3.13");
  // Something does exist at the previous path now, but a plain file must not be swapped in as the
  // application.
  write_file(r.paths.previous, "a file, not a bundle");
  EXPECT_FALSE(rollback_app(r.paths));
  EXPECT_EQ(SwapRig::version(r.paths.current), "0.3.13");
}

}  // namespace
}  // namespace lk::update
