/*
 * Checks that the Base64 encoder and decoder undo each other and that malformed or non-canonical
 * text is refused. Fixed vectors pin the exact output, a growing buffer covers the round trip in
 * both alphabets, and a table of bad texts pins the error message for each kind of fault. The
 * padding mode is an argument of its own, so the same text can pass in one mode and fail in
 * another.
 */
#include "common/codec/base64.hpp"

#include <gtest/gtest.h>

namespace lk::codec {
namespace {

using A = Base64Alphabet;

// The inputs grow from zero to six bytes, so each remainder modulo 3 occurs: one left-over byte
// gives two characters and "==", two give three characters and "=", none gives no padding.
TEST(Base64, EncodesRfcVectorsWithAndWithoutPadding) {
  struct Case {
    std::string_view in, padded, bare;
  } cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.in)), c.padded) << c.in;
    EXPECT_EQ(base64_encode(as_bytes(c.in), A::standard, false), c.bare) << c.in;
    auto back = base64_decode(c.padded);
    // A fatal check, because the next line dereferences the result.
    ASSERT_TRUE(back) << c.padded;
    EXPECT_EQ(as_chars(*back), c.in);
    auto bare = base64_decode(c.bare, A::standard, Padding::forbidden);
    ASSERT_TRUE(bare) << c.bare;
    EXPECT_EQ(as_chars(*bare), c.in);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // These bytes split into the 6-bit groups 62, 63, 62, 63, the two values whose characters differ
  // between the alphabets.
  Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(b), "+/+/");
  EXPECT_EQ(base64_encode(b, A::url_safe), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", A::url_safe), b);
  EXPECT_FALSE(base64_decode("-_-_", A::standard));
  EXPECT_FALSE(base64_decode("+/+/", A::url_safe));
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  Bytes b;
  for (int i = 0; i < 256; ++i) {
    // 7 is odd, so i * 7 + 3 modulo 256 takes each byte value once in 256 rounds, while the length
    // grows from 1 to 256.
    b.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    for (A a : {A::standard, A::url_safe}) {
      EXPECT_EQ(base64_decode(base64_encode(b, a), a), b);
      EXPECT_EQ(base64_decode(base64_encode(b, a, false), a, Padding::forbidden), b);
    }
  }
}

TEST(Base64, RefusesNonCanonicalAndMalformedText) {
  // "Zh" holds the byte of "f" plus four left-over bits 0001, which a canonical text leaves at
  // zero. "Zm9vY" ends in a lone character, whose 6 bits cannot fill a byte.
  struct Case {
    std::string_view text;
    Padding padding;
    std::string_view error;
  } cases[] = {
      {"Zh==", Padding::required, "non-zero trailing bits in base64"},  // "Zg==" is the canonical form
      {"Zm9=", Padding::required, "non-zero trailing bits in base64"},
      {"Zh", Padding::forbidden, "non-zero trailing bits in base64"},
      {"Zg", Padding::required, "invalid base64 padding"},
      {"Zg==", Padding::forbidden, "invalid base64 padding"},
      {"Zg=", Padding::optional, "invalid base64 padding"},
      {"Zg===", Padding::optional, "invalid base64 padding"},
      {"Zm9v=", Padding::optional, "invalid base64 padding"},
      {"Z===", Padding::optional, "invalid base64 padding"},
      {"Zg==Zg==", Padding::required, "invalid base64 padding"},
      {"Zm9vY", Padding::forbidden, "invalid base64 length"},
      {"Zm 9v", Padding::optional, "invalid base64 character"},
      {"Zm9v\n", Padding::optional, "invalid base64 character"},
      {"Zm9*", Padding::optional, "invalid base64 character"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, A::standard, c.padding);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(Base64, OptionalPaddingAcceptsBothForms) {
  EXPECT_EQ(base64_decode("Zm8=", A::standard, Padding::optional), base64_decode("Zm8", A::standard, Padding::optional));
  EXPECT_TRUE(base64_decode("", A::standard, Padding::optional));
}

}  // namespace
}  // namespace lk::codec
