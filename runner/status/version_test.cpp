/*
 * Checks version reading, ordering, the verdicts drawn from server data and the whole-word search,
 * all through plain calls with literal texts. The cases sit mostly at the edges: suffixes, the
 * 32-bit limit, Unicode white space and texts that do not read.
 */
#include "runner/status/version.hpp"

#include <gtest/gtest.h>

namespace lk::status {
namespace {

using V = std::optional<Version>;

// 4294967295 is the largest number a part may hold; one more refuses the whole text.
TEST(ParseVersion, ReadsAndRefuses) {
  const struct {
    std::string_view text;
    V want;
  } cases[] = {
      {"0.3.12", Version{0, 3, 12}},
      {"0.3.12\n", Version{0, 3, 12}},
      {" 0.3.12\n", Version{0, 3, 12}},
      {"\u00A00.3.12\u3000", Version{0, 3, 12}},
      {"0.3.12-beta.1", Version{0, 3, 12}},
      {"0.3.12+build.7", Version{0, 3, 12}},
      {"01.002.0003", Version{1, 2, 3}},
      {"4294967295.0.0", Version{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.3 -rc", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"", std::nullopt},
      {"1.2.+3", std::nullopt},
  };
  // The text is printed on failure because all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(ParseVersion, Compares) {
  // Parts compare as numbers: 9 is below 10, although "9" sorts after "10" as text.
  EXPECT_TRUE(version_older_than("0.9.9", "0.10.0"));
  EXPECT_FALSE(version_older_than("0.10.0", "0.9.9"));
  EXPECT_FALSE(version_older_than("0.3.12", "0.3.12"));
  // The suffix is cut before comparing, so a pre-release equals its release in both directions.
  EXPECT_FALSE(version_older_than("0.3.12-rc", "0.3.12"));
  EXPECT_FALSE(version_older_than("0.3.12", "0.3.12-rc"));
  EXPECT_TRUE(version_older_than("1.9.9", "2.0.0"));
  // An unreadable text gives false on either side, so a false result does not mean "same or
  // newer".
  for (auto [a, b] : {std::pair{"", "1.0.0"}, {"1.0.0", ""}, {"x", "1.0.0"}, {"1.0.0", "x"}})
    EXPECT_FALSE(version_older_than(a, b)) << a << " vs " << b;
}

TEST(ParseVersion, ServerVerdicts) {
  api::Meta meta;
  EXPECT_FALSE(below_minimum_version(meta, "0.3.12"));  // no minimum
  // A minimum that is set but does not read counts the same as no minimum.
  meta.min_runner_version = "junk";
  EXPECT_FALSE(below_minimum_version(meta, "0.3.12"));
  meta.min_runner_version = "0.4.0";
  EXPECT_TRUE(below_minimum_version(meta, "0.3.12"));
  EXPECT_FALSE(below_minimum_version(meta, "0.4.0"));

  EXPECT_FALSE(older_than_latest(meta, "0.3.12"));  // no release named
  meta.latest_runner = api::Latest{};
  meta.latest_runner->version = "0.3.13";
  EXPECT_TRUE(older_than_latest(meta, "0.3.12"));
  EXPECT_FALSE(older_than_latest(meta, "0.3.13"));
}

TEST(ListContainsWord, WholeWordsOnly) {
  EXPECT_TRUE(list_contains_word("larkspire 0.3.13\n", "0.3.13"));
  EXPECT_TRUE(list_contains_word("0.3.13", "0.3.13"));
  // The separators are several bytes long in UTF-8, so the word's start and end must fall on
  // character boundaries.
  EXPECT_TRUE(list_contains_word("a\u3000\u00A00.3.13\r\n", "0.3.13"));
  // Unlike the parser, the search cuts no suffix: "0.3.13-beta" is one word and differs.
  EXPECT_FALSE(list_contains_word("larkspire 0.3.13-beta\n", "0.3.13"));
  EXPECT_FALSE(list_contains_word("larkspire 0.3.13,\n", "0.3.13"));
  EXPECT_FALSE(list_contains_word("Larkspire", "larkspire"));
  EXPECT_FALSE(list_contains_word("", "0.3.13"));
}

}  // namespace
}  // namespace lk::status
