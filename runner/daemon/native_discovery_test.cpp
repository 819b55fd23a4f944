/*
 * Runs discovery, the settings reader, the scan for other music programs and the naming helpers on
 * real files in temporary folders. Most discovery tests build a small home folder, write settings
 * or session files into it and compare the resulting path sets or sorted lists. Passing a
 * temporary home keeps the tests away from the settings of the account running them. Several tests
 * go on to change the same folder between calls, so the order of their steps matters.
 */
#include "runner/daemon/native_discovery.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <variant>

#include "runner/daemon/other_programs.hpp"
#include "runner/setup/ardour_folder.hpp"
#include "runner/setup/xml_attr.hpp"
#include "testing/hermetic.hpp"

namespace lk::daemon {
namespace {
namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::write_file;

// The option stands between two others, so a reader has to pick it by name. The value is inserted
// as it is, so callers write it already escaped for XML.
std::string ardour_config(std::string_view value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ardour>\n  <Config>\n"
         "    <Option name=\"audio-playback-buffer-seconds\" value=\"5\"/>\n"
         "    <Option name=\"default-session-parent-dir\" value=\"" +
         std::string(value) + "\"/>\n    <Option name=\"verbose-plugin-scan\" value=\"0\"/>\n  </Config>\n</Ardour>\n";
}

// Names the file after the folder, which is what makes a scanned folder count as a session.
// Discovery does not parse the content, so a stub is enough.
void make_ardour_session(const fs::path& folder, std::string_view name) {
  write_file(folder / (std::string(name) + ".ardour"), "<Session/>");
}

std::vector<fs::path> paths_of(const std::vector<SessionCandidate>& c) {
  std::vector<fs::path> out;
  for (const auto& x : c) out.push_back(x.path);
  return out;
}

TEST(XmlAttr, DecodesThePredefinedEntitiesAmpLast) {
  EXPECT_EQ(setup::xml_unescape_attr("Rock &amp; Roll"), "Rock & Roll");
  EXPECT_EQ(setup::xml_unescape_attr("&quot;a&apos; &lt;b&gt;"), "\"a' <b>");
  // Decoding "&amp;" first would leave "&lt;" for a later step to turn into "<", one decoding too
  // many.
  EXPECT_EQ(setup::xml_unescape_attr("&amp;lt;"), "&lt;");
  // Numeric references are passed through unchanged.
  EXPECT_EQ(setup::xml_unescape_attr("&#38; plain"), "&#38; plain");
}

TEST(ArdourDiscovery, SessionParentOptionCases) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> configs;  // folder, option value
    std::string expect;                                        // relative to home ("" = home)
  };
  // No settings give home; 10 beats 8 by number; a folder without digits counts as version 0; an
  // empty value in ardour9 leaves the one from ardour8 in place. The last case has a capital in
  // the folder name and an escaped ampersand in the value.
  const std::vector<Case> cases{
      {{}, ""},
      {{{"ardour8", "~/Eight"}, {"ardour10", "~/Ten"}}, "Ten"},
      {{{"ardour", "~/Bare"}, {"ardour8", "~/Eight"}}, "Eight"},
      {{{"ardour8", "~"}}, ""},
      {{{"ardour8", "~/Music"}}, "Music"},
      {{{"ardour8", "~/Music"}, {"ardour9", ""}}, "Music"},
      {{{"Ardour8", "~/Rock &amp; Roll"}}, "Rock & Roll"},
  };
  for (const auto& c : cases) {
    const fs::path home = make_temp_dir("home");
    for (const auto& [folder, value] : c.configs) write_file(home / ".config" / folder / "config", ardour_config(value));
    const auto found = find_ardour_folders(home);
    const fs::path expect = c.expect.empty() ? home : home / c.expect;
    EXPECT_TRUE(found.parents.contains(expect)) << c.expect;
    // A single parent shows that a higher version replaces the default and does not add to it.
    EXPECT_EQ(found.parents.size(), 1u) << c.expect;
  }
}

