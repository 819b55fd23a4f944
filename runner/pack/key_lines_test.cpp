#include "runner/pack/key_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lk::upload {
namespace {

using namespace std::string_literals;

// Lines keep every byte, and their order is the order of the same lines as strings: the
// session key digests them in that order, so it must not change with the storage.
TEST(KeyLines, KeepEveryByteAndSortAsStrings) {
  const std::vector<std::string> lines = {
      "route B|false", "", "region A|\n|x", "\xff high", "a\0b"s, "a", "route B|false", "\x7f", "a\0"s, "\x80",
  };
  KeyLines kept;
  for (const auto& l : lines) kept.push_back(l);
  ASSERT_EQ(kept.size(), lines.size());
  EXPECT_EQ(kept, lines);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(kept[i], lines[i]) << i;

  std::vector<std::string> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> by_order;
  for (std::uint32_t i : kept.sorted_order()) by_order.emplace_back(kept[i]);
  EXPECT_EQ(by_order, sorted);
}

TEST(KeyLines, LinesWrittenInPiecesEqualWholeOnes) {
  KeyLines pieces;
  pieces.reserve(3, 16);
  pieces.append("route ");
  pieces.append("Bass");
  pieces.append("|true");
  pieces.end_line();
  pieces.end_line();  // an empty line
  pieces.push_back("rate 48000");
  EXPECT_EQ(pieces, (KeyLines{"route Bass|true", "", "rate 48000"}));
  EXPECT_NE(pieces, (KeyLines{"route Bass|true", "rate 48000"}));
  EXPECT_NE(pieces, (KeyLines{"route Bass|tru", "e", "rate 48000"}));
  EXPECT_EQ(pieces.back(), "rate 48000");
  EXPECT_TRUE(KeyLines().empty());
  EXPECT_TRUE(KeyLines().sorted_order().empty());
}

}  // namespace
}  // namespace lk::upload
