#include "runner/proglink/install.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "runner/proglink/extension/link_extension_archive.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

namespace fs = std::filesystem;
using Kind = InstallOutcome::Kind;
using Bytes = std::vector<unsigned char>;

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// A stored ZIP archive with the given members (CRCs are not checked by the reader).
Bytes stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  Bytes out, central;
  for (const auto& [name, data] : members) {
    auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50), put16(out, 20), put16(out, 0), put16(out, 0), put32(out, 0), put32(out, 0);
    put32(out, data.size()), put32(out, data.size()), put16(out, name.size()), put16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
    put32(central, 0x02014b50), put16(central, 20), put16(central, 20), put16(central, 0), put16(central, 0);
    put32(central, 0), put32(central, 0), put32(central, data.size()), put32(central, data.size());
    put16(central, name.size()), put16(central, 0), put16(central, 0), put16(central, 0), put16(central, 0);
    put32(central, 0), put32(central, offset);
    central.insert(central.end(), name.begin(), name.end());
  }
  auto cd = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50), put16(out, 0), put16(out, 0), put16(out, members.size()), put16(out, members.size());
  put32(out, central.size()), put32(out, cd), put16(out, 0);
  return out;
}

Bytes with_version(const std::string& v, const std::string& filler = "x") {
  return stored_zip({{"META-INF/larkspire-link-version", v}, {"other", filler}});
}

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_all(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

class Install : public ::testing::Test {
 protected:
  fs::path folder = fs::path(::getenv("HOME")) / "Extensions-test" / "Extensions";
  fs::path file = folder / "LarkspireProgramLink.bwextension";
  Bytes carried = with_version("2.5\n", "carried");
};

TEST_F(Install, OutcomesByWhatIsInstalled) {
  struct Case {
    const char* name;
    std::optional<Bytes> installed;
    InstallOutcome want;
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
    fs::remove_all(folder.parent_path());
    if (c.installed) write_all(file, *c.installed);
    EXPECT_EQ(install_link_extension(folder, carried), c.want);
    EXPECT_EQ(read_all(file), c.rewritten ? carried : *c.installed);
    EXPECT_FALSE(fs::exists(folder / ".LarkspireProgramLink.bwextension.part"));
  }
}

TEST_F(Install, FilesSomethingElseManagesAreLeftAlone) {
  fs::remove_all(folder.parent_path());
  write_all(file, with_version("2.0"));
  ::chmod(file.c_str(), 0444);
  EXPECT_EQ(install_link_extension(folder, carried), (InstallOutcome{Kind::Kept, "read-only: something else manages it"}));
  EXPECT_EQ(read_all(file), with_version("2.0"));
  fs::remove(file);

  fs::path target = folder / "elsewhere.bwextension";
  write_all(target, with_version("2.0"));
  fs::create_symlink(target, file);
  EXPECT_EQ(install_link_extension(folder, carried),
            (InstallOutcome{Kind::Kept, "a link to a file something else manages (TessaLY)"}));
  EXPECT_EQ(read_all(target), with_version("2.0"));
  fs::remove(file);

  fs::create_directory(file);
  EXPECT_EQ(install_link_extension(folder, carried), (InstallOutcome{Kind::Failed, file.string() + " is not a file"}));
  fs::remove(file);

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
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto got = install_link_extension(folder, carried);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(got.kind, Kind::Failed);
  EXPECT_TRUE(got.reason.starts_with("cannot write " + file.string() + ": ")) << got.reason;
  EXPECT_EQ(read_all(file), with_version("2.0"));
  EXPECT_FALSE(fs::exists(folder / ".LarkspireProgramLink.bwextension.part"));
}

TEST(InstallCheck, OncePerDetection) {
  bool checked = false;
  EXPECT_EQ(ensure_link_extension(checked, true, std::nullopt), (InstallOutcome{Kind::Kept, "no home folder"}));
  EXPECT_TRUE(checked);
  EXPECT_EQ(ensure_link_extension(checked, true, std::nullopt), std::nullopt);
  EXPECT_EQ(ensure_link_extension(checked, false, std::nullopt), std::nullopt);
  EXPECT_FALSE(checked);
  fs::path home = ::getenv("HOME");
  EXPECT_EQ(ensure_link_extension(checked, true, home), (InstallOutcome{Kind::Installed, {}}));
  auto installed = read_all(link_extensions_folder(home) / "LarkspireProgramLink.bwextension");
  auto archive = link_extension_archive();
  EXPECT_EQ(installed, Bytes(archive.begin(), archive.end()));
  EXPECT_EQ(read_link_extension_version(archive), (LinkVersion{2, 5}));
  EXPECT_EQ(install_outcome_text({Kind::Kept, "no home folder"}), R"(Kept("no home folder"))");
}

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