// The service's edit of the option and discovery read it the same way: whatever an earlier
// mention of the option's name (a comment, another option's value) stands before the option
// element, the folder the edit set or found set is the folder discovery watches.
TEST(ArdourDiscovery, TheFolderTheEditSetIsTheFolderDiscoveryReads) {
  const std::string comment = "<!-- default-session-parent-dir: ask Sam before changing -->\n";
  const std::string other_option =
      "    <Option name=\"last-note\" value=\"see default-session-parent-dir\"/>\n";
  const std::string config_open = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ardour>\n  <Config>\n";
  const std::string buffer = "    <Option name=\"audio-playback-buffer-seconds\" value=\"5\"/>\n";
  const std::string option_home = "    <Option name=\"default-session-parent-dir\" value=\"~\"/>\n";
  const std::string option_set = "    <Option name=\"default-session-parent-dir\" value=\"~/Practice\"/>\n";
  const std::string config_close = "  </Config>\n</Ardour>\n";
  // A complete option inside a comment, with a path that must appear neither before nor after the
  // edit as the folder in use.
  const std::string commented_option = "    <!-- <Option name=\"default-session-parent-dir\" value=\"/srv/Old\"/> -->\n";
  // The option is at its "~" default, already at the wanted folder, or absent, each with a
  // misleading mention of its name somewhere ahead of it.
  const std::vector<std::string> texts{
      config_open + commented_option + option_home + config_close,
      comment + config_open + buffer + option_home + config_close,
      comment + config_open + buffer + option_set + config_close,
      config_open + other_option + buffer + option_home + config_close,
      config_open + other_option + buffer + config_close,
      comment + config_open + buffer + config_close,
  };
  for (const auto& text : texts) {
    const fs::path home = make_temp_dir("home");
    write_file(home / ".config/ardour8/config", text);
    const fs::path practice = home / "Practice";
    // The edit has to run first: discovery then reads the very file it left behind.
    const auto outcome = setup::set_ardour_session_folder(home, practice, {});
    ASSERT_TRUE(outcome) << text;
    // One text already holds "~/Practice" while others do not, so either outcome is accepted.
    EXPECT_TRUE(std::holds_alternative<setup::ArdourChanged>(*outcome) ||
                std::holds_alternative<setup::ArdourAlreadySet>(*outcome))
        << text;
    // Equality with the whole set, not mere membership, so a parent left at home would fail here.
    EXPECT_EQ(find_ardour_folders(home).parents, PathSet{practice}) << text;
  }
}

// A comment holding a whole option before Ardour's own: discovery watches the folder Ardour
// saves in.
TEST(ArdourDiscovery, ACommentedOptionIsNotRead) {
  const fs::path home = make_temp_dir("home");
  // Reading the commented option would give home itself, so the two readings can be told apart.
  write_file(home / ".config/ardour8/config",
             "<Ardour>\n  <Config>\n    <!-- <Option name=\"default-session-parent-dir\" value=\"~\"/> -->\n"
             "    <Option name=\"default-session-parent-dir\" value=\"~/Music\"/>\n  </Config>\n</Ardour>\n");
  EXPECT_EQ(find_ardour_folders(home).parents, PathSet{home / "Music"});
}

TEST(ArdourDiscovery, AbsoluteOptionAndRecentPairs) {
  const fs::path home = make_temp_dir("home");
  const fs::path elsewhere = make_temp_dir("elsewhere");
  write_file(home / "AppData/Roaming/ardour7/config", ardour_config(elsewhere.string()));
  const fs::path live = elsewhere / "Gig";
  fs::create_directories(live);
  // The paths are at odd indexes: the live session with a trailing slash and a carriage return, a
  // relative path that is dropped, and /nowhere/Gone. "Unpaired" is at index 6, where only names
  // are expected.
  write_file(home / "AppData/Roaming/ardour7/recent",
             "Gig\r\n" + live.string() + "/\r\nRel\nrelative/path\nGone\n/nowhere/Gone\nUnpaired\n");
  const auto found = find_ardour_folders(home);
  // Home is missing because the absolute option replaced it. The folder "elsewhere" comes both
  // from the option and as the parent of the live session.
  EXPECT_EQ(found.parents, (PathSet{fs::path("/nowhere"), elsewhere}));
  // /nowhere/Gone does not exist but is still listed; existence is checked later, by
  // find_native_session_folders.
  EXPECT_EQ(found.sessions, (PathSet{fs::path("/nowhere/Gone"), live}));
}

