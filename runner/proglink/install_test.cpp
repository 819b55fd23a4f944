/*
 * Runs the extension installer against real files under HOME, with small ZIP archives crafted for
 * each case. The `Install` tests put something at the target path, call `install_link_extension`,
 * and check both the reported outcome and the bytes left on disk, since either could be wrong
 * alone. The `InstallCheck` tests cover the once-per-detection flag, the archive the runner really
 * carries, and reading versions from whole and damaged archives. Files outlive a test, so every
 * `Install` test clears the folder before it sets up its own.
 */
#include "runner/proglink/install.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "runner/pack/pack_fixtures_testing.hpp"
#include "runner/proglink/extension/link_extension_archive.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

namespace fs = std::filesystem;
using Kind = InstallOutcome::Kind;
using Bytes = std::vector<unsigned char>;

using Member = upload::test::CraftedMember;

// A ZIP archive with the given members, in order, each with its sizes and CRC-32.
Bytes zip_of(const std::vector<Member>& members) {
  const std::string bytes = upload::test::craft_zip(members);
  return Bytes(bytes.begin(), bytes.end());
}

// A stored ZIP archive with the given members.
Bytes stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<Member> all;
  for (const auto& [name, data] : members) all.push_back({name, data});
  return zip_of(all);
}

// `filler` changes the bytes but not the version, which gives two different archives of the same
// version.
Bytes with_version(const std::string& v, const std::string& filler = "x") {
  return stored_zip({{"META-INF/larkspire-link-version", v}, {"other", filler}});
}

