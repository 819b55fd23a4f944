/*
 * Stores and loads secret files so that a target name never shows half a secret. Creating and
 * replacing both start with write_secret_temp, which fills and flushes a temporary file, and
 * differ only in the last step: a hard link or a rename. Both then flush the folder so that the
 * new name reaches the disk too. Loading checks the file type, reads a bounded number of bytes and
 * demands the exact length. load_or_create_device_key chooses between the two directions.
 */
#include "runner/state/keystore.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/codec/hex.hpp"
#include "common/crypto/random.hpp"
#include "common/crypto/sha256.hpp"
#include "common/platform/fd.hpp"
#include "common/platform/files.hpp"

namespace lk::state {
namespace fs = std::filesystem;
namespace {

// Holds the seed while it is on its way to or from the disk; wiped on every path out.
struct SeedBuffer {
  std::uint8_t bytes[64];
  // OPENSSL_cleanse is used because an optimizer may drop a plain memset on memory that is about
  // to go out of use.
  ~SeedBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The key's folder is the runner's configuration folder; keep it to the user alone.
Result<> prepare_key_folder(const fs::path& parent) {
  if (auto r = platform::create_private_dir_all(parent); !r) return r;
  struct stat st {};
  // Only a folder the user owns is changed, and only when group or others hold some bit: 0755 &
  // 077 is 055, so it becomes 0700, while 0500 gives 0 and stays.
  if (::stat(parent.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(parent.c_str(), 0700);
  return {};
}

// Flushing a file does not flush its directory entry, so after a crash the new name could be
// missing without this. It is best effort: errors are not reported.
void sync_folder(const fs::path& dir) {
  platform::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
}

}  // namespace

DeviceKey::DeviceKey(const crypto::Ed25519Seed& seed) : seed_(seed), public_key_(crypto::ed25519_public_key(seed)) {}

// Declaring the copy operations leaves the class without a move constructor, so std::move on a key
// makes a copy. Each copy wipes its own seed when it is destroyed.
DeviceKey::~DeviceKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

crypto::Ed25519Signature DeviceKey::sign(ByteView message) const { return crypto::ed25519_sign(seed_, message); }

Result<DeviceKey> generate_device_key() {
  crypto::Ed25519Seed seed;
  if (auto r = crypto::random_bytes(seed); !r) return fail(std::move(r.error()));
  DeviceKey key(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<fs::path> write_secret_temp(const fs::path& path, ByteView secret) {
  fs::path parent = path.parent_path();
  // "device.key" has an empty parent and "dir/" has no file name; both are turned away before the
  // disk is touched.
  if (parent.empty() || !path.has_filename()) return fail("key path has no parent");
  if (auto r = prepare_key_folder(parent); !r) return fail(std::move(r.error()));

  // The temporary file sits beside the target because link() and rename() work only within one
  // filesystem. The process ID keeps processes apart: process 812 writes "device.key.tmp812".
  fs::path tmp = parent / (path.filename().native() + ".tmp" + std::to_string(::getpid()));
  ::unlink(tmp.c_str());
  // O_EXCL insists on a new file. An existing one would keep its own, perhaps wider, mode, since
  // 0600 applies only on creation.
  platform::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.get() < 0) return fail_os(errno);

  // From here on a failure removes the half-written temporary file.
  auto abandon = [&](int err) {
    ::close(f.release());
    ::unlink(tmp.c_str());
    return fail_os(err);
  };
  size_t done = 0;
  while (done < secret.size()) {
    // A write may take fewer bytes than asked. If 20 of 32 are taken, the next call offers the 12
    // from offset 20.
    ssize_t n = ::write(f.get(), secret.data() + done, secret.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<size_t>(n);
  }
  // The contents must be on disk before the final name points at them; otherwise a crash could
  // leave that name on an empty or short file.
  if (::fsync(f.get()) != 0) return abandon(errno);
  // release() gives up ownership first, so the destructor of f does not close the same descriptor
  // again.
  if (::close(f.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail_os(err);
  }
  return tmp;
}

Result<fs::path> write_key_temp(const fs::path& path, const DeviceKey& key) {
  return write_secret_temp(path, key.seed());
}

Result<> create_device_key_file(const fs::path& path, const DeviceKey& key) { return create_secret_file(path, key.seed()); }

Result<> create_secret_file(const fs::path& path, ByteView secret) {
  auto tmp = write_secret_temp(path, secret);
  if (!tmp) return fail(std::move(tmp.error()));
  // link() never replaces an existing name, so of several creators exactly one wins.
  int rc = ::link(tmp->c_str(), path.c_str());
  // Kept now because unlink() may change errno. The temporary name goes either way; after a
  // successful link the data lives on under the target name.
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) return fail(Error::os(err).context(path_context("creating {} (already exists?)", path)));
  sync_folder(path.parent_path());
  return {};
}

Result<> replace_device_key(const fs::path& path, const DeviceKey& key) {
  auto tmp = write_key_temp(path, key);
  if (!tmp) return fail(std::move(tmp.error()));
  // A successful rename takes the temporary name away with it, so only the failure branch has
  // something to remove.
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return fail_os(err);
  }
  sync_folder(path.parent_path());
  return {};
}

Result<> check_key_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::os(errno).context(path_context("cannot stat key file {}", path)));
  // Anything but a regular file is refused: links, folders, and also FIFOs and devices, whose
  // reads could block or never end.
  if (!S_ISREG(st.st_mode)) return fail(path_context("key file {} is not a regular file", path));
  return {};
}

Result<std::optional<std::size_t>> read_key_file(const fs::path& path, std::span<std::uint8_t> out) {
  auto os_error = [&](int err) { return fail(Error::os(err).context(path_context("reading {}", path))); };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // The name is opened without following links and checked again through the descriptor, so
  // a swap after the check above changes nothing.
  platform::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A name that became a link after the lstat() ends here with a system error, not with the empty
  // result.
  if (f.get() < 0) return os_error(errno);
  if (::fstat(f.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(f.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<DeviceKey> load_device_key(const fs::path& path) {
  // Called first for its message: a missing key reports "cannot stat key file", where
  // read_key_file alone would say "reading".
  if (auto r = check_key_file(path); !r) return fail(std::move(r.error()));
  SeedBuffer buf;
  // Reading one byte past 32 is enough to tell a longer file; nothing more is read.
  LK_TRY(got, read_key_file(path, std::span(buf.bytes, 33)));
  if (!got) return fail(path_context("key file {} is not a regular file", path));
  // A 40-byte file yields 33 here and a 10-byte file yields 10, so both are refused.
  if (*got != 32) return fail(path_context("key file {} is not 32 bytes", path));
  crypto::Ed25519Seed seed;
  std::copy(buf.bytes, buf.bytes + 32, seed.begin());
  DeviceKey key(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<LoadedKey> load_or_create_device_key(const fs::path& path) {
  struct stat st {};
  // stat() follows links, and whatever makes it fail leads to creation. A name that does exist,
  // such as a dangling link, is protected by the hard link step, which then fails.
  if (::stat(path.c_str(), &st) != 0) {
    auto key = generate_device_key();
    if (!key) return fail(std::move(key.error()));
    // When another process creates the key between the stat() and this call, the error is
    // returned; the other key is not loaded in its place.
    if (auto r = create_device_key_file(path, *key); !r) return fail(std::move(r.error()));
    return LoadedKey{std::move(*key), true};
  }
  auto key = load_device_key(path);
  if (!key) return fail(std::move(key.error()));
  return LoadedKey{std::move(*key), false};
}

std::string key_fingerprint(const crypto::Ed25519PublicKey& public_key) {
  auto digest = crypto::sha256(public_key);
  // Eight bytes give 16 hex digits, cut into four groups at 0, 4, 8 and 12.
  std::string hex = codec::hex_encode(ByteView(digest.data(), 8));
  return hex.substr(0, 4) + ":" + hex.substr(4, 4) + ":" + hex.substr(8, 4) + ":" + hex.substr(12, 4);
}

}  // namespace lk::state
