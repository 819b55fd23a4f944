#include "runner/upload/content_pass.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/codec/hex.hpp"
#include "common/crypto/sha256.hpp"
#include "runner/upload/hashing.hpp"
#include "testing/async.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

using lk::testing::make_temp_dir;
using lk::testing::run_async;
using lk::testing::write_file;

// OpenSSL is set up by its first use, and the thread that does it keeps state that OpenSSL's
// clean-up at exit frees only for the main thread. Left to the pass, a pool thread would do it
// and the run would end on a leak report; so the main thread hashes first.
class CryptoOnMainThread : public ::testing::Environment {
 public:
  void SetUp() override { (void)crypto::sha256(ByteView{}); }
};
const auto* const kCryptoOnMainThread = ::testing::AddGlobalTestEnvironment(new CryptoOnMainThread);

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + seed) & 0xff);
  return s;
}

// The pass against one-shot digests and checks of the same bytes: the whole file, then each
// piece, across the edges where a piece or the file ends.
TEST(ContentPass, WholeAndChunkDigestsMatchOneShotDigests) {
  const auto dir = make_temp_dir();
  struct Case {
    std::size_t size;
    std::uint64_t chunk_bytes;
  };
  const Case cases[] = {{0, 1000},           {1, 1000},           {999, 1000},       {1000, 1000},
                        {1001, 1000},        {3000, 1000},        {3005, 1000},      {5, 1},
                        {10 << 20, 4 << 20}, {12 << 20, 4 << 20}, {3 << 20, 4 << 20}};
  unsigned seed = 0;
  for (const Case& c : cases) {
    const std::string bytes = pattern(c.size, ++seed);
    write_file(dir / "f", bytes);
    auto got = run_async(hash_content(dir / "f", c.chunk_bytes));
    ASSERT_TRUE(got && *got) << c.size;
    const ContentDigests& d = **got;
    EXPECT_EQ(d.sha256, crypto::sha256_hex(as_bytes(bytes))) << c.size;
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.chunk_bytes, c.chunk_bytes);
    ASSERT_EQ(d.chunks.size(), (c.size + c.chunk_bytes - 1) / c.chunk_bytes) << c.size;
    for (std::size_t i = 0; i < d.chunks.size(); ++i) {
      const std::string_view piece = std::string_view(bytes).substr(i * c.chunk_bytes, c.chunk_bytes);
      EXPECT_EQ(d.chunks[i].sha256, crypto::sha256(as_bytes(piece))) << c.size << " chunk " << i;
      EXPECT_EQ(d.chunks[i].check, chunk_check(piece)) << c.size << " chunk " << i;
    }
  }
}

// A plan whose one chunk is far larger than the file needs no buffer of that size.
TEST(ContentPass, AChunkFarLargerThanTheFileIsOnePiece) {
  const auto dir = make_temp_dir();
  const std::string bytes = pattern(3000, 9);
  write_file(dir / "f", bytes);
  auto got = run_async(hash_content(dir / "f", std::uint64_t{1} << 50));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size, 3000u);
  ASSERT_EQ((*got)->chunks.size(), 1u);
  EXPECT_EQ((*got)->chunks[0].sha256, crypto::sha256(as_bytes(bytes)));
  EXPECT_EQ((*got)->sha256, crypto::sha256_hex(as_bytes(bytes)));
}

TEST(ContentPass, AMissingFileIsTheSystemError) {
  const auto dir = make_temp_dir();
  auto got = run_async(hash_content(dir / "gone", 1000));
  ASSERT_TRUE(got);  // the pool ran the work
  ASSERT_FALSE(*got);
  EXPECT_NE(got->error().to_string().find("(os error 2)"), std::string::npos) << got->error().to_string();
}

// Digests serve a plan only where its chunks are the pass's chunks.
TEST(ContentPass, CoversOnlyPlansWithTheSameChunks) {
  ContentDigests d;
  d.size = 10 << 20;
  d.chunk_bytes = 4 << 20;
  struct Case {
    std::uint64_t size, chunk_bytes;
    bool covered;
  };
  const Case cases[] = {
      {10 << 20, 4 << 20, true},        // the same plan
      {10 << 20, 1 << 20, false},       // other edges
      {10 << 20, 8 << 20, false},       //
      {10 << 20, 0, false},             // no plan
      {(10 << 20) + 1, 4 << 20, false}, // another length
  };
  for (const Case& c : cases) EXPECT_EQ(d.covers(c.size, c.chunk_bytes), c.covered) << c.size << " " << c.chunk_bytes;

  // A file that fits in one chunk has that one chunk under any larger size too.
  d.size = 1000;
  EXPECT_TRUE(d.covers(1000, 1 << 30));
  EXPECT_TRUE(d.covers(1000, 1000));
  EXPECT_FALSE(d.covers(1000, 999));
  d.size = 0;
  EXPECT_TRUE(d.covers(0, 1));
}

}  // namespace
}  // namespace lk::upload
