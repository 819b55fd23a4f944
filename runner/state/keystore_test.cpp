/*
 * Runs the key store against real files in fresh temporary folders. Most tests prepare a name on
 * disk, call one function, and then check both the returned result and what is left on disk, since
 * a refused call must leave the old contents in place and no temporary file behind. Keys made from
 * one repeated byte let file contents be compared with a plain string. The last test forks
 * processes to exercise creation under a real race.
 */
#include "runner/state/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/codec/hex.hpp"
#include "testing/hermetic.hpp"

namespace lk::state {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::read_file;
using lk::testing::write_file;

// lstat() reports on the name itself, and the mask drops the file type so that only permission
// bits are compared.
unsigned key_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Matches ".tmp" anywhere in a name, so temporary files of forked processes are found as well as
// those of this one.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().filename());
  return out;
}

DeviceKey key_from_byte(std::uint8_t b) {
  crypto::Ed25519Seed seed;
  seed.fill(b);
  return DeviceKey(seed);
}

TEST(DeviceKeyStore, CreatesOnceThenLoadsTheSameKey) {
  // The "config" folder does not exist yet, so the first call has to make the folder as well as
  // the key.
  fs::path dir = make_temp_dir() / "config";
  fs::path path = dir / "device.key";
  auto first = load_or_create_device_key(path);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(key_mode_of(path), 0600u);
  EXPECT_EQ(key_mode_of(dir), 0700u);
  EXPECT_EQ(read_file(path).size(), 32u);
  EXPECT_TRUE(leftovers(dir).empty());

  // The second call has only the file to go by, so equal public keys show that the stored seed
  // survived the trip through the disk.
  auto second = load_or_create_device_key(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->key.public_key(), first->key.public_key());
  EXPECT_EQ(key_fingerprint(second->key.public_key()), key_fingerprint(first->key.public_key()));
}

TEST(DeviceKeyStore, FileHoldsExactlyTheSeed) {
  fs::path path = make_temp_dir() / "device.key";
  std::string seed(32, '\0');
  // The bytes run 0, 9, 18 and on, pass 127 at i = 15 (135) and wrap at i = 29 (261 becomes 5).
  // The zero and the high values would expose code that treats the seed as text.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<char>(i * 9);
  write_file(path, seed);
  auto key = load_device_key(path);
  ASSERT_TRUE(key);
  EXPECT_EQ(as_chars(key->seed()), seed);

  ASSERT_TRUE(replace_device_key(path, key_from_byte(7)));
  EXPECT_EQ(read_file(path), std::string(32, '\x07'));
}

TEST(DeviceKeyStore, FingerprintShape) {
  // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
  EXPECT_EQ(key_fingerprint(crypto::Ed25519PublicKey{}), "6668:7aad:f862:bd77");
  for (std::uint8_t b : {0, 1, 200}) {
    std::string fp = key_fingerprint(key_from_byte(b).public_key());
    // Sixteen digits and three colons make 19 characters; the colons sit at 4, 9 and 14, where i %
    // 5 is 4.
    ASSERT_EQ(fp.size(), 19u);
    for (size_t i = 0; i < fp.size(); ++i) {
      if (i % 5 == 4)
        EXPECT_EQ(fp[i], ':') << fp;
      else
        EXPECT_TRUE((fp[i] >= '0' && fp[i] <= '9') || (fp[i] >= 'a' && fp[i] <= 'f')) << fp;
    }
  }
}

TEST(DeviceKeyStore, RefusesFilesOfAnotherLength) {
  // 31 and 33 lie on either side of the right length, 0 is an empty file, and 64 is longer than
  // the loader reads.
  for (size_t len : {0, 31, 33, 64}) {
    fs::path path = make_temp_dir() / "device.key";
    write_file(path, std::string(len, 'k'));
    auto r = load_device_key(path);
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().to_string(), "key file " + path.string() + " is not 32 bytes");
    // load_or_create never replaces a bad key with a new one.
    EXPECT_FALSE(load_or_create_device_key(path));
    EXPECT_EQ(read_file(path), std::string(len, 'k'));
  }
}

TEST(DeviceKeyStore, RefusesFoldersLinksAndFifos) {
  fs::path dir = make_temp_dir();
  fs::create_directory(dir / "folder");
  // The link's target is itself an acceptable key, so the refusal of "link" below can only come
  // from its being a link.
  write_file(dir / "real.key", std::string(32, 'x'));
  fs::create_symlink(dir / "real.key", dir / "link");
  // Nobody writes to this FIFO, so a blocking open for reading would hang the test. The type check
  // on the name refuses it before any open.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"folder", "link", "fifo"}) {
    auto r = load_device_key(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(), "key file " + (dir / name).string() + " is not a regular file");
    EXPECT_FALSE(check_key_file(dir / name)) << name;
  }
  EXPECT_TRUE(check_key_file(dir / "real.key"));
}

