/*
 * Pins the exact output of the pure view helpers: wording, rounding, parsing, matching and address
 * building. Most tests walk a table whose rows sit on both sides of a point where the answer
 * changes, and stream the input into the failure message so a bad row can be found while the rest
 * still run. ASSERT guards the places where the following lines index a list or dereference a
 * result. Every test builds its own data, so their order doesn't matter. Since whole strings are
 * compared, rewording a helper means changing its expected text here too.
 */
#include "gui/view/view_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lk::gui {
namespace {

TEST(ViewText, ByteSizes) {
  // The unit follows the raw value, before rounding: 999'999 is still in the KB range and rounds
  // to "1000 KB". Halves round up, so 1500 gives "2 KB" and 1'250'000 gives "1.3 MB", where
  // formatting the double 1.25 to one decimal usually gives 1.2. The decimal goes at 100'000'000,
  // which is why 99'999'999 shows "100.0 MB". The largest 64-bit value guards the rounding: adding
  // half a step to it first would wrap around to almost nothing.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {999, "999 B"},          {1000, "1 KB"},           {1499, "1 KB"},
      {1500, "2 KB"},       {999'499, "999 KB"},     {999'999, "1000 KB"},     {1'000'000, "1.0 MB"},
      {1'250'000, "1.3 MB"}, {99'999'999, "100.0 MB"}, {100'000'000, "100 MB"}, {999'999'999, "1000 MB"},
      {1'000'000'000, "1.0 GB"}, {1'950'000'000, "2.0 GB"}, {18'446'744'073'709'551'615ull, "18446744073.7 GB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(byte_size_text(n), text) << n;
  EXPECT_EQ(growing_size_text(std::nullopt), "…");
  EXPECT_EQ(growing_size_text(2'500'000), "2.5 MB…");
}

TEST(ViewText, TimeLeft) {
  // Time is rounded up to the unit shown, and the unit is chosen from the raw seconds. So 61 gives
  // 2 minutes, 3599 stays in minutes as 60, and 7261 (2 h 1 min 1 s) becomes 122 minutes, shown as
  // 2 hours 2 minutes. Zero is raised to 1 second.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "About 1 second left"},        {1, "About 1 second left"},         {2, "About 2 seconds left"},
      {59, "About 59 seconds left"},     {60, "About 1 minute left"},        {61, "About 2 minutes left"},
      {90, "About 2 minutes left"},      {3599, "About 60 minutes left"},    {3600, "About 1 hour 0 minutes left"},
      {3601, "About 1 hour 1 minute left"}, {7261, "About 2 hours 2 minutes left"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(time_left_text(s), text) << s;
}

TEST(ViewText, WordsAndCounts) {
  EXPECT_EQ(track_count_text(1), "1 track");
  EXPECT_EQ(track_count_text(0), "0 tracks");
  EXPECT_EQ(join_with_or({}), "");
  EXPECT_EQ(join_with_or({"Ardour"}), "Ardour");
  EXPECT_EQ(join_with_or({"Ardour", "Reaper", "Bitwig Studio"}), "Ardour, Reaper or Bitwig Studio");
  EXPECT_EQ(comma_suffix(std::nullopt), std::nullopt);
  EXPECT_EQ(comma_suffix("3 MB"), ", 3 MB");
  EXPECT_EQ(milestone_text(true, 1, "The Larks"), "Your first session is in. Nice work, The Larks!");
  EXPECT_EQ(milestone_text(true, 25, "The Larks"), "Session number 25 is in. The Larks is on a roll!");
  // 25 is a milestone and 26 is not; the next line shows that an uncounted session gets no text
  // even at number 1.
  EXPECT_EQ(milestone_text(true, 26, "The Larks"), std::nullopt);
  EXPECT_EQ(milestone_text(false, 1, "The Larks"), std::nullopt);
  EXPECT_EQ(sound_check_progress_text(1, 1), "1 of 1 track done.");
  EXPECT_EQ(bitwig_save_hint(""), "Bitwig will ask where to save — any name is fine. Larkspire renames it once you close it.");
  std::string s = "Ready.";
  // The second field decides the sentence: "xfce" yields the offer to press the key, "none" the
  // one saying this computer can't use it yet. Key names are spelled for reading, "Scroll_Lock" as
  // "Scroll Lock" and "PageDown" as "Page Down".
  take_key_sentence(s, TakeKey{"Scroll_Lock", "xfce"});
  EXPECT_EQ(s, "Ready. You can also press Scroll Lock to start and stop a take.");
  s.clear();
  take_key_sentence(s, TakeKey{"PageDown", "none"});
  // The sentence is appended with its leading blank even when the text was empty.
  EXPECT_EQ(s, " Your band's take key is Page Down, but this computer can't use it by itself yet.");
  EXPECT_EQ(whole_percent(37.5), 37u);
  EXPECT_EQ(whole_percent(-3), 0u);
  // 1e12 doesn't fit 32 bits, and converting an out-of-range double to an integer is undefined in
  // C++, so the cap has to come before the conversion.
  EXPECT_EQ(whole_percent(1e12), 4294967295u);
  EXPECT_EQ(fill("{} of {} {countdown}", {"a", "b"}), "a of b {countdown}");
}

TEST(ViewText, Rfc3339) {
  EXPECT_EQ(unix_to_rfc3339(0), "1970-01-01T00:00:00Z");
  // One second before 1970 is day -1, second 86399. Division that truncates toward zero would give
  // day 0 with a negative time of day.
  EXPECT_EQ(unix_to_rfc3339(-1), "1969-12-31T23:59:59Z");
  // 951782400 is exactly 11016 days. 2000 is a leap year although it divides by 100, because it
  // also divides by 400.
  EXPECT_EQ(unix_to_rfc3339(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(unix_to_rfc3339(1798117200), "2026-12-24T13:00:00Z");
}

TEST(ViewText, Rfc3339Reading) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The offset is subtracted to reach UTC: 14:30 at +01:30 and 11:00 at -02:00 are both 13:00Z,
  // hence the same number. Several rejected rows are long enough to pass a plain length check, so
  // each position must be tested: "+1:000" has as many characters as "+01:00" but its colon is
  // misplaced. The last dated row shows that nothing may follow the zone, not even a blank.
  const Case cases[] = {
      {"2026-12-24T13:00:00Z", 1798117200},
      {"2026-12-24t13:00:00z", 1798117200},
      {"2026-12-24 13:00:00Z", 1798117200},
      {"2026-12-24T13:00:00.123456Z", 1798117200},
      {"2026-12-24T14:30:00+01:30", 1798117200},
      {"2026-12-24T11:00:00-02:00", 1798117200},
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2026-12-24T13:00:00", std::nullopt},        // no zone
      {"2026-12-24T13:00Z", std::nullopt},          // too short
      {"26-12-24T13:00:00Z+0000", std::nullopt},    // two-digit year
      {"2026-12-24X13:00:00Z", std::nullopt},
      {"2026-13-24T13:00:00Z", std::nullopt},
      {"2026-12-24T13:00:00.Z", std::nullopt},      // empty fraction
      {"2026-12-24T13:00:00+0100", std::nullopt},   // offset without colon
      {"2026-12-24T13:00:00+1:000", std::nullopt},
      {"+026-12-24T13:00:00Z", std::nullopt},       // a sign is not a digit
      {"2026-12-24T13:00:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
}

TEST(ViewText, KeepFirstPrimary) {
  std::vector<ViewButton> list = {make_button("a", "A", false), make_button("b", "B", true),
                                  make_button("c", "C", true), make_button("d", "D", true)};
  keep_first_primary(list);
  EXPECT_FALSE(list[0].primary);
  EXPECT_TRUE(list[1].primary);
  EXPECT_FALSE(list[2].primary);
  EXPECT_FALSE(list[3].primary);
  std::vector<ViewButton> none = {make_button("a", "A", false), make_button("b", "B", false)};
  // The helper edits the list in place, so a copy is needed to show that a list without a primary
  // button stays untouched and none gets promoted.
  const auto before = none;
  keep_first_primary(none);
  EXPECT_EQ(none, before);
}

TEST(ViewText, Steps) {
  const auto steps = upload_steps(1);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], (ViewStep{"Export", "done"}));
  EXPECT_EQ(steps[1], (ViewStep{"Upload", "on"}));
  EXPECT_EQ(steps[3], (ViewStep{"Songs", "todo"}));
  EXPECT_EQ(saved_session_steps(0)[0], (ViewStep{"Saved", "on"}));
  EXPECT_EQ(make_steps({"A", "B"}, 0, true)[1].status, "done");
}

TEST(ViewText, Versions) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  // Parts compare as numbers, so 9 is older than 12 although "0.3.9" sorts after "0.3.12" as text.
  // " 1.0.0 " must be trimmed before parsing, or the two texts would merely differ and count as
  // older. "1.2" has no third part and does not parse, so it is older than "1.2.0" just for being
  // different; "v1.2.3" equals itself and is not.
  const Case cases[] = {{"0.3.9", "0.3.12", true},   {"0.3.12", "0.3.9", false}, {"0.3.12", "0.3.12", false},
                        {"1.2.3-rc.1", "1.2.4", true}, {" 1.0.0 ", "1.0.0", false}, {"garbage", "0.3.12", true},
                        {"garbage", "garbage", false}, {"v1.2.3", "v1.2.3", false}, {"1.2", "1.2.0", true},
                        {"0.3.12", "x", true}};
  for (const auto& c : cases) EXPECT_EQ(is_older_version(c.a, c.b), c.older) << c.a << " vs " << c.b;
  EXPECT_EQ(parse_version_triple("0.3.12"), (VersionTriple{0, 3, 12}));
  EXPECT_EQ(parse_version_triple("1.2.3+build.7"), (VersionTriple{1, 2, 3}));
  EXPECT_EQ(parse_version_triple("1.2"), std::nullopt);
  EXPECT_EQ(parse_version_triple("1..2"), std::nullopt);
  // This first part is 2^64, one more than the field can hold; it must give none and not wrap to
  // 0.
  EXPECT_EQ(parse_version_triple("18446744073709551616.0.0"), std::nullopt);
}

TEST(ViewText, GenericNames) {
  struct Case {
    const char* name;
    bool generic;        // is_generic_name
    bool falls_back;     // name_unless_generic gives the fallback
  };
  // The two flags are separate because a generic name isn't always replaced: "localhost", "12345"
  // and the long host name are generic yet kept. The near misses mark the limits: "desktop-ab" has
  // too short a tail, and "abcdefgh" has no digits, unlike "a1b2c3d4e5".
  const Case cases[] = {
      {"DESKTOP-7QK2M1B", true, true}, {"laptop-abc123", true, true}, {"desktop-ab", false, false},
      {"Band Room", false, false},     {"a1b2c3d4e5", true, true},    {"studio-a1b2c3d4", true, true},
      {"abcdefgh", false, false},      {"localhost", true, false},    {"12345", true, false},
      {"", true, true},                {"   ", true, true},             {"WIN-ABCDEF", true, true},
      {"a-very-long-host-name-for-the-room", true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_generic_name(c.name), c.generic) << c.name;
    EXPECT_EQ(name_unless_generic(c.name, "Mia's PC"), c.falls_back ? "Mia's PC" : c.name) << c.name;
  }
  // Blanks around a kept name survive; the name comes back exactly as given.
  EXPECT_EQ(name_unless_generic("  Band Room ", "x"), "  Band Room ");
}

TEST(ViewText, SameOrigin) {
  struct Case {
    const char* link;
    const char* address;
    bool same;
  };
  // Host case and the default port 443 make no difference, while a user name in the link rules it
  // out even on the right host. The path must match up to a "/" boundary: "/larksong" starts with
  // "/larks" but is another place. The ftp row is refused although both sides are identical, so
  // the scheme itself matters.
  const Case cases[] = {
      {"https://band.example/p/1", "https://band.example", true},
      {"https://BAND.example:443/p", "https://band.example/", true},
      {"https://band.example:8443/p", "https://band.example", false},
      {"http://band.example/p", "https://band.example", false},
      {"https://mia@band.example/p", "https://band.example", false},
      {"https://mia:pw@band.example/p", "https://band.example", false},
      {"https://band.example/larks/s/1", "https://band.example/larks/", true},
      {"https://band.example/larks", "https://band.example/larks", true},
      {"https://band.example/larksong", "https://band.example/larks", false},
      {"https://band.example/other", "https://band.example/larks", false},
      {"https://band.example/", "", false},
      {"ftp://band.example/", "ftp://band.example/", false},
      {"https://other.example/", "https://band.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.link, c.address), c.same) << c.link << " on " << c.address;
}

TEST(ViewText, ServerAddresses) {
  EXPECT_EQ(server_base(" https://band.example/ "), "https://band.example");
  EXPECT_EQ(server_base("https://band.example/larks/"), "https://band.example/larks");
  EXPECT_EQ(server_base("https://mia@band.example"), std::nullopt);
  EXPECT_EQ(server_base("ftp://band.example"), std::nullopt);
  EXPECT_EQ(server_base("band.example"), std::nullopt);
  EXPECT_EQ(server_base(""), std::nullopt);
  EXPECT_EQ(whats_new_address("https://band.example/"), "https://band.example/whats-new");
  EXPECT_EQ(help_page_url("https://band.example", "connection"), "https://band.example/help#connection");
  EXPECT_EQ(help_page_url("https://band.example", std::nullopt), "https://band.example/help");
  EXPECT_EQ(help_page_url("https://band.example", "elsewhere"), std::nullopt);
  // All trailing slashes are dropped before the query is added, so the doubled one leaves no empty
  // path segment.
  EXPECT_EQ(session_page_url("s1", "https://band.example//"), "https://band.example/?s=s1");
  EXPECT_EQ(session_page_url(std::nullopt, "https://band.example"), std::nullopt);

  ViewModel v;
  // "bad" is not an allowed anchor, so its link is left out of the list while the valid one stays.
  set_help_links(v, std::string("https://band.example/"), {{"Help me", "uploads"}, {"Nope", "bad"}}, true);
  EXPECT_EQ(v.help_url, "https://band.example/help");
  EXPECT_EQ(v.tray.help_url, v.help_url);
  EXPECT_EQ(v.setup_url, "https://band.example/setup");
  EXPECT_EQ(v.about.whats_new_url, "https://band.example/whats-new");
  EXPECT_EQ(v.help, (std::vector<ViewLink>{{"Help me", "https://band.example/help#uploads"}}));
  EXPECT_EQ(v.folder_help, (ViewLink{"How to export from your music program", "https://band.example/help#export"}));
  ViewModel none;
  set_help_links(none, std::nullopt, {{"Help me", "uploads"}}, true);
  EXPECT_EQ(none.help_url, std::nullopt);
  EXPECT_TRUE(none.help.empty());
  EXPECT_EQ(none.folder_help, std::nullopt);
}

TEST(ViewText, ReportAddress) {
  EXPECT_EQ(build_report_url("https://band.example/", ReportFacts{"0.3.12", "idle", "0.3.11", std::nullopt, std::nullopt}),
            "https://band.example/report?src=runner&rv=0.3.11&wv=0.3.12&state=idle");
  // An error text of blanks is empty after trimming, so neither it nor the empty file adds a pair.
  EXPECT_EQ(build_report_url("https://band.example", ReportFacts{"0.3.12", "error", std::nullopt, "  ", ""}),
            "https://band.example/report?src=runner&wv=0.3.12&state=error");
  // The "&" has to become "%26", or it would end the err value and begin a new pair.
  EXPECT_EQ(build_report_url("https://band.example",
                             ReportFacts{"0.3.12", "error", std::nullopt, " Disk full & more ", "a b.wav"}),
            "https://band.example/report?src=runner&wv=0.3.12&state=error&err=Disk+full+%26+more&file=a+b.wav");
  EXPECT_EQ(build_report_url("not an address", ReportFacts{"0.3.12", "idle"}), std::nullopt);

  // 300 characters, each two bytes in UTF-8: cut to 200 characters, not 200 bytes.
  std::string long_err;
  for (int i = 0; i < 300; ++i) long_err += "é";
  auto url = build_report_url("https://band.example", ReportFacts{"0.3.12", "error", std::nullopt, long_err});
  ASSERT_TRUE(url);
  std::string want = "https://band.example/report?src=runner&wv=0.3.12&state=error&err=";
  for (int i = 0; i < 200; ++i) want += "%C3%A9";
  EXPECT_EQ(*url, want);
}

TEST(ViewText, FolderPhrases) {
  // Trailing separators of either kind are dropped before the last part is taken. "Practice"
  // matches with exact case only, so "practice" is quoted like any other folder.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\mia\\Music\\Practice\\", "your Practice folder"},
      {"/home/mia/Practice", "your Practice folder"},
      {"/home/mia/practice", "the folder 'practice'"},
      {"", "your home folder"},
      {"/", "your home folder"},
      {"~", "your home folder"},
      {"/srv/Takes//", "the folder 'Takes'"}};
  for (const auto& [path, text] : cases) EXPECT_EQ(folder_phrase(path), text) << path;
}

TEST(ViewText, DisplayPaths) {
  struct Case {
    const char* path;
    std::optional<std::string> home;
    const char* os;
    const char* shown;
  };
  // The home folder must end at a separator, so "Mia2" is not inside "Mia". Its own trailing
  // separator is optional. In the last row the home is "/", which would be a prefix of every
  // absolute path once its slash is trimmed; the path has to stay whole.
  const Case cases[] = {
      {"C:\\Users\\Mia\\Music\\Practice", "c:\\users\\mia\\", "windows", "Music\\Practice"},
      {"C:\\Users\\Mia/Music/Practice", "C:\\Users\\Mia", "windows", "Music\\Practice"},
      {"C:\\Users\\Mia", "C:\\Users\\Mia", "windows", "Home folder"},
      {"C:\\Users\\Mia2\\x", "C:\\Users\\Mia", "windows", "C:\\Users\\Mia2\\x"},
      {"D:\\Takes", "C:\\Users\\Mia", "windows", "D:\\Takes"},
      {"D:\\Takes", std::nullopt, "windows", "D:\\Takes"},
      {"/home/mia/Music/Practice", "/home/mia", "linux", "Music/Practice"},
      {"/home/mia/Music/Practice", "/home/mia/", "linux", "Music/Practice"},
      {"/home/mia", "/home/mia/", "linux", "Home folder"},
      {"/home/mia", "/home/mia", "windows", "Home folder"},
      {"/home/MIA/Music", "/home/mia", "linux", "/home/MIA/Music"},
      {"/home/mia2/Music", "/home/mia", "linux", "/home/mia2/Music"},
      {"/srv/x", "/", "linux", "/srv/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.path, c.home, c.os), c.shown) << c.path << " (" << c.os << ")";
}

TEST(ViewText, ProgramsInUse) {
  // The type is qualified because GoogleTest's Test class has a member named Setup, which would
  // hide it inside a test body.
  gui::Setup setup;
  SetupRecipe ardour{.id = "ardour", .name = "Ardour", .tier = "native"};
  ardour.native_steps = {SetupStep{"Save"}};
  SetupRecipe reaper{.id = "reaper", .name = "Reaper", .tier = "tested"};
  SetupRecipe other{.id = "other", .name = "Other", .tier = "manual"};
  setup.recipes = {ardour, reaper, other};
  // Detection runs opposite to the recipe list. "other" is detected too, yet the check below
  // expects only "reaper" among the others.
  setup.detected = {SetupFound{.id = "other"}, SetupFound{.id = "reaper"}, SetupFound{.id = "ardour"}};
  auto in_use = programs_in_use(&setup);
  ASSERT_EQ(in_use.native.size(), 1u);
  EXPECT_EQ(in_use.native[0]->id, "ardour");
  ASSERT_EQ(in_use.others.size(), 1u);
  EXPECT_EQ(in_use.others[0]->id, "reaper");
  // An explicit choice replaces the detected programs in the others list: "other" now appears and
  // "reaper" is gone. The lists are computed per call, so they must be fetched again after this
  // change.
  setup.chosen = "other";
  in_use = programs_in_use(&setup);
  ASSERT_EQ(in_use.others.size(), 1u);
  EXPECT_EQ(in_use.others[0]->id, "other");
  EXPECT_TRUE(programs_in_use(nullptr).native.empty());
}

}  // namespace
}  // namespace lk::gui
