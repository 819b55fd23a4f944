/*
 * Exercises the recipe reader on small documents built from text, then pins the bundled document
 * against tables of expected values. The builders `doc` and `recipe` produce a valid document by
 * default, so a case changes just the part it is about, and `error_of` reduces the outcome to one
 * string to compare. The bundled tests match recipes to table rows by position, so adding,
 * removing or moving a recipe in the document means the same change in both tables. The last test
 * looks at the raw bytes and the plain JSON, because layout and key order are lost once a
 * `RecipeSet` has been built.
 */
#include "runner/setup/recipes.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "common/text/utf8.hpp"

namespace lk::setup {
namespace {

// A document around `recipes` (the members of the recipe list, written as JSON).
std::string doc(const std::string& recipes, const std::string& head = R"("schema": 1, "version": "2026-10-17.5")") {
  // `head` replaces schema and version together, so a case that alters one must write the other as
  // well. Empty `recipes` gives an empty list, not a missing key.
  return "{" + head + R"(, "recipes": [)" + recipes + "]}";
}

// The shortest step that passes validation: without a source it has to be marked generic.
const std::string kStep = R"({"text": "Do it.", "generic": true})";

// One recipe with id "a"; `extra` adds or replaces members.
std::string recipe(const std::string& extra = "", const std::string& id = "a") {
  // The id is pasted in without JSON escaping, so it may not contain quotes or backslashes.
  std::string r = R"({"id": ")" + id + R"(", "name": "A", "tier": "stems")";
  // A key given twice is a reading error, so the default steps are left out when the case brings
  // its own. This works only if "steps" is the first member in `extra`. Other members are not
  // checked for, so repeating "name" yields the duplicate key that one of the reading cases needs.
  if (!extra.starts_with("\"steps\"")) r += R"(, "steps": [)" + kStep + "]";
  if (!extra.empty()) r += ", " + extra;
  return r + "}";
}

// Gives "ok" for a set that was accepted, so good and bad documents can share one table.
std::string error_of(std::string_view bytes) {
  auto r = parse_recipe_set(bytes);
  return r ? "ok" : r.error().to_string();
}

TEST(Recipes, SizeLimitIsCheckedBeforeReading) {
  std::string fits = doc(recipe());
  // White space after the JSON value is allowed, so padding brings the document to the exact limit
  // without changing its meaning.
  fits.append(MAX_RECIPE_FILE_BYTES - fits.size(), ' ');
  ASSERT_EQ(fits.size(), 49152u);
  EXPECT_EQ(error_of(fits), "ok");
  EXPECT_EQ(error_of(fits + " "), "recipe file is larger than 49152 bytes");
  // These bytes are not UTF-8 and would fail as "not valid" if they were parsed. Getting the size
  // message shows that the limit is tested first.
  EXPECT_EQ(error_of(std::string(49153, '\xff')), "recipe file is larger than 49152 bytes");
}

// Several cases break more than one rule on purpose, and the expected message shows which rule is
// checked first. The first document has a wrong schema, a blank version and no recipes, and must
// report the schema.
TEST(Recipes, ValidationMessagesInTheirOrder) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // In the case with three recipes, "b" has a blank name and no steps, and a second "a" follows
  // it. The name is reported, so a recipe is checked in full before the next id is compared. The
  // native case expects step 2 because the default document already has one ordinary step.
  const std::vector<Case> cases = {
      {doc("", R"("schema": 2, "version": " ")"), "recipe schema 2 is not supported (expected 1)"},
      {doc(recipe(), R"("schema": 1, "version": " \t ")"), "recipe file has no version"},
      {doc(""), "recipe file has no recipes"},
      {doc(recipe("", "Bitwig")), R"(recipe id "Bitwig" must be lowercase letters, digits and _)"},
      {doc(recipe("", "a-b")), R"(recipe id "a-b" must be lowercase letters, digits and _)"},
      {doc(recipe("", "")), R"(recipe id "" must be lowercase letters, digits and _)"},
      {doc(recipe() + R"(, {"id": "b", "name": " ", "tier": "mixer", "steps": []}, )" + recipe()), "recipe b: no name"},
      {doc(recipe() + "," + recipe("", "b") + "," + recipe()), R"(duplicate recipe id "a")"},
      {doc(recipe(R"("steps": [])")), "recipe a: no steps"},
      {doc(recipe(R"("native": {"steps": []})")), "recipe a: native has no steps"},
      {doc(recipe(R"("steps": [{"text": " ", "generic": true}])")), "recipe a: step 1 is empty"},
      {doc(recipe(R"("steps": [{"text": "x", "source": "http://example.com/"}])")),
       "recipe a: step 1 source is not an https URL"},
      {doc(recipe(R"("steps": [{"text": "x"}])")), "recipe a: step 1 names no source and is not marked generic"},
      {doc(recipe(R"("native": {"steps": [{"text": "x", "generic": false}]})")),
       "recipe a: step 2 names no source and is not marked generic"},
      {doc(recipe(R"("steps": [{"text": "x", "source": "https://example.com/", "generic": true}])")), "ok"},
      {doc(recipe(R"("docs_url": null)")), "ok"},
      {doc(recipe(R"("docs_url": "https://example.com/help")")), "ok"},
      {doc(recipe(R"("docs_url": "ftp://example.com/help")")), "recipe a: docs_url is not an https URL"},
      {doc(recipe(R"("docs_url": "https://")")), "recipe a: docs_url is not an https URL"},
      // Folder checks come after the steps, and the watch folder before the project folders.
      {doc(recipe(R"("steps": [{"text": "x"}], "watch_folder": "/abs")")),
       "recipe a: step 1 names no source and is not marked generic"},
      {doc(recipe(R"("watch_folder": "~/ok", "project_folders": ["~/a/..", "/abs"], "docs_url": "ftp://x")")),
       R"(recipe a: folder "~/a/.." must look like ~/Name and not climb out with ..)"},
  };
  // The document is printed with a failure, since the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << c.bytes;
}

TEST(Recipes, FolderRule) {
  // "~/..x" passes because only a component that is exactly ".." is refused. "~/a\\b" is two
  // ordinary components, as the backslash separates them.
  for (std::string f : {"~/Practice", "~/a/b", "~/..x", "~/a\\b", "~/Bitwig Studio"}) {
    EXPECT_TRUE(is_recipe_folder(f)) << f;
    // `json::quote` escapes the backslash, so the parser gives back the same folder. The accepted
    // folders go in as project folders and the refused ones below as the watch folder, which
    // covers both places where the rule applies.
    EXPECT_EQ(error_of(doc(recipe(R"("project_folders": [)" + json::quote(f) + "]"))), "ok") << f;
  }
  // A backslash separates too: the folder is later resolved by a rule that splits at both.
  // After "~/" only a relative path passes: an empty component would let "~//etc" name /etc
  // once joined onto home.
  for (std::string f : std::vector<std::string>{"~/", "~", "Practice", "/abs", "~/../x", "~/a/..", "~/a/../b", "~/Practice\\..\\x",
                        "~/Practice/..\\x", std::string("~/a\0b", 5), "~//etc", "~/\\etc", "~///", "~/a//b",
                        "~/a/", "~/Practice\\"}) {
    // The folder with a NUL is built with an explicit length of 5, because a plain literal would
    // end at the NUL and become "~/a", which is a good folder.
    EXPECT_FALSE(is_recipe_folder(f)) << f;
    EXPECT_EQ(error_of(doc(recipe(R"("watch_folder": )" + json::quote(f)))),
              "recipe a: folder " + text::debug_quote(f) + " must look like ~/Name and not climb out with ..")
        << f;
  }
  // Spells the message out in full, whereas the loop builds its expectation with the same
  // `debug_quote` the code uses. The two backslashes in the JSON decode to one, and quoting for
  // the message doubles it again.
  EXPECT_EQ(error_of(doc(recipe(R"("watch_folder": "~/Practice\\..\\x")"))),
            R"(recipe a: folder "~/Practice\\..\\x" must look like ~/Name and not climb out with ..)");
}

// Covers faults found while reading, before validation: wrong types, nulls, repeated or missing
// keys, unknown words and numbers out of range.
TEST(Recipes, ReadingErrorsAreNotValidWithTheReadersCause) {
  struct Case {
    std::string bytes;
    std::string names;  // what the reader's message must name
  };
  // 4294967296 is one more than the largest 32-bit unsigned value, so it must be refused and not
  // wrap to 0. In the raw string, \xff stays as four characters, an escape that JSON does not
  // have. The last case puts text after the document's one value.
  const std::vector<Case> cases = {
      {doc(recipe(R"("detect": null)")), "`detect`"},
      {doc(recipe(R"("detect": {"linux": null})")), "`linux`"},
      {doc(recipe(R"("detect": {"windows": {"uninstall_names": null}})")), "`uninstall_names`"},
      {doc(recipe(R"("detect": {"macos": {"app_names": ["x", 1]}})")), "`app_names`"},
      {doc(recipe(R"("name": "B")")), "duplicate field `name`"},
      {doc(recipe(R"("steps": [{"text": "x", "text": "y", "generic": true}])")), "duplicate field `text`"},
      {R"({"schema": 1, "schema": 1, "version": "v", "recipes": []})", "duplicate field `schema`"},
      {R"({"schema": 1, "recipes": []})", "missing field `version`"},
      {doc(R"({"id": "a", "tier": "stems", "steps": []})"), "missing field `name`"},
      {doc(recipe(R"("steps": [{"generic": true}])")), "missing field `text`"},
      {doc(R"({"id": "a", "name": "A", "tier": "great", "steps": []})"),
       "unknown tier \"great\" for `tier`, expected one of `tested`, `exports_dawproject_untested`, `stems`, `mixer`"},
      {doc(recipe(R"("native": {"tested": true})")), "missing field `steps`"},
      {doc(recipe(R"("project_folders": null)")), "`project_folders`"},
      {doc(recipe(), R"("schema": 4294967296, "version": "v")"), "`schema`"},
      {doc(recipe(), R"("schema": -1, "version": "v")"), "`schema`"},
      {doc(recipe(R"("name": "\xff")")), ""},
      {doc(recipe()) + " x", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_recipe_set(c.bytes);
    // Stops the test here if the document was accepted, because the lines below need an error to
    // look at.
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().outermost(), "recipe file is not valid") << c.bytes;
    // The cause also holds the path and the reader's own wording, so only the key or word is
    // searched for. An empty `names` is found in any text, which leaves just the outer message
    // checked for those cases.
    EXPECT_NE(r.error().cause().find(c.names), std::string::npos) << r.error().to_string();
  }
}

// Puts an unknown key at every level of one document: the set, the recipe, the step, `detect` and
// the Linux record. Some of them hold null, which is refused for `detect` and its records but must
// not matter under a key that is not listed.
TEST(Recipes, NullableAndMissingFieldsAndUnknownKeys) {
  auto r = parse_recipe_set(doc(
      recipe(R"("steps": [{"text": "x", "source": null, "generic": true, "how": 1}],
                "watch_folder": null, "docs_url": null, "native": null, "future": {"x": [null]},
                "detect": {"linux": {"flatpak": ["f"], "more": null}, "other": null})"),
      R"("schema": 1, "version": "v", "extra": null)"));
  ASSERT_TRUE(r) << r.error().to_string();
  const Recipe& a = r->recipes.at(0);
  EXPECT_FALSE(a.watch_folder);
  EXPECT_FALSE(a.docs_url);
  EXPECT_FALSE(a.native);
  // The record gives only `flatpak`. The record must then exist, with its other lists empty, while
  // a record that was left out stays none.
  ASSERT_TRUE(a.detect.linux_hints);
  EXPECT_EQ(a.detect.linux_hints->flatpak, std::vector<std::string>{"f"});
  EXPECT_TRUE(a.detect.linux_hints->executables.empty());
  EXPECT_FALSE(a.detect.windows_hints);
  EXPECT_FALSE(a.detect.mac_hints);
  EXPECT_FALSE(a.steps.at(0).source);

  // An empty `detect` object and no `detect` at all must lead to the same value, so later code
  // need not tell them apart.
  auto empty_detect = parse_recipe_set(doc(recipe(R"("detect": {})")));
  auto no_detect = parse_recipe_set(doc(recipe()));
  ASSERT_TRUE(empty_detect && no_detect);
  EXPECT_EQ(empty_detect->recipes[0].detect, Detect{});
  EXPECT_EQ(no_detect->recipes[0].detect, Detect{});
}

TEST(Recipes, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Most pairs appear in both directions. Two versions that count as equal must give false both
  // ways, as "2026-10-17" and "2026-10-17.0" do, since no serial means 0.
  const Case cases[] = {
      {"2026-10-17.5", "2026-10-17.4", true},   {"2026-10-17.4", "2026-10-17.5", false},
      {"2026-10-17.5", "2026-10-18.1", false},  {"2026-10-18.1", "2026-10-17.5", true},
      {"2026-10-17.10", "2026-10-17.9", true},  {"2026-10-17.5", "2026-10-17.5", false},
      {"2026-10-17", "2026-10-17.0", false},    {"2026-10-17.0", "2026-10-17", false},
      {"2026-10-17.x", "2026-10-17.0", false},  {"2026-10-17.1", "2026-10-17.x", true},
      {" 2026-10-17 . +5 ", "2026-10-17.5", false}, {"2026-10-17.5", " 2026-10-17 . +5 ", false},
      {"2026-10-17.99999999999999999999", "2026-10-17.0", false},  // too large counts as 0
      {"2026-10-17", "2026-10-1", true},        // a proper prefix is smaller
  };
  for (const auto& c : cases) EXPECT_EQ(recipes_version_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(split_recipe_version(" 2026-10-17 . +5 "), (std::pair<std::string, std::uint64_t>{"2026-10-17", 5}));
  EXPECT_EQ(split_recipe_version("2026-10-17"), (std::pair<std::string, std::uint64_t>{"2026-10-17", 0}));
  // The split is at the first dot, leaving "1.2" as the serial. That is not a whole number, so the
  // result is 0 and not 1.
  EXPECT_EQ(split_recipe_version("d.1.2"), (std::pair<std::string, std::uint64_t>{"d", 0}));
  // One plus is allowed; the second makes the serial unreadable.
  EXPECT_EQ(split_recipe_version("d.++1"), (std::pair<std::string, std::uint64_t>{"d", 0}));
}

TEST(Recipes, HttpsUrls) {
  // The scheme may be in capitals, and a numeric address with a port counts as a host.
  for (const char* u : {"https://example.com/", "HTTPS://Example.com/a?b", "https://127.0.0.1:8443/x"}) {
    EXPECT_TRUE(is_https_url(u)) << u;
  }
  for (const char* u : {"http://example.com/", "ftp://example.com/", "https://", "example.com",
                        "/relative", "", "mailto:a@example.com"}) {
    EXPECT_FALSE(is_https_url(u)) << u;
  }
}

}  // namespace
}  // namespace lk::setup

namespace lk::setup {
namespace {

using L = std::vector<std::string>;

// One row for each bundled recipe, in document order. `native_tested` is compared only when the
// recipe has a native record, so its value has no effect in rows with 0 native steps.
struct Expected {
  const char* id;
  const char* name;
  RecipeTier tier;
  bool watch;        // "~/Practice", else none
  L project_folders;
  int native_steps;  // 0: none
  bool native_tested;
  bool docs;
  int sourced, generic;  // steps with a source link, generic steps
};

// Compares the parsed document with a table of its main facts. Folders are compared exactly, while
// steps are only counted by kind; their wording is pinned for some recipes in `QuotedStepTexts`.
TEST(BundledRecipes, MatchTheTables) {
  using T = RecipeTier;
  const Expected table[] = {
      {"bitwig", "Bitwig Studio", T::Tested, true, {"~/Bitwig Studio"}, 0, false, true, 1, 1},
      {"studio_one", "Studio One / Fender Studio", T::ExportsDawprojectUntested, true, {}, 0, false, true, 1, 1},
      {"ardour", "Ardour", T::Stems, true, {}, 2, true, true, 1, 2},
      {"audacity", "Audacity", T::Stems, false, {}, 0, false, true, 1, 2},
      {"mixbus", "Harrison Mixbus", T::Stems, false, {}, 0, false, true, 0, 1},
      {"reaper", "Reaper", T::Stems, true, {}, 2, false, true, 0, 5},
      {"muse", "MusE", T::Stems, false, {}, 0, false, false, 0, 1},
      {"rosegarden", "Rosegarden", T::Stems, false, {}, 0, false, true, 0, 1},
      {"lmms", "LMMS", T::Stems, false, {}, 0, false, true, 0, 1},
      {"waveform", "Tracktion Waveform", T::Stems, false, {}, 0, false, true, 0, 1},
      {"qtractor", "Qtractor", T::Stems, false, {}, 0, false, false, 0, 1},
      {"zrythm", "Zrythm", T::Stems, false, {}, 0, false, true, 0, 1},
      {"cubase", "Cubase", T::Stems, true, {}, 0, false, true, 0, 2},
      {"logic", "Logic Pro", T::Stems, true, {}, 0, false, true, 0, 2},
      {"garageband", "GarageBand", T::Stems, true, {}, 0, false, true, 0, 2},
      {"pro_tools", "Pro Tools", T::Stems, true, {}, 0, false, true, 0, 2},
      {"ableton", "Ableton Live", T::Stems, true, {}, 0, false, true, 0, 2},
      {"fl_studio", "FL Studio", T::Stems, true, {}, 0, false, true, 0, 2},
      {"cakewalk", "Cakewalk", T::Stems, true, {}, 0, false, true, 0, 2},
      {"other", "Another program", T::Stems, true, {}, 0, false, false, 0, 1},
  };
  // If the bundled document does not parse or validate, this call aborts the whole test program
  // instead of failing one test.
  const RecipeSet& set = bundled_recipe_set();
  EXPECT_EQ(set.schema, 1u);
  // The version is spelled out again in `Layout`, so a new version of the document needs both
  // places changed.
  EXPECT_EQ(set.version, "2026-10-17.5");
  // The loop indexes `table` by recipe, so a different count has to stop the test before it reads
  // past the end.
  ASSERT_EQ(set.recipes.size(), std::size(table));
  for (std::size_t i = 0; i < set.recipes.size(); ++i) {
    const Recipe& r = set.recipes[i];
    const Expected& e = table[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(r.id, e.id);
    EXPECT_EQ(r.name, e.name);
    EXPECT_EQ(r.tier, e.tier);
    EXPECT_EQ(r.watch_folder, e.watch ? std::optional<std::string>("~/Practice") : std::nullopt);
    EXPECT_EQ(r.project_folders, e.project_folders);
    // 0 stands for no native record. It cannot be confused with an empty one, because validation
    // refuses a native record without steps.
    EXPECT_EQ(r.native ? static_cast<int>(r.native->steps.size()) : 0, e.native_steps);
    if (r.native) {
      EXPECT_EQ(r.native->tested, e.native_tested);
    }
    EXPECT_EQ(r.docs_url.has_value(), e.docs);
    if (r.docs_url) {
      EXPECT_TRUE(is_https_url(*r.docs_url));
    }
    int sourced = 0, generic = 0;
    // Stricter than the validator, which also accepts a step that has a source and the generic
    // mark. With exactly one of the two on each step, the two counts add up to the number of
    // steps: Ardour's 1 and 2 are its three steps.
    for (const auto& s : r.steps) {
      // Each step is one kind: a link to the maker's page, or general advice.
      EXPECT_NE(s.source.has_value(), s.generic) << s.text;
      // A bool adds as 0 or 1, so this counts the steps that have a source.
      sourced += s.source.has_value();
      generic += s.generic;
    }
    EXPECT_EQ(sourced, e.sourced);
    EXPECT_EQ(generic, e.generic);
  }
  // The two DAWproject recipes share one page about the format.
  EXPECT_EQ(set.recipes[0].steps[0].source, set.recipes[1].steps[0].source);
}

// Pins each hint list in content and order. Entries with "*" or "#" are compared as plain text;
// nothing here matches them against installed programs.
TEST(BundledRecipes, HintTables) {
  // nullopt means the document leaves the record out; a record with empty lists is a different
  // value, and the comparison tells them apart.
  struct Hints {
    const char* id;
    std::optional<LinuxHints> linux_hints;
    std::optional<WindowsHints> windows_hints;
    std::optional<MacHints> mac_hints;
  };
  // Stands for an empty list inside a record that is present, as for Studio One, which has desktop
  // names but no other Linux hints.
  const L none;
  const std::vector<Hints> table = {
      {"bitwig", LinuxHints{{"bitwig-studio"}, {"com.bitwig.BitwigStudio"}, {"Bitwig Studio"}, {"com.bitwig.BitwigStudio"}},
       WindowsHints{{"Bitwig Studio"}, {"Bitwig Studio"}}, MacHints{{"com.bitwig.BitwigStudio"}, {"Bitwig Studio"}}},
      {"studio_one", LinuxHints{none, none, {"Studio One", "Fender Studio", "Fender Studio Pro"}, none},
       WindowsHints{{"Studio One", "PreSonus Studio One", "Fender Studio", "Fender Studio Pro"},
                    {"Studio One", "Fender Studio", "Fender Studio Pro"}},
       MacHints{{"com.presonus.studioone*", "com.presonus.StudioOne*"}, {"Studio One", "Fender Studio", "Fender Studio Pro"}}},
      {"ardour", LinuxHints{{"ardour#"}, {"ardour*"}, {"Ardour"}, {"org.ardour.Ardour"}}, WindowsHints{{"Ardour"}, {"Ardour"}},
       MacHints{{"org.ardour.*"}, {"Ardour"}}},
      {"audacity",
       LinuxHints{{"audacity"}, {"audacity", "org.audacityteam.Audacity"}, {"Audacity"}, {"org.audacityteam.Audacity"}},
       WindowsHints{{"Audacity"}, {"Audacity"}}, std::nullopt},
      {"mixbus", LinuxHints{{"mixbus*"}, none, {"Mixbus", "Harrison Mixbus"}, none},
       WindowsHints{{"Mixbus", "Harrison Mixbus"}, {"Mixbus", "Harrison Mixbus"}}, std::nullopt},
      {"reaper", LinuxHints{{"reaper"}, {"cockos-reaper"}, {"REAPER"}, none}, WindowsHints{{"REAPER"}, {"REAPER"}},
       MacHints{{"com.cockos.reaper"}, {"REAPER"}}},
      {"muse",
       LinuxHints{{"muse#"}, {"io.github.muse_sequencer.Muse"}, {"MusE"}, {"io.github.muse_sequencer.Muse"}},
       std::nullopt, std::nullopt},
      {"rosegarden",
       LinuxHints{{"rosegarden"}, {"com.rosegardenmusic.rosegarden"}, {"Rosegarden"}, {"com.rosegardenmusic.rosegarden"}},
       std::nullopt, std::nullopt},
      {"lmms", LinuxHints{{"lmms"}, {"lmms", "io.lmms.LMMS"}, {"LMMS"}, {"io.lmms.LMMS"}}, WindowsHints{{"LMMS"}, {"LMMS"}},
       std::nullopt},
      {"waveform", LinuxHints{{"waveform*"}, none, {"Waveform"}, none}, std::nullopt, std::nullopt},
      {"qtractor", LinuxHints{{"qtractor"}, {"org.rncbc.qtractor", "qtractor"}, {"Qtractor"}, {"org.rncbc.qtractor"}},
       std::nullopt, std::nullopt},
      {"zrythm", LinuxHints{{"zrythm*"}, {"org.zrythm.Zrythm"}, {"Zrythm"}, {"org.zrythm.Zrythm"}}, std::nullopt,
       std::nullopt},
      {"cubase", std::nullopt, WindowsHints{{"Cubase"}, {"Cubase"}}, MacHints{{"com.steinberg.cubase*"}, {"Cubase"}}},
      {"logic", std::nullopt, std::nullopt, MacHints{{"com.apple.logic10"}, {"Logic Pro"}}},
      {"garageband", std::nullopt, std::nullopt, MacHints{{"com.apple.garageband10"}, {"GarageBand"}}},
      {"pro_tools", std::nullopt, std::nullopt, MacHints{{"com.avid.protools*"}, {"Pro Tools"}}},
      {"ableton", std::nullopt, WindowsHints{{"Ableton Live"}, {"Ableton Live"}},
       MacHints{{"com.ableton.live"}, {"Ableton Live"}}},
      {"fl_studio", std::nullopt, WindowsHints{{"FL Studio"}, {"FL Studio"}}, std::nullopt},
      {"cakewalk", std::nullopt, WindowsHints{{"Cakewalk"}, {"Cakewalk"}}, std::nullopt},
      {"other", std::nullopt, std::nullopt, std::nullopt},
  };
  const RecipeSet& set = bundled_recipe_set();
  // Checked before the loop, which uses one index for both sides.
  ASSERT_EQ(set.recipes.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].id);
    EXPECT_EQ(set.recipes[i].id, table[i].id);
    EXPECT_EQ(set.recipes[i].detect.linux_hints, table[i].linux_hints);
    EXPECT_EQ(set.recipes[i].detect.windows_hints, table[i].windows_hints);
    EXPECT_EQ(set.recipes[i].detect.mac_hints, table[i].mac_hints);
  }
}

// Holds the full wording for Bitwig Studio, Ardour and Reaper, so rewording one of the quoted
// steps in the document also means changing it here.
TEST(BundledRecipes, QuotedStepTexts) {
  // Keeps only the text of each step, so that a difference shows up as plain strings. Sources and
  // generic marks are checked on their own below.
  auto texts = [](const std::vector<Step>& steps) {
    L out;
    for (const auto& s : steps) out.push_back(s.text);
    return out;
  };
  const RecipeSet& set = bundled_recipe_set();
  // The return type is written out because a deduced one would be a copy. The last loop of this
  // test walks the steps of the recipe found here and needs them to live as long as the set does.
  auto find = [&](std::string_view id) -> const Recipe& {
    for (const auto& r : set.recipes)
      if (r.id == id) return r;
    // An id that is not in the document ends the test with this exception, as there is no recipe
    // to refer to.
    throw std::runtime_error("no recipe");
  };
  EXPECT_EQ(texts(find("bitwig").steps),
            (L{"In Bitwig Studio 5.0.9 or newer, choose File > Export DAWproject\u2026",
               "Save the file into the folder below. Larkspire sends it by itself."}));
  EXPECT_EQ(texts(find("ardour").steps),
            (L{"In Ardour choose Session > Export > Stem Export\u2026 and pick the tracks. Each one is written to its own file.",
               "Start every file from the same point, such as the start of the recording.",
               "Save the files into a new folder inside the folder below, one folder for each song. Larkspire sends the "
               "folder by itself a few seconds after the last file is written."}));
  EXPECT_EQ(texts(find("ardour").native->steps),
            (L{"Record and save in Ardour as usual. Larkspire sends each session by itself.",
               "To split songs, add a location marker at the start of each song: choose Transport > Markers > Add Mark "
               "from Playhead (or press Tab)."}));
  // Ardour's native steps differ in kind: the first has no source and the second has one. Both of
  // Reaper's are generic.
  EXPECT_FALSE(find("ardour").native->steps[0].source);
  EXPECT_TRUE(find("ardour").native->steps[1].source);
  EXPECT_EQ(texts(find("reaper").steps),
            (L{"In Reaper, select every track you want to practise with in the track list.",
               "Open Reaper's render window and choose to render the selected tracks as stems, so every track becomes "
               "its own file. Set the time range to the part you played.",
               "In the file name box, use the wildcard that stands for the track name (written $track), so each file is "
               "named after its track. Pick WAV, choose a new folder inside the folder below, one folder for each song, "
               "and render.",
               "Do not use Master mix + stems. The full mix would show up as one more track that you cannot mute.",
               "Larkspire sends the folder by itself a few seconds after the last file is written."}));
  EXPECT_EQ(texts(find("reaper").native->steps),
            (L{"Record and save in Reaper as usual. Larkspire sends each session by itself.",
               "To split songs, add a marker at the start of each song."}));
  for (const auto& s : find("reaper").native->steps) EXPECT_TRUE(s.generic && !s.source);
}

// Works on the exact bytes, since spacing and line breaks do not survive parsing.
TEST(BundledRecipes, Layout) {
  std::string_view bytes = bundled_recipe_bytes();
  // Together these two require exactly one newline at the end of the document.
  EXPECT_TRUE(bytes.ends_with("}\n"));
  EXPECT_FALSE(bytes.ends_with("\n\n"));
  // A loose range that leaves room for edits to the text. It lies well below the 49152 bytes that
  // the reader accepts.
  EXPECT_GT(bytes.size(), 14000u);
  EXPECT_LT(bytes.size(), 17000u);
  EXPECT_TRUE(bytes.starts_with("{\n  \"schema\": 1,\n  \"version\": \"2026-10-17.5\",\n  \"recipes\": [\n    {\n"));
  // Each detect value and each step on one line; indentation in steps of two spaces.
  std::size_t detect_lines = 0;
  std::size_t start = 0;
  // Relies on the closing newline checked above: every line then has an end to find, and `start`
  // comes to rest at the size of the document.
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    // A line that is empty or only spaces gives npos, which is odd, so it does not pass as well
    // indented.
    std::size_t indent = line.find_first_not_of(' ');
    EXPECT_EQ(indent % 2, 0u) << line;
    std::string_view body = line.substr(indent);
    if (body.starts_with("\"detect\": ")) {
      ++detect_lines;
      // 10 is the length of the key with its quotes, colon and space. The comma after the value
      // belongs to the enclosing object and is cut off too. What is left parses only if the whole
      // value is on this line.
      EXPECT_TRUE(json::parse_strict(body.substr(10, body.size() - 10 - (body.ends_with(',') ? 1 : 0))));
    }
    if (body.starts_with("{\"text\": ")) {
      // The same test for a step, which starts at the brace, so only a trailing comma has to go.
      EXPECT_TRUE(json::parse_strict(body.substr(0, body.size() - (body.ends_with(',') ? 1 : 0)))) << line;
    }
  }
  // One for each recipe. A `detect` key written in another form would not be counted and would
  // show up here.
  EXPECT_EQ(detect_lines, 20u);

  // All eight keys but `native` in every recipe, in order; `native` only where present;
  // absent hint records left out; `other` with an empty detect object.
  auto v = json::parse_strict(bytes);
  ASSERT_TRUE(v);
  const json::Value* recipes = v->find("recipes");
  ASSERT_TRUE(recipes);
  // The keys are compared as a list, so their order counts as well as their presence.
  const L eight = {"id", "name", "tier", "detect", "steps", "watch_folder", "project_folders", "docs_url"};
  for (const auto& r : recipes->items) {
    L keys;
    for (const auto& [k, _] : r.members) keys.push_back(k);
    std::string id = r.find("id")->string;
    L expected = eight;
    // Ardour and Reaper are the two recipes with native steps in the table of `MatchTheTables`;
    // there the key must come last.
    if (id == "ardour" || id == "reaper") expected.push_back("native");
    EXPECT_EQ(keys, expected) << id;
    // The reader would refuse a null record as well; here the plain JSON is checked, with the
    // recipe and key named on failure.
    for (const auto& [k, d] : r.find("detect")->members) EXPECT_FALSE(d.is_null()) << id << " " << k;
  }
  // The last recipe is "other". Its `detect` key must still be written, as an object with nothing
  // in it.
  EXPECT_TRUE(recipes->items.back().find("detect")->members.empty());
  EXPECT_EQ(recipes->items.back().find("detect")->kind, json::Value::Kind::Object);
  // Index 13 is "logic", counting from 0 in document order, so moving recipes changes it. It has
  // macOS hints alone, which makes it the example of records being left out and not written as
  // null or empty.
  const json::Value* logic_detect = recipes->items.at(13).find("detect");
  ASSERT_EQ(logic_detect->members.size(), 1u);
  EXPECT_EQ(logic_detect->members[0].first, "macos");
}

}  // namespace
}  // namespace lk::setup
