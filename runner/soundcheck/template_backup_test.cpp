/*
 * These tests run the template functions on real files in temporary folders and compare whole
 * results or exact error texts. File times are set by hand, so choosing the newest template does
 * not depend on how fast the test runs. The callback of backup_template is used to change a file
 * between its size check and its reading, which makes that race repeatable.
 */
#include "runner/soundcheck/template_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/hermetic.hpp"

namespace lk::soundcheck {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::write_file;

constexpr std::int64_t kSecond = 1'000'000'000;

// Sets access and modification time alike. `nanos` must not be negative, because the remainder
// would then be an invalid nanosecond field. A failed assertion leaves only this helper, not the
// calling test.
void set_mtime(const fs::path& p, std::int64_t nanos) {
  const timespec t{static_cast<time_t>(nanos / kSecond), static_cast<long>(nanos % kSecond)};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// A template folder "<name>.bwtemplate" in `templates` whose project file was written at `at`.
fs::path saved_template(const fs::path& templates, const std::string& name, std::int64_t at) {
  const fs::path folder = templates / (name + ".bwtemplate");
  write_file(folder / "template.bwproject", "project of " + name);
  // Must come after the write, which itself updates the modification time.
  set_mtime(folder / "template.bwproject", at);
  return folder;
}

struct BackupCase {
  const char* name;
  std::vector<std::pair<std::string, std::size_t>> files;  // name, size
  bool project_folder = false;
  std::string error;  // empty: accepted
};

TEST(TemplateBackup, LimitsAndContents) {
  const std::string too_big(kTooBigText);
  // Gives n + 1 files, since the project file counts too: extras(7) makes 8 files and just fits,
  // extras(8) makes 9.
  auto extras = [](int n) {
    std::vector<std::pair<std::string, std::size_t>> f{{"template.bwproject", 10}};
    for (int i = 0; i < n; ++i) f.emplace_back("extra" + std::to_string(i), 3);
    return f;
  };
  // The size cases sit on both sides of the limit: 4194204 + 100 is exactly 4194304 and is
  // accepted, and 4194204 + 101 is one more and is refused.
  const std::vector<BackupCase> cases = {
      {"project and 7 further files", extras(7), false, ""},
      {"project and 8 further files", extras(8), false, too_big},
      {"exactly 4 MiB", {{"a.bin", kTemplateMaxBytes - 100}, {"template.bwproject", 100}}, false, ""},
      {"one byte over 4 MiB", {{"a.bin", kTemplateMaxBytes - 100}, {"template.bwproject", 101}}, false, too_big},
      {"a project subfolder", {{"template.bwproject", 5}}, true, ""},
      {"no project file", {{"a.txt", 1}, {"b.txt", 2}}, false, "no template.bwproject in the template folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_temp_dir("tpl");
    for (const auto& [name, size] : c.files) write_file(dir / name, std::string(size, 'x'));
    // The inner file must not be collected; the size comparison below would show it as one file
    // too many.
    if (c.project_folder) write_file(dir / "project" / "inner.wav", "inner");
    auto got = backup_template(dir);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->has_project_folder, c.project_folder);
    ASSERT_EQ(got->files.size(), c.files.size());
    // Strictly less between neighbours proves both the ascending order and that no name occurs
    // twice.
    for (std::size_t i = 1; i < got->files.size(); ++i) EXPECT_LT(got->files[i - 1].name, got->files[i].name);
    for (const auto& f : got->files) EXPECT_NE(f.name, "inner.wav");
  }
}

TEST(TemplateBackup, LinksAndFifosArePassedOver) {
  const fs::path dir = make_temp_dir("tpl");
  write_file(dir / "template.bwproject", "P");
  write_file(dir / "z.txt", "Z");
  const fs::path outside = make_temp_dir("outside");
  // Larger than the 4194304 byte limit, so following the link would turn the expected success into
  // an error.
  write_file(outside / "secret", std::string(5'000'000, 's'));
  fs::create_symlink(outside / "secret", dir / "link.bin");
  fs::create_directory_symlink(outside, dir / "project");  // a link, not a project folder
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto got = backup_template(dir);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_FALSE(got->has_project_folder);
  EXPECT_EQ(got->files, (std::vector<TemplateFile>{{"template.bwproject", "P"}, {"z.txt", "Z"}}));
}

TEST(TemplateBackup, UnreadableFolder) {
  auto got = backup_template(make_temp_dir("tpl") / "missing");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "cannot read the template folder: No such file or directory (os error 2)");
}

TEST(TemplateBackup, AFileThatGrewAfterTheListingIsRefused) {
  const fs::path dir = make_temp_dir("tpl");
  // This leaves room for one byte. The project file is listed with 0 bytes, so the listed total of
  // 4194303 passes; the callback then makes it 2 bytes long and the total read becomes 4194305.
  write_file(dir / "a.bin", std::string(kTemplateMaxBytes - 1, 'a'));
  write_file(dir / "template.bwproject", "");
  auto grow = [&](std::string_view name) {
    // "a.bin" sorts first and has been read by the time this name arrives.
    if (name == "template.bwproject") write_file(dir / "template.bwproject", "12");
  };
  auto got = backup_template(dir, grow);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kTooBigText);
  // Growing within the limit is read as it is now.
  write_file(dir / "template.bwproject", "");
  // One byte brings the total to exactly 4194304, which is still accepted.
  auto within = [&](std::string_view name) {
    if (name == "template.bwproject") write_file(dir / "template.bwproject", "1");
  };
  got = backup_template(dir, within);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->files.at(1), (TemplateFile{"template.bwproject", "1"}));
}