TEST(ArdourDiscovery, SessionFoldersUnderParents) {
  const fs::path home = make_temp_dir("home");
  fs::create_directories(home / "Song");
  // The file does not carry the folder's name, so Song is no session yet and nothing is found.
  write_file(home / "Song/Other.ardour", "x");
  EXPECT_TRUE(find_native_session_folders(home, {}).empty());
  make_ardour_session(home / "Song", "Song");
  // Once Song.ardour exists, the whole folder counts and the earlier file is reported as well.
  EXPECT_EQ(paths_of(find_native_session_folders(home, {})),
            (std::vector<fs::path>{home / "Song/Other.ardour", home / "Song/Song.ardour"}));

  // Dot folders are passed over; a session folder reached through a link is found only when
  // the recent list names it.
  make_ardour_session(home / ".hidden", ".hidden");
  // The real folder lies outside home, so the link is the only way to it.
  const fs::path real = make_temp_dir("real");
  make_ardour_session(real / "Linked", "Linked");
  fs::create_directory_symlink(real / "Linked", home / "Linked");
  // Still the two files of Song: the dot folder is skipped by name and the link fails the
  // no-follow folder test.
  EXPECT_EQ(find_native_session_folders(home, {}).size(), 2u);
  write_file(home / ".config/ardour8/recent", "Linked\n" + (home / "Linked").string() + "\n");
  const auto with_recent = paths_of(find_native_session_folders(home, {}));
  EXPECT_EQ(with_recent.size(), 3u);
  // The path keeps the name of the link, not of its target, and "Linked" sorts before "Song".
  EXPECT_EQ(with_recent.front(), home / "Linked/Linked.ardour");
}

TEST(ReaperDiscovery, RecentSectionRules) {
  const fs::path home = make_temp_dir("home");
  // Two entries pass: recent03 and recentfx1, whose key also starts with "recent". The rest fail
  // on the wrong section, a space before the path, a relative path, an empty key, another key or
  // another extension.
  write_file(home / ".config/REAPER/reaper.ini",
             "[REAPER]\nrecent01=/a/Top.rpp\n[Recent]\r\nrecent03=C:\\Band\\Jam.RPP\r\nrecentfx1=/x/Jam.RPP\n"
             "recent04= /x/Jam.rpp\nrecent05=Jam.rpp\n=/x/Jam.rpp\nother=/y/Jam.rpp\nrecent06=/y/Jam.wav\n"
             "[next]\nrecent07=/z/Jam.rpp\n");
  const auto found = find_reaper_folders(home);
  // Neither project exists on disk; this step only collects paths, with their letter case kept.
  EXPECT_EQ(found.projects, (PathSet{fs::path("C:\\Band\\Jam.RPP"), fs::path("/x/Jam.RPP")}));
  EXPECT_TRUE(found.parents.contains(fs::path("/x")));
  EXPECT_TRUE(found.parents.contains(home / "Documents/REAPER Media"));
  EXPECT_FALSE(found.parents.contains(fs::path("/z")));
}

TEST(ReaperDiscovery, ProjectsOneLevelDeepAndDeduplicated) {
  const fs::path home = make_temp_dir("home");
  const fs::path media = home / "Documents/REAPER Media";
  write_file(media / "Top.rpp", "x");
  write_file(media / "Jam/Jam.rpp", "x");
  write_file(media / "Jam/Deep/Deeper.rpp", "x");  // Jam is a parent through the recent entry
  // Two levels below Jam, the deepest parent, so it stays out of reach.
  write_file(media / "Jam/Deep/Deeper/Lost.rpp", "x");
  write_file(media / ".dot/Hidden.rpp", "x");
  write_file(home / ".config/REAPER/reaper.ini", "[recent]\nrecent01=" + (media / "Jam/Jam.rpp").string() + "\n");
  // The media folder is both a usual project folder and a watched one, and Jam.rpp is also in the
  // recent list; each file must still appear once.
  const auto found = find_native_session_folders(home, {media});
  EXPECT_EQ(paths_of(found), (std::vector<fs::path>{media / "Jam/Deep/Deeper.rpp", media / "Jam/Jam.rpp", media / "Top.rpp"}));
  for (const auto& c : found) EXPECT_EQ(c.program, NativeProgram::Reaper);
}

