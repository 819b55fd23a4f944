/*
 * Checks SHA-256 against known digests, then checks that feeding data in pieces gives the same
 * digest as feeding it at once. The last test also reuses one object for a second stream.
 */
#include "common/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include "common/codec/hex.hpp"

namespace lk::crypto {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(as_bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes long: the padding needs at least 9 more, and 65 exceeds the 64-byte block, so a
  // second block is hashed.
  EXPECT_EQ(sha256_hex(as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, StreamingEqualsOneShotAtEverySplit) {
  std::string data(1000, '\0');
  // The pattern repeats after 256 bytes, so neighbouring 64-byte blocks differ and a lost or
  // swapped one would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  Sha256Digest whole = sha256(as_bytes(data));
  // The cuts lie at both ends and around the 64-byte block boundary. Cuts 0 and 1000 make one of
  // the updates empty.
  for (size_t cut : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(65), size_t(999), size_t(1000)}) {
    Sha256 h;
    h.update(as_bytes(std::string_view(data).substr(0, cut)));
    h.update(as_bytes(std::string_view(data).substr(cut)));
    EXPECT_EQ(h.finish(), whole) << cut;
  }
}

TEST(Sha256, MillionAsInChunksAndResetAfterFinish) {
  Sha256 h;
  std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) h.update(as_bytes(chunk));
  EXPECT_EQ(codec::hex_encode(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The object starts a new stream after finish.
  h.update(as_bytes("abc"));
  EXPECT_EQ(codec::hex_encode(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace lk::crypto
