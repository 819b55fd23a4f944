/*
 * Pins the hex text of a few bytes, the acceptance of both letter cases, and the error reported
 * for each kind of bad text.
 */
#include "common/codec/hex.hpp"

#include <gtest/gtest.h>

namespace lk::codec {
namespace {

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  Bytes b = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(b), "000fa5ff");
  EXPECT_EQ(hex_decode("000fa5ff"), b);
  EXPECT_EQ(hex_decode("000FA5FF"), b);
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Hex, RefusesOddLengthAndForeignCharacters) {
  // The length is judged before the digits: " 0a" has three characters and reports the odd length,
  // not the space, while "0x0a" has an even length and fails on its "x".
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"abc", "odd number of hex digits"}, {"0g", "invalid hex digit"}, {" 0a", "odd number of hex digits"},
      {"0x0a", "invalid hex digit"},       {"0a ", "odd number of hex digits"}, {"-1", "invalid hex digit"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  EXPECT_TRUE(is_hex_digits("09afAF"));
  EXPECT_FALSE(is_hex_digits("09ag"));
}

}  // namespace
}  // namespace lk::codec
