// HMAC-SHA256 (RFC 2104 over SHA-256): 64-byte blocks, a key longer than 64 bytes is hashed
// first. Through OpenSSL's one-shot HMAC.
//
// Pure and thread-safe. OpenSSL failing to compute it is a broken installation, so it aborts
// the program, like `sha256`.
#pragma once

#include "common/codec/bytes.hpp"
#include "common/crypto/sha256.hpp"

namespace lk::crypto {

Sha256Digest hmac_sha256(ByteView key, ByteView message);

// True when `a` and `b` have the same length and the same bytes; the bytes are compared over
// the whole length without stopping at the first difference (for secrets and proofs).
bool equal_constant_time(ByteView a, ByteView b);

}  // namespace lk::crypto