TEST(DeviceKeyStore, MissingFileAndDanglingLink) {
  fs::path dir = make_temp_dir();
  auto r = load_device_key(dir / "device.key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "cannot stat key file " + (dir / "device.key").string() + ": No such file or directory (os error 2)");

  // The name exists but its metadata (through the link) cannot be read: creating must not
  // overwrite it.
  fs::create_symlink(dir / "nowhere", dir / "dangling.key");
  auto c = load_or_create_device_key(dir / "dangling.key");
  ASSERT_FALSE(c);
  // outermost() is compared without the system error text that to_string() would append.
  EXPECT_EQ(c.error().outermost(), "creating " + (dir / "dangling.key").string() + " (already exists?)");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.key"));
  // The hard link step acts on the name and does not write through it, so the link's missing
  // target must not appear.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST(DeviceKeyStore, CreateNeverOverwritesAndCleansUp) {
  fs::path dir = make_temp_dir();
  fs::path path = dir / "device.key";
  // These 32 bytes would load as a key, so creation is refused because of the name and not because
  // of the contents.
  write_file(path, std::string(32, 'o'));
  auto r = create_device_key_file(path, key_from_byte(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "creating " + path.string() + " (already exists?): File exists (os error 17)");
  EXPECT_EQ(read_file(path), std::string(32, 'o'));
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST(DeviceKeyStore, TemporaryFileIsPrivateAndReplacesAStaleOne) {
  fs::path dir = make_temp_dir();
  fs::path path = dir / "device.key.next";
  // Must be built just as write_secret_temp builds it, process ID included, or the stale file
  // would not be in the way.
  fs::path stale = dir / ("device.key.next.tmp" + std::to_string(::getpid()));
  write_file(stale, "left over from a crash");
  ::chmod(stale.c_str(), 0644);
  auto tmp = write_key_temp(path, key_from_byte(3));
  ASSERT_TRUE(tmp);
  EXPECT_EQ(*tmp, stale);
  EXPECT_EQ(read_file(*tmp), std::string(32, '\x03'));
  // Had the stale file been reused and not removed, its 0644 mode would have stayed.
  EXPECT_EQ(key_mode_of(*tmp), 0600u);

  auto none = write_key_temp("device.key", key_from_byte(3));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "key path has no parent");
}

TEST(DeviceKeyStore, ExistingGroupReadableFolderIsMadePrivate) {
  fs::path dir = make_temp_dir() / "config";
  // The mode given at creation depends on the umask, so the chmod that follows fixes it at 0755.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(load_or_create_device_key(dir / "device.key"));
  EXPECT_EQ(key_mode_of(dir), 0700u);
}

// Several processes start at the same moment on a missing key: exactly one creates it, every
// other one loads that key or reports that it already exists, and nobody overwrites it.
TEST(DeviceKeyStore, RacingProcessesLeaveExactlyOneKey) {
  constexpr int kProcs = 8;
  // Timing differs from run to run, so several rounds give the processes more chances to collide.
  for (int round = 0; round < 5; ++round) {
    fs::path dir = make_temp_dir();
    fs::path path = dir / "config" / "device.key";
    int go[2];
    // The pipe is a starting gate and nothing is written to it. A read returns only when each copy
    // of the write end is closed; the parent closes its own after the last fork, so no child
    // starts before all exist.
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // returns when the parent closes its end
        auto r = load_or_create_device_key(path);
        std::string line = !r ? "error " + r.error().to_string()
                              : std::string(r->created ? "created " : "loaded ") + codec::hex_encode(r->key.public_key());
        // Results go beside "config", not into it, so the children still race to create that
        // folder. The stream is a temporary that closes at the end of this statement, which
        // matters because _exit() flushes nothing.
        std::ofstream(dir / ("result" + std::to_string(i))) << line;
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    // All children must have ended before their result files are read and the folder is checked
    // for leftovers.
    for (pid_t pid : kids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    auto on_disk = load_device_key(path);
    ASSERT_TRUE(on_disk);
    std::string disk_pub = codec::hex_encode(on_disk->public_key());
    int created = 0;
    for (int i = 0; i < kProcs; ++i) {
      std::string line = read_file(dir / ("result" + std::to_string(i)));
      if (line.starts_with("created ")) {
        ++created;
        EXPECT_EQ(line.substr(8), disk_pub);
      } else if (line.starts_with("loaded ")) {
        EXPECT_EQ(line.substr(7), disk_pub);
      } else {
        // The one error allowed belongs to a child that found no key at its first look but a taken
        // name when it came to link.
        EXPECT_EQ(line, "error creating " + path.string() + " (already exists?): File exists (os error 17)");
      }
    }
    EXPECT_EQ(created, 1) << "round " << round;
    EXPECT_TRUE(leftovers(dir / "config").empty());
  }
}

}  // namespace
}  // namespace lk::state
