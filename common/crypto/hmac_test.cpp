/*
 * Checks HMAC-SHA256 against published vectors and the byte comparison on equal, differing and
 * empty inputs. The two small helpers turn literals into owned byte strings for the vector table.
 */
#include "common/crypto/hmac.hpp"

#include <gtest/gtest.h>

#include "common/codec/hex.hpp"

namespace lk::crypto {
namespace {

// Dereferences the result unchecked, so it suits just literals known to be valid hex.
Bytes hex(std::string_view h) { return *codec::hex_decode(h); }
// Copies the viewed characters, so the result does not depend on the lifetime of t.
Bytes text(std::string_view t) {
  ByteView b = as_bytes(t);
  return Bytes(b.begin(), b.end());
}

// RFC 4231 test cases 1, 2, 3, 6 and 7: short, text and binary keys, and keys longer than a
// block (hashed first).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    Bytes key;
    Bytes message;
    const char* mac;
  };
  // The parentheses matter: Bytes(20, 0x0b) is twenty bytes of 0x0b, while braces would make the
  // two bytes 20 and 0x0b.
  const Case cases[] = {
      {Bytes(20, 0x0b), hex("4869205468657265"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {hex("4a656665"), hex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Bytes(131, 0xaa),
       hex("54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669"
           "727374"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       text("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
            "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::hex_encode(hmac_sha256(c.key, c.message)), c.mac);
}

TEST(HmacSha256, EmptyKeyAndMessage) {
  // Both views are empty and have a null data pointer, which must still count as a key of length
  // zero.
  EXPECT_EQ(codec::hex_encode(hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// The differing byte sits once at the end and once at the start, so a comparison that skipped
// either end would be caught. The shorter input is a prefix of the longer and must still differ.
TEST(EqualConstantTime, LengthAndEveryByteCount) {
  Bytes a{1, 2, 3};
  EXPECT_TRUE(equal_constant_time(a, Bytes{1, 2, 3}));
  EXPECT_FALSE(equal_constant_time(a, Bytes{1, 2, 4}));
  EXPECT_FALSE(equal_constant_time(a, Bytes{0, 2, 3}));
  EXPECT_FALSE(equal_constant_time(a, Bytes{1, 2}));
  EXPECT_TRUE(equal_constant_time({}, {}));
}

}  // namespace
}  // namespace lk::crypto
