#include "runner/proglink/key_file.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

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

std::string key_io_text(const fs::path& path, std::string_view action, int err) {
  return Error::os(err).context(path_context(action, path)).to_string();
}

// The key, `key` "{} is not 32 bytes", or nullopt with `*missing` set when the name does not
// exist. At most 33 bytes are read: enough to tell a longer file.
LinkResult<std::optional<LinkKey>> read_link_key(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<LinkKey>();
    return link_fail(LinkError::key(key_io_text(path, "reading {}", errno)));
  }
  Wiped buf;
  std::size_t got = 0;
  int err = 0;
  while (got < sizeof buf.bytes) {
    ssize_t n = ::read(fd, buf.bytes + got, sizeof buf.bytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) return link_fail(LinkError::key(key_io_text(path, "reading {}", err)));
  if (got != 32) return link_fail(LinkError::key(text::path_lossy(path) + " is not 32 bytes"));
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
  if (!*again) return link_fail(LinkError::key(key_io_text(path, "reading {}", ENOENT)));
  return **again;
}

}  // namespace lk::proglink
