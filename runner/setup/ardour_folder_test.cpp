/*
 * Runs set_ardour_session_folder and its helpers on real files under temporary home folders, then
 * compares the returned outcome, the exact bytes of the config and the presence of the backup.
 * Most tests build a Home, whose constructor lays out the version folder and the starting config,
 * and then call its set, which passes no installed versions. Expected files are put together from
 * literal text and the option helper, so a change in the spacing or quoting that the edit writes
 * shows up as a failure. The last tests call the name, sort key, path and escaping helpers
 * directly.
 */
#include "runner/setup/ardour_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "runner/setup/xml_attr.hpp"
#include "testing/hermetic.hpp"

namespace lk::setup {
namespace {
namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::read_file;
using lk::testing::write_file;

// Repeats the name held in an unnamed namespace of ardour_folder.cpp, so the two must change
// together.
constexpr std::string_view kBackup = "config.before-larkspire";

// Puts the value in as it stands, without escaping, so a caller must pass text already fit for a
// double-quoted attribute. The layout has to match what option_element writes, byte for byte.
std::string option(const std::string& value) {
  return "<Option name=\"default-session-parent-dir\" value=\"" + value + "\"/>";
}

// A home with one version folder ".config/ardour8" holding `config` (when given).
struct Home {
  // The order of these members matters: each is initialised from one above it, so home must stay
  // first and dir before config.
  fs::path home = make_temp_dir("home");
  fs::path dir = home / ".config/ardour8";
  fs::path config = dir / "config";
  // Only a path: the constructor does not create this folder, and the setter does not need it to
  // exist.
  fs::path practice = home / "Practice";
  explicit Home(std::optional<std::string> text) {
    fs::create_directories(dir);
    // Without text the version folder stays empty, which is the case where a new config is
    // written; an empty string would make an empty file instead.
    if (text) write_file(config, *text);
  }
  // An empty version list turns off the comparison with installed versions, so ardour8 is chosen
  // although nothing says it is installed.
  Result<ArdourFolderOutcome> set(const fs::path& folder) const { return set_ardour_session_folder(home, folder, {}); }
  bool has_backup() const { return fs::exists(dir / kBackup); }
};

TEST(ArdourFolder, OnlyAnOlderConfigThanTheNewestInstalledTouchesNothing) {
  const fs::path home = make_temp_dir("home");
  fs::create_directories(home / "AppData/Local/ardour8");
  // The highest installed version counts: 9 is above the newest folder's 8, so the result is
  // NoConfig. With {7, 8} a config would have been written into ardour8.
  auto r = set_ardour_session_folder(home, home / "Practice", {7, 9});
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<ArdourNoConfig>(*r));
  // Proves that neither a config nor a backup was made, since both would land in this folder.
  EXPECT_TRUE(fs::is_empty(home / "AppData/Local/ardour8"));
  // No version folder at all, or only a file named like one.
  const fs::path empty = make_temp_dir("home");
  // The name reads as version 9, but only directories become candidates.
  write_file(empty / ".config/ardour9", "not a folder");
  EXPECT_TRUE(std::holds_alternative<ArdourNoConfig>(set_ardour_session_folder(empty, empty / "P", {}).value()));
}

TEST(ArdourFolder, TheNewestVersionFolderIsChosenWhateverItsCase) {
  const fs::path home = make_temp_dir("home");
  fs::create_directories(home / "AppData/Local/Ardour8");
  fs::create_directories(home / "AppData/Local/ardour7");
  // Candidates sort by number before path, so 8 beats 7. By path alone, in byte order, "Ardour8"
  // would come before "ardour7" and the older folder would win.
  ASSERT_TRUE(set_ardour_session_folder(home, home / "Practice", {}));
  EXPECT_TRUE(fs::exists(home / "AppData/Local/Ardour8/config"));
  EXPECT_FALSE(fs::exists(home / "AppData/Local/ardour7/config"));
}

TEST(ArdourFolder, AVersionFolderWithoutConfigGetsTheSixLineFile) {
  Home h(std::nullopt);
  auto r = h.set(h.practice);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<ArdourChanged>(*r));
  EXPECT_EQ(std::get<ArdourChanged>(*r).folder, h.practice);
  EXPECT_EQ(read_file(h.config), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ardour>\n  <Config>\n    " +
                                     option(h.practice.string()) + "\n  </Config>\n</Ardour>\n");
  // There was no earlier file to keep, and this branch returns before the backup step.
  EXPECT_FALSE(h.has_backup());
}

