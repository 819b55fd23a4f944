/*
 * Checks the link key file on a real file system, both through load_or_create_link_key alone and
 * through connect_program_link, and looks at the returned result as well as at what is left on
 * disk. The tests use the data folder derived from the program name and expect to start without
 * one. Refusals that go through the connector also check that no listener and no port file appear,
 * which holds because the connector reads the key before it opens anything. Creation races are
 * staged with the before_create hook, which writes a file after the first read found none.
 */
#include "runner/proglink/key_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <utility>

#include "runner/proglink/link.hpp"
#include "runner/state/dirs.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

namespace fs = std::filesystem;

fs::path key_data_dir() { return state::dirs_for_name(state::kProgramName)->data; }

// Keeps only the owner, group and other permission bits, so the file type never disturbs a
// comparison with 0600 or 0700. A failing stat is recorded but does not stop the test.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(LinkKeyFile, MissingKeyInAMissingFolderIsCreatedPrivately) {
  const fs::path key_path = key_data_dir() / "program-link.key";
  // The 0700 check below means something only if the call itself creates the folder.
  ASSERT_FALSE(fs::exists(key_data_dir()));
  auto key = load_or_create_link_key(key_path);
  ASSERT_TRUE(key) << link_error_text(key.error());
  const std::string stored = testing::read_file(key_path);
  ASSERT_EQ(stored.size(), 32u);
  // The fatal size check above has to come first, since this form of std::equal reads 32 bytes of
  // `stored` without knowing its end. The cast matters where char is signed: a stored 0xFF would
  // otherwise compare as -1 against 255.
  EXPECT_TRUE(std::equal(key->begin(), key->end(), stored.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  EXPECT_EQ(mode_of(key_path), 0600u);
  EXPECT_EQ(mode_of(key_data_dir()), 0700u);
  auto again = load_or_create_link_key(key_path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  // A temporary file left over from the create step would show up here under another name.
  for (const auto& e : fs::directory_iterator(key_data_dir())) EXPECT_EQ(e.path().filename(), "program-link.key");
}

TEST(LinkKeyFile, EmptyKeyIsRefusedEveryTimeAndNoListenerAppears) {
  const fs::path key_path = key_data_dir() / "program-link.key";
  testing::write_file(key_path, "");
  LinkConnector c{key_data_dir()};
  // The second round would succeed if the first refusal had replaced or repaired the empty file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = connect_program_link(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(link_error_text(r.error()), "key file: " + key_path.string() + " is not 32 bytes");
  }
  EXPECT_EQ(testing::read_file(key_path), "");
  EXPECT_FALSE(c.listener);
  EXPECT_FALSE(fs::exists(key_data_dir() / "program-link.port"));
}

TEST(LinkKeyFile, UnreadableKeyNamesThePathAndTheSystemsMessageOnly) {
  // With a regular file in the folder's place the read fails with ENOTDIR, not with "does not
  // exist", so the create step must not be tried.
  testing::write_file(key_data_dir(), "a file where the data folder should be");
  const fs::path key_path = key_data_dir() / "program-link.key";
  auto r = load_or_create_link_key(key_path);
  ASSERT_FALSE(r);
  EXPECT_EQ(link_error_text(r.error()), "key file: reading " + key_path.string() + ": Not a directory (os error 20)");
}

// The key is read as the device key is: a FIFO of that name would otherwise block the link
// step for good, and a link could point it at any file. Each is refused at once and left as
// it is, and no listener opens.
TEST(LinkKeyFile, ANameThatIsNoRegularFileIsRefusedAtOnce) {
  const fs::path dir = key_data_dir();
  const fs::path key_path = dir / "program-link.key";
  // The link's target is a valid 32-byte key, so following the link would succeed; only the link
  // itself can cause the refusal.
  const fs::path elsewhere = testing::make_temp_dir("elsewhere") / "key";
  testing::write_file(elsewhere, std::string(32, 'k'));
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(key_path.c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(key_path); }},
      {"link to a key", [&] { fs::create_symlink(elsewhere, key_path); }},
      {"dangling link", [&] { fs::create_symlink(dir / "nowhere", key_path); }},
  };
  for (const auto& [what, make] : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    make();
    LinkConnector c{dir};
    const auto start = std::chrono::steady_clock::now();
    auto r = connect_program_link(c);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << what;
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(link_error_text(r.error()), "key file: " + key_path.string() + " is not a regular file") << what;
    // symlink_status looks at the name itself; a plain exists() would follow the dangling link and
    // report it as absent.
    EXPECT_TRUE(fs::exists(fs::symlink_status(key_path))) << what;
    EXPECT_FALSE(c.listener) << what;
    EXPECT_FALSE(fs::exists(dir / "program-link.port")) << what;
  }
  EXPECT_EQ(testing::read_file(elsewhere), std::string(32, 'k'));
}

TEST(LinkKeyFile, AKeyCreatedMeanwhileIsReadAgainAndUsed) {
  const fs::path key_path = key_data_dir() / "program-link.key";
  const std::string theirs(32, 'T');
  auto key = load_or_create_link_key(key_path, [&] { testing::write_file(key_path, theirs); });
  ASSERT_TRUE(key) << link_error_text(key.error());
  EXPECT_EQ(std::string(key->begin(), key->end()), theirs);
  EXPECT_EQ(testing::read_file(key_path), theirs);
  for (const auto& e : fs::directory_iterator(key_data_dir())) EXPECT_EQ(e.path().filename(), "program-link.key");
}

// The second read applies the same length rule as the first, so the 5 bytes found there are
// refused and not overwritten.
TEST(LinkKeyFile, AShortKeyCreatedMeanwhileIsRefused) {
  const fs::path key_path = key_data_dir() / "program-link.key";
  auto key = load_or_create_link_key(key_path, [&] { testing::write_file(key_path, "short"); });
  ASSERT_FALSE(key);
  EXPECT_EQ(link_error_text(key.error()), "key file: " + key_path.string() + " is not 32 bytes");
  EXPECT_EQ(testing::read_file(key_path), "short");
}

}  // namespace
}  // namespace lk::proglink
