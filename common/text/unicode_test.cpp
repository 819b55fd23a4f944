#include "common/text/unicode.hpp"

#include <gtest/gtest.h>

namespace lk::text {
namespace {

TEST(Unicode, LowerCaseFollowsUnicode) {
  EXPECT_EQ(unicode_lower("ΟΔΟΣ Äb"), "οδος äb");
  EXPECT_EQ(unicode_lower("ARDOUR"), "ardour");
  EXPECT_EQ(unicode_lower("İ"), "i\xcc\x87");  // full mapping: one letter becomes two
}

TEST(Unicode, UpperCaseFollowsUnicode) {
  EXPECT_EQ(unicode_upper("ß"), "SS");  // full mapping: one letter becomes two
  EXPECT_EQ(unicode_upper("émile"), "ÉMILE");
}

TEST(Unicode, LettersAndNumbers) {
  for (char32_t c : {U'a', U'Z', U'ö', U'9', U'²', U'Ⅻ', U'中'}) EXPECT_TRUE(is_letter_or_number(c)) << int(c);
  for (char32_t c : {U' ', U'-', U'—', U'(', U'#', U'\u00a0', U'\u0301'}) EXPECT_FALSE(is_letter_or_number(c)) << int(c);
}

}  // namespace
}  // namespace lk::text