TEST(ArdourFolder, AFolderAlreadySetOrChosenByTheUserIsLeftAlone) {
  {
    // Both forms resolve to the Practice folder under home; the second leaves an empty last
    // element, which the comparison drops.
    for (const std::string value : {"~/Practice", "~/Practice/"}) {
      Home h("<Ardour><Config>\n  " + option(value) + "\n</Config></Ardour>\n");
      const auto before = read_file(h.config);
      EXPECT_TRUE(std::holds_alternative<ArdourAlreadySet>(h.set(h.practice).value())) << value;
      EXPECT_EQ(read_file(h.config), before);
      EXPECT_FALSE(h.has_backup());
    }
  }
  {
    // Neither empty nor the home folder nor Practice, so it counts as the user's choice. The text
    // comes back as the file has it, even though it is no absolute path on this kind of home.
    Home h("<Ardour><Config>\n  " + option("D:\\Sessions") + "\n</Config></Ardour>\n");
    const auto before = read_file(h.config);
    // The time of the last write catches a rewrite with identical bytes, which comparing the
    // contents would miss.
    const auto mtime = fs::last_write_time(h.config);
    auto r = h.set(h.practice);
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<ArdourUserFolder>(*r));
    EXPECT_EQ(std::get<ArdourUserFolder>(*r).folder, "D:\\Sessions");
    EXPECT_EQ(read_file(h.config), before);
    EXPECT_EQ(fs::last_write_time(h.config), mtime);
    EXPECT_FALSE(h.has_backup());
  }
}

// An empty value or the bare home folder is Ardour's default, not a choice: replaced. Bytes
// outside the element (CRLF ends, a comment) stay, and the first backup survives later edits.
TEST(ArdourFolder, AnEmptyOrHomeValueIsReplacedAndTheFirstBackupKept) {
  // The empty string needs its own check in the setter, because it does not compare equal to the
  // home folder; the other three do, after trimming and expanding.
  for (const std::string value : {"", "~", " ~ ", "~/"}) {
    const std::string head = "<?xml version=\"1.0\"?>\r\n<Ardour>\r\n  <!-- kept -->\r\n  <Config>\r\n    ";
    const std::string tail = "\r\n  </Config>\r\n</Ardour>\r\n";
    const std::string original = head + option(value) + tail;
    Home h(original);
    auto r = h.set(h.practice);
    ASSERT_TRUE(r) << value;
    EXPECT_TRUE(std::holds_alternative<ArdourChanged>(*r)) << value;
    EXPECT_EQ(read_file(h.config), head + option(h.practice.string()) + tail);
    EXPECT_EQ(read_file(h.dir / kBackup), original);
    // A later change (the band moved its folder) keeps the backup as the file first was.
    ASSERT_TRUE(h.set(h.home / "Elsewhere"));
    // Index 2 is ArdourUserFolder, the third alternative of ArdourFolderOutcome, so reordering
    // that variant breaks this check.
    ASSERT_TRUE(h.set(h.home / "Again").value().index() == 2);  // the user's folder now
    EXPECT_EQ(read_file(h.dir / kBackup), original);
  }
}

