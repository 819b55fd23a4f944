/*
 * Checks the carried extension archive from two sides: what its bytes contain, and whether the
 * compiler and packer reproduce them. The first test reads the archive through a zip reader, walks
 * the raw local headers itself and then hands the file to unzip. The second compiles the sources
 * into a new folder, packs the classes and compares the result with the carried bytes. The last
 * gives the packer one class too many and expects a refusal.
 */
#include "runner/proglink/extension/link_extension_archive.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/proc/proc.hpp"
#include "runner/pack/pack_fixtures_testing.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

std::string carried() {
  auto a = link_extension_archive();
  return std::string(reinterpret_cast<const char*>(a.data()), a.size());
}

// Reads n bytes from offset at as a little-endian number, going from the last byte to the first:
// 50 4B 03 04 gives 0x04034b50. An offset past the end throws from s.at, which fails the test.
std::uint32_t le(const std::string& s, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(at + i));
  return v;
}

TEST(ExtensionArchive, HoldsTheEightEntriesStoredInOrder) {
  const std::string bytes = carried();
  const auto path = testing::make_temp_dir() / std::string(kLinkExtensionFileName);
  testing::write_file(path, bytes);
  EXPECT_EQ(testing::read_file(LK_EXTENSION_ARCHIVE), bytes) << "the built archive is the carried one";

  auto members = upload::test::read_zip(path);
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"META-INF/", "META-INF/MANIFEST.MF", "META-INF/larkspire-link-version",
                                             "META-INF/services/",
                                             "META-INF/services/com.bitwig.extension.ExtensionDefinition",
                                             "LarkspireProgramLink$Json.class", "LarkspireProgramLink.class",
                                             "LarkspireProgramLinkDefinition.class"}));
  // Stops on a wrong count, since the lines below index members up to 7.
  ASSERT_EQ(members.size(), 8u);
  EXPECT_EQ(members[0].data, "");
  EXPECT_EQ(members[3].data, "");
  EXPECT_EQ(members[2].data, "2.5\n");
  EXPECT_EQ(members[4].data, "LarkspireProgramLinkDefinition\n");
  const std::string& manifest = members[1].data;
  EXPECT_TRUE(manifest.starts_with("Manifest-Version: 1.0\r\n")) << manifest;
  EXPECT_NE(manifest.find("\r\nCreated-By: "), std::string::npos) << manifest;
  EXPECT_TRUE(manifest.ends_with("\r\n\r\n")) << manifest;
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    if (manifest[i] == '\n') {
      EXPECT_EQ(manifest.at(i - 1), '\r') << "a bare line feed at " << i;
    }
  }
  for (std::size_t i = 5; i < 8; ++i) EXPECT_TRUE(members[i].data.starts_with("\xCA\xFE\xBA\xBE")) << names[i];

  // Every local header says stored, with equal sizes.
  std::size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(le(bytes, at, 4), 0x04034b50u) << "entry " << i;
    EXPECT_EQ(le(bytes, at + 8, 2), 0u) << names[i];
    EXPECT_EQ(le(bytes, at + 18, 4), le(bytes, at + 22, 4)) << names[i];
    // Steps to the next header: 30 fixed bytes, then the name, the extra field and the data.
    // META-INF/ has a 9-byte name and no data, so without an extra field it moves at from 0 to 39.
    at += 30 + le(bytes, at + 26, 2) + le(bytes, at + 28, 2) + le(bytes, at + 18, 4);
  }
  std::string out;
  EXPECT_EQ(upload::test::run("unzip -t " + upload::test::quote(path), &out), 0) << out;
}

// A second build from clean (compile and pack again) gives the same bytes as the carried ones,
// so an installed archive of the same version compares equal.
TEST(ExtensionArchive, ACleanRebuildGivesTheSameBytes) {
  const auto dir = testing::make_temp_dir();
  ASSERT_FALSE(std::string(LK_JAVAC).empty()) << "javac not found: install openjdk-17-jdk-headless";
  // The stub classes come in only through the class path, and -implicit:none stops javac writing
  // classes for sources it pulls in by itself, so the output folder holds just what the packer
  // accepts.
  proc::Command javac{LK_JAVAC,
                      {"--release", "17", "-encoding", "UTF-8", "-implicit:none", "-cp", LK_STUB_CLASSES, "-d",
                       (dir / "classes").string(), LK_EXTENSION_SOURCE, LK_DEFINITION_SOURCE}};
  javac.err = proc::Stdio::pipe;
  auto compiled = proc::run(javac, std::chrono::seconds(120));
  ASSERT_TRUE(compiled);
  ASSERT_TRUE(compiled->status.success()) << compiled->err;
  proc::Command pack{LK_EXTENSION_PACKER,
                     {(dir / "a.bwextension").string(), (dir / "a.cpp").string(), (dir / "classes").string()}};
  pack.err = proc::Stdio::pipe;
  auto packed = proc::run(pack, std::chrono::seconds(60));
  ASSERT_TRUE(packed);
  ASSERT_TRUE(packed->status.success()) << packed->err;
  EXPECT_EQ(testing::read_file(dir / "a.bwextension"), carried());
}

TEST(ExtensionArchive, ThePackerRefusesAnyOtherSetOfClasses) {
  const auto dir = testing::make_temp_dir();
  const auto classes = dir / "classes";
  // The three accepted names plus one more. Four bytes of content are enough, because the packer
  // compares names before it opens a class file.
  for (const char* name : {"LarkspireProgramLink$Json.class", "LarkspireProgramLink.class",
                           "LarkspireProgramLinkDefinition.class", "LarkspireProgramLink$1.class"})
    testing::write_file(classes / name, "\xCA\xFE\xBA\xBE");
  proc::Command pack{LK_EXTENSION_PACKER,
                     {(dir / "a.bwextension").string(), (dir / "a.cpp").string(), classes.string()}};
  pack.err = proc::Stdio::pipe;
  auto packed = proc::run(pack, std::chrono::seconds(60));
  ASSERT_TRUE(packed);
  EXPECT_FALSE(packed->status.success());
  EXPECT_NE(packed->err.find("exactly its three class files"), std::string::npos) << packed->err;
  // The refusal comes before any output is written, so no C++ source may appear.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.cpp"));
}

}  // namespace
}  // namespace lk::proglink
