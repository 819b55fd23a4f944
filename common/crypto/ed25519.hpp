// Ed25519 signatures through libsodium.
//
// A key is handled as its 32-byte seed; the public key and the expanded secret key are
// derived from it when needed (the expanded form is wiped after each signature).
// `ed25519_verify` is strict: it refuses non-canonical signatures and small-order public keys
// and points, as libsodium's verifier does.
//
// Thread-safe (libsodium is initialised once, on first use).
#pragma once

#include <array>
#include <cstdint>

#include "common/codec/bytes.hpp"

namespace lk::crypto {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message);
bool ed25519_verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature);

}  // namespace lk::crypto