TEST(ArdourFolder, AMissingOptionIsInsertedBeforeTheLastConfigClose) {
  Home h("<Ardour>\n  <Config>\n    <Option name=\"x\" value=\"1\"/>\n  </Config>\n  <Extra/>\n</Ardour>\n");
  ASSERT_TRUE(std::holds_alternative<ArdourChanged>(h.set(fs::path("/srv/P")).value()));
  // The new option is indented by four spaces: two that already stood before "</Config>" and two
  // added by the edit, which then writes a line end and two spaces for the closing tag.
  EXPECT_EQ(read_file(h.config),
            "<Ardour>\n  <Config>\n    <Option name=\"x\" value=\"1\"/>\n    "
            "<Option name=\"default-session-parent-dir\" value=\"/srv/P\"/>\n  </Config>\n  <Extra/>\n</Ardour>\n");
}

// The option is an element of Ardour's <Config>: the same markup in a comment, a CDATA
// section, an instruction, the document type's subset or another section is not it, and its
// attributes may come in any order and quoting. Only the real element's value changes ("@"
// marks it below: "~" before the edit, the Practice folder after); every other byte stays.
TEST(ArdourFolder, OnlyTheRealOptionElementIsReadAndEdited) {
  // Its folder differs from "~" on purpose: if the setter took this markup for the option, it
  // would report a user folder instead of a change.
  const std::string decoy = "<Option name=\"default-session-parent-dir\" value=\"/srv/Decoy\"/>";
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The cases with "<Extra>" and with single quotes test different rules: the first has a real
  // element under the wrong parent, the second has value before name, with white space around the
  // equals sign.
  const std::string cases[] = {
      head + "<Ardour>\n  <!-- " + decoy + " -->\n  <Config>\n    " + option("@") + "\n  </Config>\n</Ardour>\n",
      head + "<Ardour>\n  <Config>\n    <![CDATA[" + decoy + "]]>\n    " + option("@") + "\n  </Config>\n</Ardour>\n",
      head + "<?note " + decoy + " ?>\n<Ardour><Config>" + option("@") + "</Config></Ardour>\n",
      head + "<!DOCTYPE Ardour [\n  <!-- " + decoy + " -->\n  <!ENTITY e '" + decoy + "'>\n]>\n<Ardour><Config>" +
          option("@") + "</Config></Ardour>\n",
      head + "<Ardour>\n  <Extra>" + decoy + "</Extra>\n  <Config>" + option("@") + "</Config>\n</Ardour>\n",
      "<Ardour><Config><Option\n value = '@'\tname='default-session-parent-dir' /></Config></Ardour>",
      "<Ardour><Config><Option name=\"default-session-parent-dir\" value=\"@\"></Option></Config></Ardour>",
  };
  for (const auto& c : cases) {
    // Works on a fresh copy each time and replaces the first "@" only, so a case must hold exactly
    // one.
    const auto with = [&](const std::string& value) { return std::string(c).replace(c.find('@'), 1, value); };
    Home h(with("~"));
    EXPECT_EQ(session_parent_option(with("~")), "~") << c;
    auto r = h.set(h.practice);
    ASSERT_TRUE(r) << c << r.error().to_string();
    EXPECT_TRUE(std::holds_alternative<ArdourChanged>(*r)) << c;
    // The path goes in unescaped here, which holds as long as the temporary folder's name has no
    // character that needs escaping.
    EXPECT_EQ(read_file(h.config), with(h.practice.string())) << c;
    EXPECT_EQ(read_file(h.dir / kBackup), with("~")) << c;
  }
}

// A comment that holds a whole option before Ardour's own, which names the user's folder: the
// user's folder stands, and nothing is written.
TEST(ArdourFolder, ACommentedOptionDoesNotHideTheUsersFolder) {
  // The commented value is "~", which would count as the default and be overwritten if the comment
  // were read as markup.
  const std::string text = "<Ardour>\n  <Config>\n    <!-- " + option("~") + " -->\n    " + option("~/Music") +
                           "\n  </Config>\n</Ardour>\n";
  Home h(text);
  EXPECT_EQ(session_parent_option(text), "~/Music");
  auto r = h.set(h.practice);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<ArdourUserFolder>(*r));
  EXPECT_EQ(std::get<ArdourUserFolder>(*r).folder, "~/Music");
  EXPECT_EQ(read_file(h.config), text);
  EXPECT_FALSE(h.has_backup());
}

