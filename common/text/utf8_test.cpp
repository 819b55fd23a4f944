#include "common/text/utf8.hpp"

#include <gtest/gtest.h>

namespace lk::text {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Grüße \xE2\x82\xAC \xF0\x9F\x8E\xB8", true},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"abc\xE2\x82", false},       // cut short
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A cut-short three-byte sequence is one subpart, then the next byte starts afresh.
  EXPECT_EQ(lossy_utf8("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("ok \xEF\xBF\xBD"), "ok \xEF\xBF\xBD");
}

TEST(Utf8, DebugQuote) {
  EXPECT_EQ(debug_quote("C:\\Users\\x"), "\"C:\\\\Users\\\\x\"");
  EXPECT_EQ(debug_quote("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
  EXPECT_EQ(debug_quote(std::string("a\x01\x7f\0", 4)), "\"a\\u{1}\\u{7f}\\0\"");
  EXPECT_EQ(debug_quote("Grüße"), "\"Grüße\"");
}

TEST(Utf8, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space("  ~/Done \t"), "~/Done");
  EXPECT_EQ(trim_white_space("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_EQ(trim_white_space("a b"), "a b");
}

TEST(Utf8, ScalarCount) {
  EXPECT_EQ(scalar_count("Grüße"), 5u);
  EXPECT_EQ(scalar_count("\xF0\x9F\x8E\xB8"), 1u);
}

TEST(Utf8, StripTerminalControls) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"https://band.example/pair", "https://band.example/pair"},
      {"Caf\xC3\xA9 \xE2\x80\x94 ok", "Caf\xC3\xA9 \xE2\x80\x94 ok"},
      {"a\x1b[31;1mb\x1b[0mc", "abc"},                    // CSI with parameters
      {"a\x1b[?25lb", "ab"},                               // private CSI
      {"a\x1b]0;title\x07" "b", "ab"},                        // OSC ended by BEL
      {"a\x1b]8;;https://evil/\x1b\\b", "ab"},             // OSC ended by ESC backslash
      {"a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},                  // DCS
      {"a\x1b" "7b\x1b" "cc", "abc"},                       // two-character escapes
      {"a\xC2\x9B" "2Jb", "ab"},                            // C1 CSI
      {"a\xC2\x9D" "0;t\xC2\x9C" "b", "ab"},                // C1 OSC ended by C1 ST
      {"a\r\nb\tc\x08" "d\x7f" "e\xC2\x85" "f", "abcdef"},  // lone controls
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                   // ill-formed byte
      {"a\x1b", "a"},                                       // a lone ESC at the end
      {"a\x1b]unterminated", "a"},
  };
  for (const Row& r : rows) EXPECT_EQ(strip_terminal_controls(r.in), r.out) << debug_quote(r.in);
}

}  // namespace
}  // namespace lk::text
