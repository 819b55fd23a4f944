#include "runner/upload/content_pass.hpp"

#include <fcntl.h>

#include <memory>
#include <optional>
#include <utility>

#include "common/async/blocking.hpp"
#include "common/codec/hex.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/upload/hashing.hpp"

namespace lk::upload {
namespace {

using Piece = std::shared_ptr<const std::string>;

// The outer error: the pool could not run the work; the inner one: the file's own.
template <class T>
using Work = Result<Result<T>>;

template <class T>
Work<T> file_error(Error e) {
  return Work<T>(Result<T>(std::unexpected(std::move(e))));
}

auto start_read(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) {
  auto job = [file = std::move(file), offset, length]() -> Work<Piece> {
    auto bytes = read_up_to_at(*file, offset, length);
    if (!bytes) return file_error<Piece>(std::move(bytes.error()));
    return Work<Piece>(Result<Piece>(std::make_shared<const std::string>(std::move(*bytes))));
  };
  return async::start_blocking(std::move(job));
}

// Feeds one piece into the whole-file digest; the caller starts the next feed only after this
// one has ended, so the digest sees the pieces in file order and never two threads at once.
auto start_feed(std::shared_ptr<crypto::Sha256> whole, Piece piece) {
  auto job = [whole = std::move(whole), piece = std::move(piece)] { whole->update(as_bytes(*piece)); };
  return async::start_blocking(std::move(job));
}

auto start_digest(Piece piece) {
  auto job = [piece = std::move(piece)] { return crypto::sha256(as_bytes(*piece)); };
  return async::start_blocking(std::move(job));
}

}  // namespace

bool ContentDigests::covers(std::uint64_t plan_size, std::uint64_t plan_chunk_bytes) const {
  if (plan_size != size || plan_chunk_bytes == 0 || chunk_bytes == 0) return false;
  // A file that fits in one chunk of either size has the same single chunk under both.
  return plan_chunk_bytes == chunk_bytes || (size <= plan_chunk_bytes && size <= chunk_bytes);
}

asio::awaitable<Result<Result<ContentDigests>>> hash_content(std::filesystem::path path, std::uint64_t chunk_bytes) {
  using Out = Result<Result<ContentDigests>>;
  auto open_job = [path]() -> Work<std::shared_ptr<File>> {
    auto file = File::open_read(path);
    if (!file) return file_error<std::shared_ptr<File>>(std::move(file.error()));
    ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return Work<std::shared_ptr<File>>(Result<std::shared_ptr<File>>(std::make_shared<File>(std::move(*file))));
  };
  auto opened = co_await async::run_blocking(std::move(open_job));
  if (!opened) co_return Out(std::unexpected(std::move(opened.error())));
  if (!*opened) co_return Out(Result<ContentDigests>(std::unexpected(std::move(opened->error()))));
  const std::shared_ptr<File> file = std::move(**opened);

  ContentDigests out;
  out.chunk_bytes = chunk_bytes;
  auto whole = std::make_shared<crypto::Sha256>();
  using ReadJob = decltype(start_read(file, 0, 0));
  using FeedJob = decltype(start_feed(whole, Piece()));
  using DigestJob = decltype(start_digest(Piece()));
  std::optional<ReadJob> reading;
  std::optional<FeedJob> feeding;
  std::optional<DigestJob> digesting;
  reading.emplace(start_read(file, 0, chunk_bytes));
  // Piece i is hashed twice while piece i + 1 is read; piece i + 2 is read only once both
  // hashes of piece i have ended, which bounds memory to two pieces. Jobs dropped on an error
  // run to their end on their own: they share what they use.
  for (bool more = true; more;) {
    auto read = co_await reading->wait();
    reading.reset();
    if (!read) co_return Out(std::unexpected(std::move(read.error())));
    if (!*read) co_return Out(Result<ContentDigests>(std::unexpected(std::move(read->error()))));
    Piece piece = std::move(**read);
    if (feeding) {
      auto fed = co_await feeding->wait();
      feeding.reset();
      if (!fed) co_return Out(std::unexpected(std::move(fed.error())));
    }
    if (digesting) {
      auto digest = co_await digesting->wait();
      digesting.reset();
      if (!digest) co_return Out(std::unexpected(std::move(digest.error())));
      out.chunks.push_back(*digest);
    }
    if (piece->empty()) break;  // the end came at a piece edge
    out.size += piece->size();
    more = piece->size() == chunk_bytes;  // a short piece ends at the end of the file
    if (more) reading.emplace(start_read(file, out.size, chunk_bytes));
    feeding.emplace(start_feed(whole, piece));
    digesting.emplace(start_digest(std::move(piece)));
  }
  if (feeding) {
    auto fed = co_await feeding->wait();
    if (!fed) co_return Out(std::unexpected(std::move(fed.error())));
  }
  if (digesting) {
    auto digest = co_await digesting->wait();
    if (!digest) co_return Out(std::unexpected(std::move(digest.error())));
    out.chunks.push_back(*digest);
  }
  out.sha256 = codec::hex_encode(whole->finish());
  co_return Out(Result<ContentDigests>(std::move(out)));
}

}  // namespace lk::upload
