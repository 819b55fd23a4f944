#include "runner/proglink/key_file.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <optional>

#include "common/crypto/random.hpp"
#include "common/text/utf8.hpp"
#include "runner/state/keystore.hpp"

namespace lk::proglink {
namespace fs = std::filesystem;
namespace {

struct Wiped {
  std::uint8_t bytes[33];
  ~Wiped() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The key, `key` "{} is not 32 bytes", or none when the name does not exist. The file is read
// as the device key is (no link followed, non-blocking, a regular file only): a FIFO of that
// name would otherwise block the link step, and every caller behind its lock, for good. At most
// 33 bytes are read: enough to tell a longer file.
LinkResult<std::optional<LinkKey>> read_link_key(const fs::path& path) {
  Wiped buf;
  auto got = state::read_key_file(path, buf.bytes);
  if (!got) {
    if (got.error().is_not_found()) return std::optional<LinkKey>();
    return link_fail(LinkError::key(got.error().to_string()));
  }
  if (!*got) return link_fail(LinkError::key(text::path_lossy(path) + " is not a regular file"));
  if (**got != 32) return link_fail(LinkError::key(text::path_lossy(path) + " is not 32 bytes"));
  LinkKey key;
  std::copy(buf.bytes, buf.bytes + 32, key.begin());
  return std::optional<LinkKey>(key);
}

}  // namespace

LinkResult<LinkKey> load_or_create_link_key(const fs::path& path, const std::function<void()>& before_create) {
  auto first = read_link_key(path);
  if (!first) return link_fail(std::move(first.error()));
  if (*first) return **first;

  LinkKey fresh;
  if (auto r = crypto::random_bytes(fresh); !r) return link_fail(LinkError::key(r.error().to_string()));
  if (before_create) before_create();
  auto created = state::create_secret_file(path, fresh);
  if (created) return fresh;
  OPENSSL_cleanse(fresh.data(), fresh.size());
  if (created.error().os_code() != EEXIST) return link_fail(LinkError::key(created.error().to_string()));

  // Another process created the key in the meantime: use theirs.
  auto again = read_link_key(path);
  if (!again) return link_fail(std::move(again.error()));
  if (!*again) {
    return link_fail(LinkError::key(Error::os(ENOENT).context(path_context("reading {}", path)).to_string()));
  }
  return **again;
}

}  // namespace lk::proglink
