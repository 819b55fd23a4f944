// SHA-256 through OpenSSL's EVP interface (which uses the processor's SHA instructions).
//
// `Sha256` hashes a stream: feed it any number of `update` calls, then `finish` once. It is
// movable, not copyable, and not for concurrent use; separate objects are independent. The
// one-shot `sha256` and `sha256_hex` are thread-safe. OpenSSL refusing to set up or run its
// built-in SHA-256 is a broken installation, not an input error, so it aborts the program.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/codec/bytes.hpp"

namespace lk::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(ByteView data);
  // The digest of everything fed so far; the object is then reset for a new stream.
  Sha256Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Sha256Digest sha256(ByteView data);
// Lowercase hexadecimal digest, 64 characters.
std::string sha256_hex(ByteView data);

}  // namespace lk::crypto