// An option element without a value gets one after its name; an option missing from <Config>
// goes before the last real "</Config>", not one in a comment after it.
TEST(ArdourFolder, AValueIsAddedToAnOptionWithoutOneAndAMissingOptionGoesIntoTheRealSection) {
  {
    // The new attribute goes right after the name's closing quote, so the space before "/>" stays
    // behind it. It gets double quotes although the name has single ones.
    Home h("<Ardour><Config><Option name='default-session-parent-dir' /></Config></Ardour>");
    ASSERT_TRUE(std::holds_alternative<ArdourChanged>(h.set(fs::path("/srv/P")).value()));
    EXPECT_EQ(read_file(h.config),
              "<Ardour><Config><Option name='default-session-parent-dir' value=\"/srv/P\" /></Config></Ardour>");
  }
  {
    // A plain search for the last "</Config>" would find the one in the comment and put the option
    // where it has no effect.
    Home h("<Ardour>\n  <Config>\n  </Config>\n  <!-- </Config> -->\n</Ardour>\n");
    ASSERT_TRUE(std::holds_alternative<ArdourChanged>(h.set(fs::path("/srv/P")).value()));
    EXPECT_EQ(read_file(h.config), "<Ardour>\n  <Config>\n    " + option("/srv/P") +
                                       "\n  </Config>\n  <!-- </Config> -->\n</Ardour>\n");
  }
}

TEST(ArdourFolder, TheFolderTextIsEscapedButApostrophesStay) {
  Home h("<Ardour><Config></Config></Ardour>");
  // Holds all four characters that xml_escape_attr replaces, and an apostrophe, which it leaves
  // alone.
  const fs::path odd = "/srv/Tom & \"Jo's\" <band>";
  ASSERT_TRUE(h.set(odd));
  // Searches for the attribute alone, since the spacing around an inserted option is checked
  // elsewhere.
  EXPECT_NE(read_file(h.config).find("value=\"/srv/Tom &amp; &quot;Jo's&quot; &lt;band&gt;\""), std::string::npos);
  // Read back through the decoding, the same folder counts as already set.
  EXPECT_TRUE(std::holds_alternative<ArdourAlreadySet>(h.set(odd).value()));
  // Between single quotes an apostrophe is escaped too.
  Home single("<Ardour><Config><Option name='default-session-parent-dir' value=''/></Config></Ardour>");
  // The value is empty, so it may be replaced, and the quotes around it stay single. Double quotes
  // in the path are still escaped, because the apostrophe step runs on text that is already
  // escaped.
  ASSERT_TRUE(single.set(odd));
  EXPECT_EQ(read_file(single.config), "<Ardour><Config><Option name='default-session-parent-dir' "
                                      "value='/srv/Tom &amp; &quot;Jo&apos;s&quot; &lt;band&gt;'/></Config></Ardour>");
  EXPECT_TRUE(std::holds_alternative<ArdourAlreadySet>(single.set(odd).value()));
}

