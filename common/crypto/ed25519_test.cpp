/*
 * Checks key derivation, signing and verification against published vectors, then checks that
 * verification fails once any one of message, signature or key is changed. The last test builds
 * two signatures that a lax verifier would accept and expects both to be refused.
 */
#include "common/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/codec/hex.hpp"

namespace lk::crypto {
namespace {

// Decodes a constant of exactly N bytes. A bad constant records a test failure and yields zeros,
// so the copy cannot overrun the array.
template <size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view h) {
  auto b = codec::hex_decode(h);
  EXPECT_TRUE(b && b->size() == N) << h;
  std::array<std::uint8_t, N> out{};
  if (b && b->size() == N) std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// Published Ed25519 test vectors (seed, public key, message, signature).
struct Vector {
  std::string_view seed, pub, msg, sig;
} const kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, MatchesPublishedVectors) {
  for (const auto& v : kVectors) {
    auto seed = from_hex<32>(v.seed);
    // The first vector has an empty message, which decodes to an empty byte string and not to an
    // error.
    auto msg = *codec::hex_decode(v.msg);
    EXPECT_EQ(codec::hex_encode(ed25519_public_key(seed)), v.pub);
    EXPECT_EQ(codec::hex_encode(ed25519_sign(seed, msg)), v.sig);
    EXPECT_TRUE(ed25519_verify(from_hex<32>(v.pub), msg, from_hex<64>(v.sig)));
  }
}

TEST(Ed25519, RefusesAlteredMessagesSignaturesAndKeys) {
  // Any fixed seed serves; Ed25519 signing is deterministic, so each run checks the same
  // signature.
  Ed25519Seed seed{};
  seed[0] = 1;
  auto pub = ed25519_public_key(seed);
  Bytes msg = {1, 2, 3};
  auto sig = ed25519_sign(seed, msg);
  ASSERT_TRUE(ed25519_verify(pub, msg, sig));

  Bytes other = {1, 2, 4};
  EXPECT_FALSE(ed25519_verify(pub, other, sig));
  auto bad_sig = sig;
  // Flips one bit in the first half of the signature, which encodes the point R; the scalar S
  // fills bytes 32 to 63.
  bad_sig[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, msg, bad_sig));
  auto bad_pub = pub;
  bad_pub[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(bad_pub, msg, sig));
}

TEST(Ed25519, StrictVerifierRefusesSmallOrderKeyAndNonCanonicalS) {
  // The identity point as public key with R = identity and S = 0 "verifies" any message
  // under a lax verifier.
  Ed25519PublicKey identity{};
  // A point is encoded as its y coordinate, least significant byte first. The identity has y = 1,
  // hence a single leading 1.
  identity[0] = 1;
  Ed25519Signature forged{};
  forged[0] = 1;
  EXPECT_FALSE(ed25519_verify(identity, as_bytes("anything"), forged));

  // S + L (the group order) is the same scalar mod L but not the canonical encoding.
  auto seed = from_hex<32>(kVectors[0].seed);
  auto sig = from_hex<64>(kVectors[0].sig);
  // Least significant byte first, the same order as S in the signature.
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds byte by byte with a carry of 0 or 1. The first step is 0x5f + 0xed = 0x14c, which
    // stores 0x4c and carries 1. The top byte of S is 0x0b, so adding 0x10 there leaves no carry
    // and the sum fits in 32 bytes.
    unsigned s = sig[32 + i] + kOrder[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  // The key and the empty message are those of the vector, so the changed S is the one reason to
  // refuse.
  EXPECT_FALSE(ed25519_verify(ed25519_public_key(seed), Bytes{}, sig));
}

}  // namespace
}  // namespace lk::crypto
