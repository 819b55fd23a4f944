#include "common/crypto/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace lk::crypto {
namespace {

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
  std::vector<std::uint8_t> a(4096, 0), b(4096, 0);
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(a, b);
  // A byte that stayed zero in the last 64 positions of both buffers would hint at a short fill.
  EXPECT_FALSE(std::all_of(a.end() - 64, a.end(), [](auto v) { return v == 0; }));
  EXPECT_TRUE(random_bytes(std::span<std::uint8_t>()));
}

}  // namespace
}  // namespace lk::crypto