// The backup is saved before the markup is checked for editing, so a config that cannot be parsed
// still leaves a copy. A file that cannot be read fails earlier and leaves none.
TEST(ArdourFolder, BrokenFilesAreErrorsThatLeaveTheConfigAsItWas) {
  struct Case {
    std::string text;
    std::string error;
    bool backup;
  };
  // The error depends on where reading stopped: at a tag starting with "<Option" it is a broken
  // option, as with a cut-off tag or a repeated attribute; elsewhere it is malformed XML. The
  // first case parses well and fails only for want of a section.
  const Case cases[] = {
      {"<Ardour><Options></Options></Ardour>", "config has no <Config> section", true},
      {"<Ardour><Config><Option name=\"default-session-parent-dir\" value=\"\"", "config has a broken option", true},
      {"<Ardour><Config><Option name=\"default-session-parent-dir\" value=\"\" value=\"\"/></Config></Ardour>",
       "config has a broken option", true},
      {"name=\"default-session-parent-dir\" value=\"\"/></Config>", "config is not well-formed XML", true},
      {"<Ardour><Config><!-- " + option("") + "</Config></Ardour>", "config is not well-formed XML", true},
      {"<Ardour><Config>" + option("") + "</Ardour>", "config is not well-formed XML", true},
      {"<Ardour><Config>a < b</Config></Ardour>", "config is not well-formed XML", true},
      {std::string("<Ardour>\xff</Ardour>"), "could not read ", false},
  };
  for (const auto& c : cases) {
    Home h(c.text);
    auto r = h.set(h.practice);
    ASSERT_FALSE(r) << c.text;
    // Compares the start only, because the read error goes on with the config's path.
    EXPECT_TRUE(r.error().outermost().starts_with(c.error)) << r.error().to_string();
    EXPECT_EQ(read_file(h.config), c.text);
    EXPECT_EQ(h.has_backup(), c.backup) << c.text;
    if (c.backup) {
      EXPECT_EQ(read_file(h.dir / kBackup), c.text);
    }
  }
  // Here config is a directory. Reading fails but the path exists, so it must be reported as an
  // error and not be taken for a missing file that can be created.
  Home folder(std::nullopt);
  fs::create_directories(folder.config);
  auto r = folder.set(folder.practice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "could not read " + folder.config.string());
  EXPECT_FALSE(folder.has_backup());
}

// A config kept elsewhere and linked in: the file the link leads to gets the folder, with its
// own mode, and so does the backup; the link stays.
TEST(ArdourFolder, ALinkedConfigIsEditedThroughTheLinkWithItsMode) {
  Home h(std::nullopt);
  const fs::path dotfiles = h.home / "dotfiles";
  const fs::path real = dotfiles / "ardour-config";
  const std::string original = "<Ardour>\n  <Config>\n    " + option("~") + "\n  </Config>\n</Ardour>\n";
  write_file(real, original);
  const auto private_mode = fs::perms::owner_read | fs::perms::owner_write;
  // Readable and writable by the owner alone, so a replacement written with broader default
  // permissions would be noticed.
  fs::permissions(real, private_mode, fs::perm_options::replace);
  // A relative target is resolved from the link's own folder, .config/ardour8, so two steps up
  // lead to the home folder.
  fs::create_symlink("../../dotfiles/ardour-config", h.config);
  auto r = h.set(h.practice);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(std::holds_alternative<ArdourChanged>(*r));
  EXPECT_TRUE(fs::is_symlink(h.config));
  EXPECT_EQ(read_file(real), "<Ardour>\n  <Config>\n    " + option(h.practice.string()) + "\n  </Config>\n</Ardour>\n");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, private_mode);
  EXPECT_EQ(read_file(h.dir / kBackup), original);
  // Looks at the backup itself without following links, so this also fails if the backup were made
  // as a link.
  EXPECT_EQ(fs::symlink_status(h.dir / kBackup).permissions() & fs::perms::all, private_mode);
  EXPECT_TRUE(std::holds_alternative<ArdourAlreadySet>(h.set(h.practice).value()));
}

// Ardour's config is UTF-8: a folder whose path is not text is not written into it, neither
// into a new file nor into an existing one.
TEST(ArdourFolder, AFolderWhosePathIsNotTextIsRefused) {
  // The two entries reach two separate checks: one before a new file is written, the other before
  // the backup and the edit.
  const std::optional<std::string> texts[] = {std::nullopt, "<Ardour><Config></Config></Ardour>"};
  for (const auto& text : texts) {
    Home h(text);
    // The byte 0xff never occurs in UTF-8, so the path cannot be valid text.
    const fs::path odd = h.home / "Practice\xff";
    auto r = h.set(odd);
    ASSERT_FALSE(r);
    // The message shows the bad byte as U+FFFD, the three bytes EF BF BD, so the error itself
    // stays valid text.
    EXPECT_EQ(r.error().to_string(),
              "the name of " + (h.home / "Practice\xEF\xBF\xBD").string() +
                  " is not valid text, so Ardour's settings cannot hold it");
    EXPECT_EQ(fs::exists(h.config), text.has_value());
    if (text) {
      EXPECT_EQ(read_file(h.config), *text);
    }
    // The refusal comes before the backup step, so not even a copy is left.
    EXPECT_FALSE(h.has_backup());
  }
}

