// The device key: this computer's Ed25519 key, kept as its 32-byte seed in `device.key`.
//
// The file holds exactly the 32 seed bytes. New keys are written to "<name>.tmp<pid>" beside
// the target (created 0600 with O_EXCL|O_NOFOLLOW, in a folder that is made private, 0700),
// flushed, and then either hard-linked to the target name, which fails when the name exists
// (`create_device_key_file`: an existing key is never overwritten, so two processes racing to
// create one leave exactly one on disk and the loser gets "creating {} (already exists?)"), or
// renamed over it (`replace_device_key`). The create-new step takes any secret bytes
// (`create_secret_file`): the program link's key file is created the same way. Loading refuses
// anything but a regular file of 32 bytes, without following links.
//
// The seed never leaves this module's records in readable form: `DeviceKey` has no printing,
// error texts name only paths, and the seed is wiped when a `DeviceKey` is destroyed.
//
// Free functions; thread-safe. Several processes may use one key file at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/codec/bytes.hpp"
#include "common/crypto/ed25519.hpp"
#include "common/error/error.hpp"

namespace lk::state {

class DeviceKey {
 public:
  explicit DeviceKey(const crypto::Ed25519Seed& seed);
  DeviceKey(const DeviceKey&) = default;
  DeviceKey& operator=(const DeviceKey&) = default;
  ~DeviceKey();

  const crypto::Ed25519PublicKey& public_key() const { return public_key_; }
  crypto::Ed25519Signature sign(ByteView message) const;
  // The secret itself: only for storing it in the key file.
  const crypto::Ed25519Seed& seed() const { return seed_; }

 private:
  crypto::Ed25519Seed seed_;
  crypto::Ed25519PublicKey public_key_;
};

struct LoadedKey {
  DeviceKey key;
  bool created = false;
};

// A new key from the system's secure random generator (fails only when that fails).
Result<DeviceKey> generate_device_key();

// Writes `secret` to "<name>.tmp<pid>" beside `path` (removing a stale one first; 0600,
// O_EXCL|O_NOFOLLOW, flushed) and returns that temporary path. "key path has no parent" when
// `path` has no folder; other failures are the bare system error. The folder is made private.
Result<std::filesystem::path> write_secret_temp(const std::filesystem::path& path, ByteView secret);
Result<std::filesystem::path> write_key_temp(const std::filesystem::path& path, const DeviceKey& key);

// The create-new step of every key file: stores `secret` under a name that must not exist yet
// (temporary file, then a hard link, which never replaces a name). A taken name fails with
// "creating {} (already exists?)" around the system error (os_code() EEXIST), and the file that
// holds the name is left as it is. No reader ever sees a partly written file.
Result<> create_secret_file(const std::filesystem::path& path, ByteView secret);
Result<> create_device_key_file(const std::filesystem::path& path, const DeviceKey& key);

// Stores `key` under `path`, replacing what is there in one step.
Result<> replace_device_key(const std::filesystem::path& path, const DeviceKey& key);

// The name itself (not a link's target) must be a regular file: "cannot stat key file {}" or
// "key file {} is not a regular file".
Result<> check_key_file(const std::filesystem::path& path);

// Reads at most `out.size()` bytes of a key file, opened as every key file is opened: the name
// itself (a link is refused, never followed), non-blocking (a FIFO of that name cannot stall
// the reader) and only when it is a regular file, checked on the name and again through the
// descriptor that is read. Returns how many bytes were read, or none when the name is not a
// regular file (a link, a folder, a FIFO, a device). System errors come under "reading {}";
// `os_code()` is ENOENT when nothing has the name.
Result<std::optional<std::size_t>> read_key_file(const std::filesystem::path& path, std::span<std::uint8_t> out);

// "reading {}", "key file {} is not 32 bytes", or the errors of check_key_file.
Result<DeviceKey> load_device_key(const std::filesystem::path& path);

// Loads the key, or creates and stores a new one when nothing can be found under the name.
Result<LoadedKey> load_or_create_device_key(const std::filesystem::path& path);

// "xxxx:xxxx:xxxx:xxxx": the first 8 bytes of SHA-256 of the public key in lowercase hex.
std::string key_fingerprint(const crypto::Ed25519PublicKey& public_key);

}  // namespace lk::state
