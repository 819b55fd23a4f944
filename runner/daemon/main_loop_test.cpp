/*
 * Checks small helpers without starting a run: which folders are watched with their sub-folders,
 * which server address wins, and how the outcomes of the Ardour folder set-up print.
 */
#include "runner/daemon/main_loop.hpp"

#include <gtest/gtest.h>

#include "runner/daemon/ardour_folder.hpp"
#include "testing/hermetic.hpp"

namespace lk::daemon {
namespace {

namespace fs = std::filesystem;

// The second folder has a doubled and a trailing slash and still matches, since only the path
// components are compared.
TEST(WatchRecursively, OnlyStemsEntriesByPathComponentsWithHomeExpanded) {
  state::RunnerConfig config;
  config.watch = {{"~/Stems", "dawproject", true}, {"/srv/exports/", "dawproject", false}};
  const fs::path home = lk::testing::sandbox().home;
  EXPECT_TRUE(watch_recursively(config, home / "Stems"));
  EXPECT_TRUE(watch_recursively(config, fs::path(home.string() + "//Stems/")));
  EXPECT_FALSE(watch_recursively(config, "/srv/exports"));  // watched, but not a stems folder
  EXPECT_FALSE(watch_recursively(config, home / "stems"));  // names match case and all
}

// A missing server key falls through to the device, while a present but empty one stops there: ""
// in the settings beats an address on the device.
TEST(ConfiguredServer, SettingsFirstEvenWhenEmptyThenTheDevice) {
  state::RunnerConfig config;
  state::DeviceState device;
  device.server = "https://device.example";
  EXPECT_EQ(configured_server(config, device), "https://device.example");
  EXPECT_EQ(configured_server(config, std::nullopt), "");
  device.server.clear();
  EXPECT_EQ(configured_server(config, device), "");
  config.server = "";
  device.server = "https://device.example";
  EXPECT_EQ(configured_server(config, device), "");
  config.server = "https://settings.example";
  EXPECT_EQ(configured_server(config, device), "https://settings.example");
}

// Quotes and backslashes inside a folder come out with a backslash before them; outcomes without a
// folder print the bare name.
TEST(ArdourFolderOutcome, DebugTextNamesTheVariantAndQuotesItsFolder) {
  EXPECT_EQ(debug_text(ArdourChanged{"/home/a/Practice"}), "Changed(\"/home/a/Practice\")");
  EXPECT_EQ(debug_text(ArdourUserFolder{"D:\\Sessions \"x\""}), "UserFolder(\"D:\\\\Sessions \\\"x\\\"\")");
  EXPECT_EQ(debug_text(ArdourAlreadySet{}), "AlreadySet");
  EXPECT_EQ(debug_text(ArdourNoConfig{}), "NoConfig");
}

}  // namespace
}  // namespace lk::daemon
