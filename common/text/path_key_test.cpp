#include "common/text/path_key.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/text/utf8.hpp"

namespace lk::text {
namespace {

using namespace std::string_literals;

TEST(PathKey, ValidTextIsItsOwnKeyAndOtherBytesAreEscaped) {
  struct Case {
    std::string bytes;
    std::string key;
  };
  const Case cases[] = {
      {"/music/take.dawproject", "/music/take.dawproject"},
      {"", ""},
      {"/m\xC3\xBCsik/Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8E\xB8.dawproject",
       "/m\xC3\xBCsik/Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8E\xB8.dawproject"},
      // A replacement character written in the name is valid text, not an escape.
      {"/m/take\xEF\xBF\xBD.dawproject", "/m/take\xEF\xBF\xBD.dawproject"},
      // Backslashes and "\x" in valid names stay as they are.
      {"/m/take\\xFF.dawproject", "/m/take\\xFF.dawproject"},
      {"/m/take\xFF.dawproject", "/m/take\0\\xFF.dawproject"s},
      {"/m/take\xFE.dawproject", "/m/take\0\\xFE.dawproject"s},
      // A truncated sequence: each of its bytes on its own; valid text around it kept.
      {"a\xE2\x82" "b\xC3\xA9", "a\0\\xE2\0\\x82b\xC3\xA9"s},
      // Latin-1 bytes from an old file system.
      {"/m/Caf\xE9", "/m/Caf\0\\xE9"s},
      // Surrogates and overlong forms are not text.
      {"\xED\xA0\x80", "\0\\xED\0\\xA0\0\\x80"s},
      {"\xC0\xAF", "\0\\xC0\0\\xAF"s},
      // A NUL byte (no path has one) is escaped too, so escapes stay unambiguous.
      {"a\0b"s, "a\0\\x00b"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_text(c.bytes), c.key) << debug_quote(c.bytes);
    EXPECT_TRUE(is_valid_utf8(key_text(c.bytes))) << debug_quote(c.bytes);
    EXPECT_EQ(key_bytes(c.key), c.bytes) << debug_quote(c.bytes);
  }
  EXPECT_EQ(path_key(std::filesystem::path("/m/take\xFF.dawproject")), "/m/take\0\\xFF.dawproject"s);
}

TEST(PathKey, NamesThatDifferOnlyInInvalidBytesKeepDifferentKeys) {
  const std::string names[] = {"take\xFF.dawproject", "take\xFE.dawproject", "take\xEF\xBF\xBD.dawproject",
                               "take.dawproject",    "take\\xFF.dawproject", "take\xFF\xFE.dawproject",
                               "take\xFE\xFF.dawproject"};
  std::set<std::string> keys;
  for (const auto& n : names) keys.insert(key_text(n));
  EXPECT_EQ(keys.size(), std::size(names));
  // The lossy text, which used to be the key, gives the first three one text.
  EXPECT_EQ(lossy_utf8(names[0]), lossy_utf8(names[1]));
  EXPECT_EQ(lossy_utf8(names[0]), lossy_utf8(names[2]));
}

TEST(PathKey, TextsThatNoPathGivesAreNoKeys) {
  const std::string not_keys[] = {
      "a\0b"s,                // a NUL without the escape
      "a\0\\x4"s,             // cut short
      "a\0\\xff"s,            // lowercase digits are not the escape's form
      "a\0\\x41"s,            // 'A' is valid text and never escaped
      "\0\\xC3\0\\xA9"s,      // together these bytes are the valid "é"
      "take\xFF",             // raw invalid bytes are not a key
  };
  for (const auto& k : not_keys) EXPECT_FALSE(key_bytes(k)) << debug_quote(k);
}

TEST(PathKey, DisplayIsTheLossyTextOfThePath) {
  EXPECT_EQ(key_display("/m/take\0\\xFF.dawproject"s), "/m/take\xEF\xBF\xBD.dawproject");
  EXPECT_EQ(key_display("/m/take.dawproject"), "/m/take.dawproject");
  EXPECT_EQ(key_display(key_text("a\xE2\x82" "b")), lossy_utf8("a\xE2\x82" "b"));
}

}  // namespace
}  // namespace lk::text
