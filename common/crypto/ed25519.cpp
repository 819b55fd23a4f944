/*
 * Derives public keys, signs and verifies through libsodium, starting from the seed on each call.
 * Deriving and signing both expand the seed into a short-lived key pair; verifying needs no secret
 * and just makes sure the library is initialised.
 */
#include "common/crypto/ed25519.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace lk::crypto {
namespace {

// The header writes these sizes as plain numbers. If libsodium's differed, it would read or write
// past the arrays, so a mismatch stops the build.
static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);

// The static's initialiser runs once even when several threads arrive together. sodium_init
// returns 1 if the library was already set up, so just a negative result is a failure.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fprintf(stderr, "fatal: libsodium failed to initialise\n");
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// The seed expanded to libsodium's 64-byte secret key; wiped when it goes out of scope.
struct ExpandedKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  explicit ExpandedKey(const Ed25519Seed& seed) {
    ensure_sodium();
    crypto_sign_seed_keypair(pk, sk, seed.data());
  }
  // A plain memset of a dying buffer may be optimised away; sodium_memzero is not.
  ~ExpandedKey() { sodium_memzero(sk, sizeof sk); }
  ExpandedKey(const ExpandedKey&) = delete;
  ExpandedKey& operator=(const ExpandedKey&) = delete;
};

}  // namespace

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
  ExpandedKey k(seed);
  Ed25519PublicKey out;
  std::copy(std::begin(k.pk), std::end(k.pk), out.begin());
  return out;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  ExpandedKey k(seed);
  Ed25519Signature sig;
  // The null pointer skips the length output, as a detached signature has a fixed size.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), k.sk);
  return sig;
}

bool ed25519_verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace lk::crypto
