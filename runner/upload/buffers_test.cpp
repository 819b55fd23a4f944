#include "runner/upload/buffers.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace lk::upload {
namespace {

// A shared buffer comes back when its last holder lets go, on any thread, and the next take
// of that size gets the same storage instead of new memory.
TEST(BufferPool, SharedBytesComeBackForTheNextTake) {
  auto pool = BufferPool::create(2);
  std::string first = pool->take(1000);
  ASSERT_EQ(first.size(), 1000u);
  first.assign(1000, 'x');
  const char* storage = first.data();
  auto shared = pool->share(std::move(first));
  EXPECT_EQ(*shared, std::string(1000, 'x'));
  auto copy = shared;
  shared.reset();
  EXPECT_NE(pool->take(1000).data(), storage) << "came back while still held";
  std::thread([held = std::move(copy)]() mutable { held.reset(); }).join();
  std::string again = pool->take(600);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.size(), 600u);
}

// Every size is exact, the small ones that a string keeps in place or grows from there too.
TEST(BufferPool, TakesExactlyTheSizeAsked) {
  auto pool = BufferPool::create(1);
  for (std::size_t n : {0, 1, 15, 16, 20, 29, 30, 31, 4096}) {
    EXPECT_EQ(pool->take(n).size(), n);
    pool->give_back(pool->take(n));
    EXPECT_EQ(pool->take(n).size(), n) << "from the pool";
  }
}

TEST(BufferPool, KeepsAtMostItsCountAndOnlyBigEnoughBuffersServe) {
  auto pool = BufferPool::create(1);
  std::string a = pool->take(100), b = pool->take(100);
  const char* kept = a.data();
  pool->give_back(std::move(a));
  pool->give_back(std::move(b));  // one too many: freed
  EXPECT_NE(pool->take(1 << 20).data(), kept);  // too small to serve
  const std::string reused = pool->take(50);
  EXPECT_EQ(reused.data(), kept);
  EXPECT_NE(pool->take(50).data(), kept);  // the pool is empty again
}

}  // namespace
}  // namespace lk::upload
