#include "runner/upload/content_pass.hpp"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/async/blocking.hpp"
#include "common/codec/hex.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/upload/buffers.hpp"
#include "runner/upload/hashing.hpp"

namespace lk::upload {
namespace {

// Pieces read whose digests are still to come: enough that the whole-file digest or a piece's
// own digest kept waiting a moment by a busy machine does not stall the reader, within about
// 16 MiB of pieces (at least one piece, whatever the chunk size).
constexpr std::size_t kPiecesAwaitingDigest = 4;
constexpr std::uint64_t kAwaitingBytes = 16 << 20;

// The chunk digests as the pool's jobs deliver them, in any order, and the whole-file digest,
// which only the pass's hashing thread touches until no piece is in flight. A piece is in
// flight until both of its digests have taken it (`holders`, by piece, under the mutex).
struct Slots {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t in_flight = 0;
  std::vector<ChunkSums> chunks;
  std::vector<std::uint8_t> holders;
  crypto::Sha256 whole;

  // With the mutex held: one digest is done with piece `index`.
  void release(std::size_t index) {
    if (--holders[index] == 0) --in_flight;
    changed.notify_all();
  }
};

// The digest jobs share `slots` and their piece, so one left running when the pass has
// already ended on an error finishes harmlessly on its own.
Result<ContentDigests> run_pass(const std::filesystem::path& path, std::uint64_t chunk_bytes) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The file's length now: a piece's buffer starts no larger than what is left of it, so a plan
  // of chunks much larger than the file costs no memory. A file that has grown since is still
  // read to its end (the buffer grows).
  std::uint64_t known = 0;
  if (auto st = file->stat(); st && st->st_size > 0) known = static_cast<std::uint64_t>(st->st_size);
  const std::size_t awaiting = static_cast<std::size_t>(std::clamp<std::uint64_t>(kAwaitingBytes / chunk_bytes, 1, kPiecesAwaitingDigest));
  auto slots = std::make_shared<Slots>();
  auto buffers = BufferPool::create(awaiting + 1);
  async::BlockingLane hasher;
  ContentDigests out;
  out.chunk_bytes = chunk_bytes;
  for (std::size_t index = 0;; ++index) {
    {
      std::unique_lock lock(slots->mutex);
      slots->changed.wait(lock, [&] { return slots->in_flight < awaiting; });
    }
    const std::uint64_t left = known > out.size ? known - out.size : 0;
    std::string piece = buffers->take(static_cast<std::size_t>(std::min(chunk_bytes, std::max<std::uint64_t>(left, kHashBufferBytes))));
    std::size_t filled = 0;
    bool at_end = false;
    for (;;) {
      if (filled == piece.size()) {
        if (filled == chunk_bytes) break;
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, 2 * piece.size())));
      }
      const std::size_t want = piece.size() - filled;
      auto got = read_up_to_at(*file, std::span<char>(piece.data() + filled, want), out.size + filled);
      if (!got) return std::unexpected(std::move(got.error()));
      filled += *got;
      if (*got < want) {
        at_end = true;
        break;
      }
    }
    if (filled == 0) break;
    piece.resize(filled);  // shorter only at the end of the file
    out.size += filled;
    {
      std::lock_guard lock(slots->mutex);
      ++slots->in_flight;
      slots->chunks.resize(index + 1);
      slots->holders.push_back(2);
    }
    // The whole-file digest takes the pieces in file order on a thread of its own, so the
    // next piece is read meanwhile; the piece's own digest is made on the pool.
    auto shared = buffers->share(std::move(piece));
    hasher.post([slots, shared, index]() mutable {
      slots->whole.update(as_bytes(*shared));
      shared.reset();
      std::lock_guard lock(slots->mutex);
      slots->release(index);
    });
    async::spawn_blocking([slots, shared = std::move(shared), index]() mutable {
      const ChunkSums sums{crypto::sha256(as_bytes(*shared)), chunk_check(*shared)};
      shared.reset();  // the buffer is back in the pool before the reader may take one
      std::lock_guard lock(slots->mutex);
      slots->chunks[index] = sums;
      slots->release(index);
    });
    if (at_end) break;
  }
  {
    std::unique_lock lock(slots->mutex);
    slots->changed.wait(lock, [&] { return slots->in_flight == 0; });
    out.chunks = std::move(slots->chunks);
  }
  out.sha256 = codec::hex_encode(slots->whole.finish());
  return out;
}

}  // namespace

bool ContentDigests::covers(std::uint64_t plan_size, std::uint64_t plan_chunk_bytes) const {
  if (plan_size != size || plan_chunk_bytes == 0 || chunk_bytes == 0) return false;
  // A file that fits in one chunk of either size has the same single chunk under both.
  return plan_chunk_bytes == chunk_bytes || (size <= plan_chunk_bytes && size <= chunk_bytes);
}

asio::awaitable<Result<Result<ContentDigests>>> hash_content(std::filesystem::path path, std::uint64_t chunk_bytes) {
  auto job = [path, chunk_bytes]() -> Result<Result<ContentDigests>> {
    return Result<Result<ContentDigests>>(run_pass(path, chunk_bytes));
  };
  auto out = co_await async::run_blocking(std::move(job));
  co_return out;
}

}  // namespace lk::upload
