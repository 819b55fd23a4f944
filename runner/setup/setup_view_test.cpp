/*
 * Checks the setup report from both ends: the fields that `build_setup_info` and
 * `build_recipe_view` fill, and the exact text printed from them. Most tests start from the
 * bundled recipes and the sandbox home, so a change of wording, order or ids in the bundled set
 * can fail them without any change to the view code. The label test builds its records by hand
 * instead, which lets it reach combinations without depending on a real recipe.
 */
#include "runner/setup/setup_view.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/hermetic.hpp"

namespace lk::setup {
namespace {

namespace fs = std::filesystem;
using lk::testing::sandbox;

const std::vector<std::string> kChecked = {"programs on PATH", "app menu entries", "Flatpak apps", "nothing else"};

const Recipe& bundled(std::string_view id) {
  // An unknown id throws, so a recipe renamed or dropped from the bundled set ends the test with
  // that id in the message.
  for (const auto& r : bundled_recipe_set().recipes)
    if (r.id == id) return r;
  throw std::runtime_error("no recipe " + std::string(id));
}

TEST(SetupView, OpeningTextWithNothingDetected) {
  // Without detected programs the text must stop after the checked lines: the recipes are all in
  // the record, yet no card is printed.
  status::Setup s = build_setup_info(bundled_recipe_set(), RecipesOrigin::Bundled, DetectionResult{{}, kChecked}, {},
                             sandbox().home);
  EXPECT_EQ(print_found_programs(s, sandbox().home),
            "We didn't find a recording program we know. Choose \"another\" below or upload in the browser.\n"
            "This list stays on this computer.\n\n"
            "What we checked:\n"
            "  - programs on PATH\n  - app menu entries\n  - Flatpak apps\n  - nothing else\n\n");
}

TEST(SetupView, BitwigCardGolden) {
  const fs::path home = sandbox().home;
  // Made before the view is built, since project folders are collected at that moment; the
  // "Practice" folder is left out on purpose to get "(will be created)".
  fs::create_directories(home / "Documents" / "Bitwig Studio");
  SetupRecipe v = build_recipe_view(bundled("bitwig"), home, true);
  EXPECT_FALSE(v.watch_folder_exists);
  EXPECT_EQ(print_recipe_card(v, home),
            "Bitwig Studio  [Tested]\n"
            "  1. In Bitwig Studio 5.0.9 or newer, choose File > Export DAWproject\u2026\n"
            "  2. Save the file into the folder below. Larkspire sends it by itself.\n"
            "  Folder to watch: ~/Practice (will be created)\n"
            "  Found its project folder: ~/Documents/Bitwig Studio (only a suggestion)\n"
            "  More: https://www.bitwig.com/userguide/latest/\n");
  fs::create_directories(home / "Practice");
  // The old view still says the folder is missing, so it is built again. The expected piece ends
  // in a line feed right after "Practice", which fails if "(will be created)" is still there.
  v = build_recipe_view(bundled("bitwig"), home, true);
  EXPECT_NE(print_recipe_card(v, home).find("  Folder to watch: ~/Practice\n"), std::string::npos);
}

// The record offers its watch folder to the window, which creates it: a folder that would not
// lie inside home never reaches it, even from a set that skipped validation.
TEST(SetupView, AWatchFolderOutsideHomeIsNotOffered) {
  const fs::path home = sandbox().home;
  // Three ways out of home: a second slash that makes the rest absolute, a step to the parent, and
  // a plain absolute path.
  for (const char* folder : {"~//etc", "~/../etc", "/etc"}) {
    // A copy, so the bundled recipe itself keeps its own watch folder for the other tests.
    Recipe r = bundled("bitwig");
    r.watch_folder = folder;
    SetupRecipe v = build_recipe_view(r, home, true);
    EXPECT_EQ(v.watch_folder, std::nullopt) << folder;
    EXPECT_FALSE(v.watch_folder_exists) << folder;
  }
}

TEST(SetupView, DetectedProgramsGetTheirCardsInOrder) {
  DetectionResult d{{{.id = "studio_one", .name = "Studio One / Fender Studio"}, {.id = "bitwig", .name = "Bitwig Studio"}},
                    kChecked};
  status::Setup s = build_setup_info(bundled_recipe_set(), RecipesOrigin::Cache, d, std::string("bitwig"), sandbox().home);
  const std::string text = print_found_programs(s, sandbox().home);
  EXPECT_TRUE(text.starts_with("We found: Studio One / Fender Studio, Bitwig Studio.\n"));
  // The detection lists Studio One first although Bitwig comes first in the bundled set, so this
  // order can only come from the detection.
  EXPECT_LT(text.find("Studio One / Fender Studio  [Should work]"), text.find("Bitwig Studio  [Tested]"));
  EXPECT_EQ(s.chosen, "bitwig");
  // Adds up the flags over all views: 2 means that the two detected ids were marked and no other
  // recipe was.
  int detected = 0;
  for (const auto& r : s.recipes) detected += r.detected;
  EXPECT_EQ(detected, 2);
}

TEST(SetupView, CardLabels) {
  struct Case {
    RecipeTier tier;
    bool native;
    bool native_tested;
    bool watch;
    const char* label;
  };
  // The native rows use the Stems tier with a watch folder, which alone would read "Track folders
  // upload by themselves"; they show that native steps win. The two plain Stems rows differ only
  // in the watch folder.
  const Case cases[] = {
      {RecipeTier::Stems, true, true, true, "Sent by itself (tried with real sessions)"},
      {RecipeTier::Stems, true, false, true, "Sent by itself (not tried with this program yet)"},
      {RecipeTier::Tested, false, false, true, "Tested"},
      {RecipeTier::ExportsDawprojectUntested, false, false, true, "Should work"},
      {RecipeTier::Stems, false, false, true, "Track folders upload by themselves"},
      {RecipeTier::Stems, false, false, false, "Upload stems in the browser"},
      {RecipeTier::Mixer, false, false, false, "Recorder folders (coming soon)"},
  };
  for (const auto& c : cases) {
    SetupRecipe r{.id = "x", .name = "X", .tier = c.tier, .steps = {{.text = "plain"}}};
    if (c.native) r.native_steps = {{.text = "native"}};
    r.native_tested = c.native_tested;
    if (c.watch) r.watch_folder = "/elsewhere/Practice";
    // The folder lies outside "/home/ann", so it is printed whole. `watch_folder_exists` is not
    // set by the test, hence "(will be created)".
    const std::string card = print_recipe_card(r, "/home/ann");
    EXPECT_TRUE(card.starts_with("X  [" + std::string(c.label) + "]\n")) << card;
    EXPECT_NE(card.find(c.native ? "  1. native\n" : "  1. plain\n"), std::string::npos) << card;
    EXPECT_NE(card.find(c.watch ? "  Folder to watch: /elsewhere/Practice (will be created)\n"
                                : "  No folder to watch: this one goes through the browser.\n"),
              std::string::npos)
        << card;
  }
}

TEST(SetupView, RealRecipesGetTheirLabels) {
  const fs::path home = sandbox().home;
  // `detected` is false here, and the card is the same either way: printing does not read that
  // flag.
  EXPECT_TRUE(print_recipe_card(build_recipe_view(bundled("ardour"), home, false), home)
                  .starts_with("Ardour  [Sent by itself (tried with real sessions)]\n"));
  const std::string reaper = print_recipe_card(build_recipe_view(bundled("reaper"), home, false), home);
  EXPECT_NE(reaper.find("[Sent by itself (not tried with this program yet)]\n"), std::string::npos) << reaper;
}

TEST(SetupView, HomeRelativeTextComparesComponents) {
  struct Case {
    const char* home;
    const char* path;
    const char* shown;
  };
  // The "ann2" row would be shortened wrongly by a plain text prefix test. The row with doubled
  // and trailing slashes shows that separators do not count, and an empty home shortens nothing.
  const Case cases[] = {
      {"/home/ann", "/home/ann/Practice", "~/Practice"},
      {"/home/ann", "/home/ann/Documents/Bitwig Studio", "~/Documents/Bitwig Studio"},
      {"/home/ann", "/home/ann", "~/"},
      {"/home/ann/", "/home/ann//Practice/", "~/Practice"},
      {"/home/ann", "/home/ann2/Practice", "/home/ann2/Practice"},
      {"/home/ann", "/srv/Practice", "/srv/Practice"},
      {"", "/home/ann/Practice", "/home/ann/Practice"},
  };
  for (const auto& c : cases) EXPECT_EQ(home_relative_text(c.home, c.path), c.shown) << c.home << " " << c.path;
}

TEST(SetupView, RecordFields) {
  const fs::path home = sandbox().home;
  status::Setup s = build_setup_info(bundled_recipe_set(), RecipesOrigin::Server, {}, std::string("Bitwig"), home);
  EXPECT_EQ(s.chosen, std::nullopt);  // ids are case-sensitive
  EXPECT_EQ(s.recipes_version, bundled_recipe_set().version);
  ASSERT_EQ(s.recipes.size(), bundled_recipe_set().recipes.size());
  // Positions are fixed by the bundled set: "bitwig" first, "ardour" third, "other" last. Moving a
  // recipe there means changing these indexes.
  const SetupRecipe& bitwig = s.recipes[0];
  EXPECT_EQ(bitwig.platforms, (std::vector<std::string>{"linux", "windows"}));
  // The record holds the full path; "~/Practice" appears only in printed text.
  EXPECT_EQ(bitwig.watch_folder, (home / "Practice").string());
  const SetupRecipe& other = s.recipes.back();
  EXPECT_EQ(other.id, "other");
  EXPECT_TRUE(other.platforms.empty());
  EXPECT_FALSE(other.docs_url);
  const SetupRecipe& ardour = s.recipes[2];
  EXPECT_FALSE(ardour.native_steps.empty());
  EXPECT_TRUE(ardour.native_tested);
}

}  // namespace
}  // namespace lk::setup
