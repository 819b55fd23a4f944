#include "common/platform/folders.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/hermetic.hpp"

namespace lk::platform {
namespace {

namespace fs = std::filesystem;
using lk::testing::sandbox;
using lk::testing::write_file;

TEST(Folders, XdgVariablesCountOnlyWhenAbsolute) {
  EXPECT_EQ(*config_home(), sandbox().config_home);
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(*config_home(), sandbox().home / ".config");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(*state_home(), sandbox().home / ".local/state");
}

TEST(Folders, DocumentsRules) {
  const fs::path home = sandbox().home;
  // No user-dirs entry and no ~/Documents: none.
  EXPECT_FALSE(documents_dir().has_value());
  // ~/Documents exists: that.
  fs::create_directories(home / "Documents");
  EXPECT_EQ(*documents_dir(), home / "Documents");
  // user-dirs.dirs names another folder (it need not exist yet).
  write_file(sandbox().config_home / "user-dirs.dirs",
             "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(*documents_dir(), home / "Dokumente");
  // user-dirs.dirs naming home itself means "no Documents folder": fall back to ~/Documents.
  write_file(sandbox().config_home / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
  EXPECT_EQ(*documents_dir(), home / "Documents");
  write_file(sandbox().config_home / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  EXPECT_EQ(*documents_dir(), fs::path("/srv/docs"));
}

}  // namespace
}  // namespace lk::platform