TEST(TemplateBackup, NewestTemplate) {
  const fs::path templates = make_temp_dir("templates");
  const std::int64_t instant = 1'700'000'000 * kSecond;
  // One template is too early, and two are later than the instant, so the greater time has to
  // decide between them.
  saved_template(templates, "Before", instant - kSecond);
  saved_template(templates, "Early", instant + kSecond);
  const fs::path late = saved_template(templates, "Late", instant + 2 * kSecond);
  // Three entries that must be passed over: a wrong suffix, a folder without the project file, and
  // a plain file with the template suffix.
  write_file(templates / "notes.txt", "not a template");
  write_file(templates / "x.bwtemplate" / "other.file", "no project file");
  write_file(templates / "Loose.bwtemplate", "a file, not a folder");
  auto got = newest_template(templates, instant);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (TemplateCandidate{"Late", late, instant + 2 * kSecond}));

  // The bound is exclusive: a template saved exactly at the instant is not found.
  EXPECT_EQ(newest_template(templates, instant + 2 * kSecond), std::nullopt);
  EXPECT_EQ(newest_template(templates / "missing", 0), std::nullopt);
}

TEST(TemplateBackup, NewestPrefsVersion) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::optional<std::string> want;
  };
  // Removing the suffix from "5..prefs" leaves "5.", whose last part is empty. "-1" fails on the
  // minus sign, and "5.2.txt" has the wrong ending.
  const std::vector<Case> cases = {
      {"numeric order", {"5.1.prefs", "5.10.prefs", "5.2.1.prefs", "beta.prefs"}, "5.10"},
      {"a longer list wins", {"5.2.prefs", "5.2.1.prefs"}, "5.2.1"},
      {"not numbers", {"beta.prefs", "5..prefs", "-1.prefs", "5.2.txt"}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = make_temp_dir("home");
    fs::create_directories(home / ".BitwigStudio" / "prefs");
    // Empty files are enough, because the version is taken from the name alone.
    for (const auto& f : c.files) write_file(home / ".BitwigStudio" / "prefs" / f, "");
    EXPECT_EQ(newest_prefs_version(home), c.want);
  }
  EXPECT_EQ(newest_prefs_version(make_temp_dir("empty")), std::nullopt);
}

TEST(TemplateBackup, BodyGolden) {
  // The explicit length 2 is needed because the content starts with a zero byte, at which a plain
  // literal would end. The byte \xff is not valid UTF-8 and must come out as the replacement
  // character.
  TemplateFiles files{{{"template.bwproject", "abc"}, {"z\xff.txt", std::string("\x00\x01", 2)}}, false};
  // The literal is split because raw strings do not process escapes, and the replacement character
  // is written as its three bytes.
  EXPECT_EQ(template_backup_body("5.2.1", "Band \"Live\"", "Scarlett 2i2", files),
            R"({"files":[{"b64":"YWJj","name":"template.bwproject"},{"b64":"AAE=","name":"z)"
            "\xef\xbf\xbd"
            R"(.txt"}],"interface":"Scarlett 2i2","program":"bitwig","program_version":"5.2.1","template":"Band \"Live\""})");
  // Missing texts become empty strings, so the keys are the same in both bodies.
  EXPECT_EQ(template_backup_body(std::nullopt, "T", std::nullopt, {}),
            R"({"files":[],"interface":"","program":"bitwig","program_version":"","template":"T"})");
}

}  // namespace
}  // namespace lk::soundcheck
