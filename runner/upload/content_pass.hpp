// The content pass of an upload: one read of a file that yields the SHA-256 of the whole file
// and, for each of its chunks, its SHA-256 and its quick check (`chunk_check`), all computed
// from the same bytes.
//
// Because they come from one read, a chunk that is read again later and gives its check value
// here is the chunk that went into the whole-file hash (a changed chunk that slipped past a
// 64-bit check would still be refused by the server under the SHA-256 sent with it). That is
// what lets the uploader announce the whole-file hash and later show, chunk by chunk, that
// what it sends is that content, without hashing the file a second time.
//
// `hash_content` reads the file from its start to its end in pieces of `chunk_bytes` on the
// blocking pool. A thread of the pass's own takes the pieces into the whole-file digest
// strictly in file order while the next piece is read, and a pool job makes each piece's own
// digest meanwhile, so reading and all the hashing run at once and the pass takes about as
// long as hashing alone, less than a plain read-then-hash. At most four pieces (16 MiB of
// them) wait for their digests; a piece's buffer is no larger than the file needs.
// The pass reads to the end of the file as it is then, so `size` may differ from an earlier
// look at the file's metadata.
//
// Result: the outer error when the blocking pool could not run the work (its own text), the
// inner one for the file's error (the bare system error). The caller's task is never blocked.
//
// Thread-safety: a coroutine for one task; the jobs it starts share nothing with other calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/crypto/sha256.hpp"
#include "common/error/error.hpp"

namespace lk::upload {

// What servers have asked for so far; the piece size of a first pass before the plan is known.
inline constexpr std::uint64_t kLikelyChunkBytes = 4 << 20;

// What the pass found of one chunk.
struct ChunkSums {
  crypto::Sha256Digest sha256;
  std::uint64_t check = 0;  // chunk_check
};

struct ContentDigests {
  std::string sha256;       // of the whole file, 64 lowercase hex digits
  std::uint64_t size = 0;   // bytes read
  std::uint64_t chunk_bytes = 0;
  std::vector<ChunkSums> chunks;  // piece i covers [i × chunk_bytes, …) of the file

  // True when `chunks` are exactly the chunks of a plan of `plan_chunk_bytes` for a file of
  // `plan_size` bytes: same size and the same chunk edges.
  bool covers(std::uint64_t plan_size, std::uint64_t plan_chunk_bytes) const;
};

// `chunk_bytes` must not be 0.
asio::awaitable<Result<Result<ContentDigests>>> hash_content(std::filesystem::path path, std::uint64_t chunk_bytes);

}  // namespace lk::upload