TEST(Discovery, CandidateCapKeepsTheFirstInPathOrder) {
  const fs::path home = make_temp_dir("home");
  const fs::path watched = make_temp_dir("w");
  // Zero padding makes path order equal number order: of S000 to S229 the first 200 end at S199.
  for (int i = 0; i < 230; ++i) write_file(watched / fmt::format("S{:03}.rpp", i), "x");
  const auto found = find_native_session_folders(home, {watched});
  ASSERT_EQ(found.size(), kMaxSessionCandidates);
  EXPECT_EQ(found.back().path, watched / "S199.rpp");
}

TEST(Discovery, ParentEntryCapCountsEveryEntryUpToItsLimit) {
  // Exactly as many entries as the cap: the one session folder among them is always examined,
  // whatever the listing order.
  const fs::path home = make_temp_dir("home");
  const fs::path parent = make_temp_dir("p");
  // Creates f00000 to f19998, one fewer than the cap; the Song folder is the entry that fills it.
  for (std::size_t i = 0; i + 1 < kMaxParentEntries; ++i) {
    const fs::path f = parent / fmt::format("f{:05}", i);
    const int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  make_ardour_session(parent / "Song", "Song");
  EXPECT_EQ(paths_of(find_native_session_folders(home, {parent})), (std::vector<fs::path>{parent / "Song/Song.ardour"}));
}

TEST(ReadSmallText, RefusesFifosLargeAndInvalidFiles) {
  const fs::path home = make_temp_dir("home");
  // No process opens the other end, so a plain blocking open for reading would wait here forever.
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_small_text(home / "fifo"));
  // 5 MiB, above the 4 MiB limit.
  write_file(home / "big", std::string(5 * 1024 * 1024, 'a'));
  EXPECT_FALSE(read_small_text(home / "big"));
  // The byte 0xFF cannot occur in valid UTF-8.
  write_file(home / "bad", "abc\xff");
  EXPECT_FALSE(read_small_text(home / "bad"));
  write_file(home / "ok", "text");
  EXPECT_EQ(read_small_text(home / "ok"), "text");
  // A FIFO in the settings' place gives nothing and does not hang discovery.
  fs::create_directories(home / ".config/ardour8");
  ASSERT_EQ(::mkfifo((home / ".config/ardour8/config").c_str(), 0600), 0);
  fs::create_directories(home / ".config/REAPER");
  ASSERT_EQ(::mkfifo((home / ".config/REAPER/reaper.ini").c_str(), 0600), 0);
  EXPECT_TRUE(find_native_session_folders(home, {}).empty());
}