// A missing file reads as empty rather than failing. Links are followed, so a link shows its
// target's content.
Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_all(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the installer looks at the file.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

class Install : public ::testing::Test {
 protected:
  // Below a parent of its own, so removing `Extensions-test` also removes the folder and the
  // installer has to create it.
  fs::path folder = fs::path(::getenv("HOME")) / "Extensions-test" / "Extensions";
  fs::path file = folder / "LarkspireProgramLink.bwextension";
  Bytes carried = with_version("2.5\n", "carried");
};

TEST_F(Install, OutcomesByWhatIsInstalled) {
  struct Case {
    const char* name;
    std::optional<Bytes> installed;
    InstallOutcome want;
    // False needs an `installed` value, because the check below then compares the file with it.
    bool rewritten;
  };
  const std::string newer = "a newer or equal version is installed";
  const Case cases[] = {
      {"no file", std::nullopt, {Kind::Installed, {}}, true},
      {"identical", carried, {Kind::Current, {}}, false},
      {"2.4", with_version("2.4"), {Kind::Updated, {}}, true},
      {"2.5 other bytes", with_version("2.5", "other"), {Kind::Kept, newer}, false},
      {"3.0", with_version("3.0"), {Kind::Kept, newer}, false},
      {"not a zip", Bytes{'h', 'i'}, {Kind::Updated, {}}, true},
      {"no version entry", stored_zip({{"a", "b"}}), {Kind::Updated, {}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the folder away as well, so the "no file" row starts without one.
    fs::remove_all(folder.parent_path());
    if (c.installed) write_all(file, *c.installed);
    EXPECT_EQ(install_link_extension(folder, carried), c.want);
    EXPECT_EQ(read_all(file), c.rewritten ? carried : *c.installed);
    // Checked for every row: neither a finished write nor a decision not to write may leave the
    // part file behind.
    EXPECT_FALSE(fs::exists(folder / ".LarkspireProgramLink.bwextension.part"));
  }
}

// Four things take turns at the same path: a read-only file, a link, a directory and a FIFO. The
// first two hold version 2.0, older than the carried 2.5, so only the rule under test keeps them
// from being replaced.
TEST_F(Install, FilesSomethingElseManagesAreLeftAlone) {
  fs::remove_all(folder.parent_path());
  write_all(file, with_version("2.0"));
  ::chmod(file.c_str(), 0444);
  EXPECT_EQ(install_link_extension(folder, carried), (InstallOutcome{Kind::Kept, "read-only: something else manages it"}));
  EXPECT_EQ(read_all(file), with_version("2.0"));
  // Works despite mode 0444, because removing a file depends on the folder's permissions.
  fs::remove(file);

  fs::path target = folder / "elsewhere.bwextension";
  write_all(target, with_version("2.0"));
  fs::create_symlink(target, file);
  EXPECT_EQ(install_link_extension(folder, carried),
            (InstallOutcome{Kind::Kept, "a link to a file something else manages (TessaLY)"}));
  // Reads the target itself, to show that nothing was written through the link.
  EXPECT_EQ(read_all(target), with_version("2.0"));
  fs::remove(file);

  fs::create_directory(file);
  EXPECT_EQ(install_link_extension(folder, carried), (InstallOutcome{Kind::Failed, file.string() + " is not a file"}));
  fs::remove(file);

  // Opening a FIFO for reading can block while nobody writes to it, so the installer has to refuse
  // it by type before opening it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  EXPECT_EQ(install_link_extension(folder, carried), (InstallOutcome{Kind::Failed, file.string() + " is not a file"}));
}

TEST_F(Install, AFailedWriteLeavesTheOldFileAndNoPartFile) {
  fs::remove_all(folder.parent_path());
  write_all(file, with_version("2.0"));
  // A file size limit makes the write itself fail (EFBIG), also for root.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, so the old value can be restored without privileges. The
  // archive is longer than 8 bytes, so the failure strikes the part file after a partial write.
  // The old file was written above, before the limit applied.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Checked only after the limit is back, so that the test's own output is not cut off by it.
  auto got = install_link_extension(folder, carried);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(got.kind, Kind::Failed);
  EXPECT_TRUE(got.reason.starts_with("cannot write " + file.string() + ": ")) << got.reason;
  EXPECT_EQ(read_all(file), with_version("2.0"));
  EXPECT_FALSE(fs::exists(folder / ".LarkspireProgramLink.bwextension.part"));
}

// Follows one flag through its life: detected without a home sets it although nothing was
// installed, a second call then does nothing, losing the detection clears it, and the next
// detection installs.
TEST(InstallCheck, OncePerDetection) {
  bool checked = false;
  EXPECT_EQ(ensure_link_extension(checked, true, std::nullopt), (InstallOutcome{Kind::Kept, "no home folder"}));
  EXPECT_TRUE(checked);
  EXPECT_EQ(ensure_link_extension(checked, true, std::nullopt), std::nullopt);
  EXPECT_EQ(ensure_link_extension(checked, false, std::nullopt), std::nullopt);
  EXPECT_FALSE(checked);
  fs::path home = ::getenv("HOME");
  // Expects `Installed`, so no extension may be in this home's Extensions folder beforehand.
  EXPECT_EQ(ensure_link_extension(checked, true, home), (InstallOutcome{Kind::Installed, {}}));
  auto installed = read_all(link_extensions_folder(home) / "LarkspireProgramLink.bwextension");
  auto archive = link_extension_archive();
  EXPECT_EQ(installed, Bytes(archive.begin(), archive.end()));
  // Ties the test to the version inside the carried archive: carrying a new version means changing
  // this line.
  EXPECT_EQ(read_link_extension_version(archive), (LinkVersion{2, 5}));
  EXPECT_EQ(install_outcome_text({Kind::Kept, "no home folder"}), R"(Kept("no home folder"))");
}

// The version is read only from an archive that reads back whole; every other archive gets a
// refusal that says what is wrong with it.
TEST(InstallCheck, VersionOfWholeArchivesAndWhyDamagedOnesHaveNone) {
  const std::string entry = "META-INF/larkspire-link-version";
  const Bytes good = with_version("2.5\n");
  struct Case {
    const char* name;
    Bytes archive;
    std::string want;  // "2.5", or the start of the refusal
  };
  // In a crafted member the number after the data is the ZIP method: 0 stored, 8 deflated, 12 one
  // the runner does not read. "cut short" loses 8 bytes of the record that ends the archive,
  // without which the directory cannot be found. "too large" holds 3 + 65,536 = 65,539 bytes, just
  // over the limit, though trimmed it would be a valid "2.5".
  const Case cases[] = {
      {"stored", good, "2.5"},
      {"deflated", zip_of({{"a", "b"}, {entry, " 3.1\n", 8}}), "3.1"},
      {"not a zip", Bytes{'h', 'i'}, "not a readable zip: "},
      {"cut short", Bytes(good.begin(), good.end() - 8), "not a readable zip: "},
      {"no directory", Bytes(good.begin(), good.begin() + 40), "not a readable zip: "},
      {"no version entry", stored_zip({{"a", "b"}}), "the archive has no " + entry},
      {"wrong CRC-32", zip_of({{entry, "2.5", 0, true}}), "cannot read " + entry + ": CRC error"},
      {"torn deflate", zip_of({{entry, "2.5 and some more text", 8, false, true}}), "cannot read " + entry + ": "},
      {"another method", zip_of({{entry, "2.5", 12}}), entry + " is packed in a way the runner does not read"},
      {"deflated, shorter than it says", zip_of({{.name = entry, .data = "2.5\n", .method = 8, .stated_size = 40}}),
       "cannot read " + entry + ": it ends after 4 of its stated 40 bytes"},
      {"stored, shorter than it says", zip_of({{.name = entry, .data = "2.5\n", .stated_size = 40}}),
       "cannot read " + entry + ": "},
      {"too large", stored_zip({{entry, "2.5" + std::string(1 << 16, ' ')}}),
       entry + " is larger than a version can be"},
      {"not text", stored_zip({{entry, "2.5\xff"}}), entry + " is not text"},
      {"no version", stored_zip({{entry, "v2.5"}}), entry + " holds no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_link_extension_version(c.archive);
    // These two texts mark the rows that must succeed. A row with another version has to be added
    // here, or its text is taken for the start of a refusal.
    if (c.want == "2.5" || c.want == "3.1") {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, parse_link_version(c.want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().to_string().starts_with(c.want)) << got.error().to_string();
    }
  }
}

// A damaged installed archive says no version, so the carried one replaces it, whatever its
// damaged entry claims.
TEST_F(Install, ADamagedInstalledArchiveIsReplaced) {
  fs::remove_all(folder.parent_path());
  // The entry claims 9.0, which would win over the carried 2.5, but its CRC-32 is wrong. `Updated`
  // therefore shows that the claim was never used.
  const Bytes damaged = zip_of({{"META-INF/larkspire-link-version", "9.0", 0, true}});
  write_all(file, damaged);
  EXPECT_EQ(install_link_extension(folder, carried), (InstallOutcome{Kind::Updated, {}}));
  EXPECT_EQ(read_all(file), carried);
}

// Surrounding white space is trimmed and a third number is ignored, so "2.5.1" counts as 2.5. A
// major number alone, a leading letter or a dot with nothing after it gives no version.
TEST(InstallCheck, VersionTexts) {
  for (auto [text, want] : {std::pair<const char*, std::optional<LinkVersion>>{" 2.5 ", LinkVersion{2, 5}},
                            {"2.5\n", LinkVersion{2, 5}},
                            {"2.5.1", LinkVersion{2, 5}},
                            {"2", std::nullopt},
                            {"v2.5", std::nullopt},
                            {"2.", std::nullopt}}) {
    EXPECT_EQ(parse_link_version(text), want) << text;
  }
}

}  // namespace
}  // namespace lk::proglink