TEST(ArdourFolder, InstalledVersionsComeFromEveryListableFolder) {
  const fs::path a = make_temp_dir("bin");
  const fs::path b = make_temp_dir("bin");
  // Only the first two count: "Ardour10.EXE" loses its ending and gives 10, while the others have
  // a non-digit after the prefix or no digits at all.
  for (const auto* name : {"ardour8", "Ardour10.EXE", "ardour7-lua", "ardourx", "ardour"}) write_file(a / name, "");
  fs::create_directories(b / "ardour8");  // no kind check: a folder counts too
  // The missing folder and the plain file cannot be listed and are skipped. The two 8s merge, and
  // the order is numeric, so 8 stands before 10 whatever order the folders are read in.
  EXPECT_EQ(list_installed_ardour_versions({a, b, a / "missing", a / "ardour8"}), (std::vector<std::uint32_t>{8, 10}));
}

TEST(ArdourFolder, VersionNamesAndSortKeys) {
  EXPECT_EQ(ardour_version_of("ardour8"), 8u);
  EXPECT_EQ(ardour_version_of("ARDOUR12"), 12u);
  // The largest value that fits 32 bits; one more, in the list below, overflows and gives none.
  EXPECT_EQ(ardour_version_of("ardour4294967295"), 4294967295u);
  // The last name ends in a full-width 8, whose bytes lie outside '0' to '9'.
  for (const auto* none : {"ardour", "ardour4294967296", "ardour8.1", "xardour8", "ardour-8", "ardour８"}) {
    EXPECT_EQ(ardour_version_of(none), std::nullopt) << none;
  }
  // Digits are joined across the whole name, so 8 and 2 become 82. ardour_version_of would refuse
  // this name.
  EXPECT_EQ(ardour_folder_sort_key("/h/.config/Ardour8-beta2"), std::make_pair(82u, fs::path("/h/.config/Ardour8-beta2")));
  EXPECT_EQ(ardour_folder_sort_key("/h/ardour").first, 0u);
  // Too many digits for 32 bits fall back to 0, the same key number as a name without digits.
  EXPECT_EQ(ardour_folder_sort_key("/h/ardour99999999999").first, 0u);
}

TEST(ArdourFolder, ConfigPathsCompareByComponentWithTheHomeShortcut) {
  // Paths are compared as text only, so this folder need not exist.
  const fs::path home = "/home/band";
  struct Case {
    const char* value;
    fs::path path;
    bool same;
  };
  // "~band/Practice" is not expanded, since only "~" and "~/" stand for the home folder; it stays
  // a relative path. The empty value has no components and so matches no real folder.
  const Case cases[] = {
      {" ~/Practice\n", "/home/band/Practice", true},
      {"~", home, true},
      {"/home/band/Practice", "/home/band/Practice", true},
      {"~band/Practice", "/home/band/Practice", false},
      {"/home/band/Practice2", "/home/band/Practice", false},
      // A trailing separator names the same folder.
      {"~/", home, true},
      {"~/", "/home/band/Practice", false},
      {"~/Practice/", "/home/band/Practice", true},
      {"/home/band/Practice/", "/home/band/Practice", true},
      {"/home/band/Practice", "/home/band/Practice/", true},
      {"/home/band/Practice/", "/home/band", false},
      {"", home, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_config_path(c.value, c.path, home), c.same) << '"' << c.value << "\" vs " << c.path;
  }
  EXPECT_EQ(xml_escape_attr("a&<>\"'"), "a&amp;&lt;&gt;&quot;'");
  // Decoding runs once: "&amp;lt;" becomes "&lt;" and is not decoded again to "<".
  EXPECT_EQ(xml_unescape_attr("&amp;lt;&quot;&apos;"), "&lt;\"'");
}

}  // namespace
}  // namespace lk::setup