TEST(OtherPrograms, FindsProjectsNewestFirst) {
  const fs::path w = make_temp_dir("w");
  write_file(w / "Demo.als", "x");
  write_file(w / "sub/Take.AUP3", "x");
  write_file(w / "sub/deeper/Lost.als", "x");
  // A Logic project is a folder here: it is expected as one project, and the .als file inside it
  // is not expected at all.
  fs::create_directories(w / "Song.logicx/inner");
  write_file(w / "Song.logicx/inner/In.als", "x");
  write_file(w / ".Hidden.als", "x");
  write_file(w / "notes.txt", "x");
  // Sets access and modification time to whole seconds, so the order does not depend on how fast
  // the files were written.
  const auto set_time = [](const fs::path& p, int secs) {
    const timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  // Times are set after all the writes, because adding an entry to a folder changes that folder's
  // own modification time.
  set_time(w / "Demo.als", 1000);
  set_time(w / "sub/Take.AUP3", 3000);
  set_time(w / "Song.logicx", 2000);
  const auto found = other_music_programs({w});
  ASSERT_EQ(found.size(), 3u);
  // Times are in nanoseconds: 3000 seconds become 3000 times 10^9.
  EXPECT_EQ(found[0], (OtherProject{"Take", "Audacity", 3000'000'000'000ull}));
  EXPECT_EQ(found[1], (OtherProject{"Song", "Logic Pro", 2000'000'000'000ull}));
  EXPECT_EQ(found[2], (OtherProject{"Demo", "Ableton Live", 1000'000'000'000ull}));
}

TEST(OtherPrograms, EveryExtensionOfTheTableAndNoOther) {
  // An empty program means nothing may be reported. That covers Ardour and Reaper files, a
  // shortened extension, a name that is only a dot and an extension, and one where ".als" is not
  // last.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"A.als", "Ableton Live"}, {"A.LOGICX", "Logic Pro"}, {"A.band", "GarageBand"},  {"A.flp", "FL Studio"},
      {"A.song", "Studio One"},  {"A.cpr", "Cubase"},       {"A.npr", "Nuendo"},        {"A.ptx", "Pro Tools"},
      {"A.ptf", "Pro Tools"},    {"A.bwproject", "Bitwig Studio"}, {"A.aup3", "Audacity"}, {"A.aup", "Audacity"},
      {"A.reason", "Reason"},    {"A.rpp", ""},           {"A.ardour", ""},           {"A.dawproject", ""},
      {"A.al", ""},              {".als", ""},            {"A.als.bak", ""},
  };
  for (const auto& [file, program] : cases) {
    // A new folder for each case, so the count refers to this one file.
    const fs::path w = make_temp_dir("w");
    write_file(w / file, "x");
    const auto found = other_music_programs({w});
    if (program.empty()) {
      EXPECT_TRUE(found.empty()) << file;
    } else {
      ASSERT_EQ(found.size(), 1u) << file;
      EXPECT_EQ(found[0].program, program) << file;
      EXPECT_EQ(found[0].name, "A") << file;
    }
  }
}

TEST(OtherPrograms, SubfolderCap) {
  const fs::path w = make_temp_dir("w");
  // One project in each subfolder makes the number of results equal the number of subfolders
  // examined.
  for (int i = 0; i < 510; ++i) write_file(w / fmt::format("f{:03}", i) / "P.flp", "x");
  EXPECT_EQ(other_music_programs({w}).size(), kMaxOtherSubfolders);
}

TEST(OtherPrograms, HintTexts) {
  // The wording has four forms: the menu path of Studio One, that of Bitwig Studio, a
  // track-by-track export for Nuendo, and an upload from the band's page for Reaper.
  EXPECT_EQ(dawproject_hint("Studio One"),
            "Larkspire can't read Studio One projects directly. In Studio One, choose File > Convert To > DAWproject "
            "File\u2026 and save it into this folder; Larkspire sends it by itself.");
  EXPECT_EQ(dawproject_hint("Bitwig Studio"),
            "Larkspire can't read Bitwig Studio projects directly. In Bitwig Studio, choose File > Export DAWproject\u2026 "
            "and save it into this folder; Larkspire sends it by itself.");
  EXPECT_EQ(dawproject_hint("Nuendo"),
            "Larkspire can't read Nuendo projects directly. Export each track as its own audio file into a new folder "
            "inside this folder; Larkspire sends it by itself.");
  EXPECT_EQ(dawproject_hint("Reaper"),
            "Larkspire can't read Reaper projects yet. Upload this session from your band's page instead.");
}

TEST(NativeRecords, NamesAndKeys) {
  // Only the last extension is removed, a leading dot does not start one, and an empty path falls
  // back to "Session".
  EXPECT_EQ(session_display_name("/x/Jam.rpp"), "Jam");
  EXPECT_EQ(session_display_name("/x/.hidden"), ".hidden");
  EXPECT_EQ(session_display_name("/x/a.b.ardour"), "a.b");
  EXPECT_EQ(session_display_name(""), "Session");
  const fs::path d = make_temp_dir("k");
  write_file(d / "Jam.rpp", "x");
  fs::create_symlink(d / "Jam.rpp", d / "Link.rpp");
  const std::string id = session_path_id(d / "Jam.rpp");
  EXPECT_EQ(id.size(), 32u);
  // The link and the extra "." both resolve to the same real file, hence the same id.
  EXPECT_EQ(session_path_id(d / "Link.rpp"), id);
  EXPECT_EQ(session_path_id(d / "." / "Jam.rpp"), id);
  // A missing file cannot be resolved, so the path is hashed as written and the two spellings
  // differ.
  EXPECT_NE(session_path_id(d / "Gone.rpp"), session_path_id(d / "." / "Gone.rpp"));
}

}  // namespace
}  // namespace lk::daemon
