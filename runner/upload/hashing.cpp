/*
 * Reads files for hashing and sending, and tells whether an item's source is still the one that
 * was captured. The chunk readers that take a path open the file and pass it to the positioned
 * read, whose short count becomes an error for a fixed chunk. Nothing is kept between calls.
 */
#include "runner/upload/hashing.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <vector>

#include "common/codec/hex.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/utf8.hpp"
#include "runner/status/status.hpp"
#include "runner/pack/path_names.hpp"
#include "runner/upload/buffers.hpp"
#include "runner/upload/upload_log.hpp"

namespace lk::upload {

Result<std::string> sha256_file(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> buffer(kHashBufferBytes);
  crypto::Sha256 digest;
  // The loop ends on a read of 0 bytes, not on a short one, so a short read is hashed as it comes
  // and an empty file gives the digest of no bytes.
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    digest.update(ByteView(buffer.data(), *n));
  }
  const auto sum = digest.finish();
  return codec::hex_encode(ByteView(sum.data(), sum.size()));
}

std::uint64_t chunk_check(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

Result<> read_chunk_at(File& file, std::span<char> buffer, std::uint64_t offset) {
  auto filled = read_up_to_at(file, buffer, offset);
  if (!filled) return std::unexpected(std::move(filled.error()));
  // Asking for 4 MiB at offset 8 MiB of a 10 MiB file fills 2 MiB and fails here.
  if (*filled < buffer.size()) return fail("unexpected end of file");
  return {};
}

Result<std::string> read_file_chunk(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
  std::string buffer;
  resize_for_overwrite(buffer, static_cast<std::size_t>(length));
  if (auto read = read_file_chunk_into(path, offset, std::span<char>(buffer.data(), buffer.size())); !read)
    return std::unexpected(std::move(read.error()));
  return buffer;
}

Result<> read_file_chunk_into(const std::filesystem::path& path, std::uint64_t offset, std::span<char> buffer) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_chunk_at(*file, buffer, offset);
}

Result<std::size_t> read_up_to_at(File& file, std::span<char> buffer, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // The offset goes with the call, so the file's own position is neither used nor moved; adding
    // `filled` resumes after a partial read.
    const ssize_t n = ::pread(file.fd(), buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

UploadResult<> check_file_unchanged(const std::filesystem::path& path, std::uint64_t size, std::uint64_t modified) {
  // A symbolic link put in the file's place is compared as the link itself, not as its target.
  auto st = lstat_path(path);
  if (!st) return upload_fail(UploadError::gave_up("stat: " + st.error().to_string()));
  if (static_cast<std::uint64_t>(st->st_size) == size && modified_ns(*st) == modified) return {};
  return upload_fail(UploadError::gave_up(kFileChanged));
}

UploadResult<> check_tracks_unchanged(const StemSong& song, const std::string& key, std::uint64_t fingerprint) {
  auto now = rescan_song(song);
  // A rescan that yields nothing counts as a change too, so its own error is not reported.
  if (now && now->key == key && now->fingerprint == fingerprint) return {};
  worker_log().info("{}: the track files changed while uploading", key);
  return upload_fail(UploadError::gave_up(kFileChanged));
}

PackProgress hash_progress_callback(std::shared_ptr<status::StatusHub> hub) {
  // The callback owns a share of the hub, so it may outlive the caller's pointer.
  return [hub = std::move(hub)](std::uint64_t done, std::uint64_t total) { hub->set_hash_progress(done, total); };
}

std::string file_name_text(const std::filesystem::path& path) {
  auto name = final_component(path);
  // Names differing in invalid bytes can give the same text here, so it cannot serve as a key.
  return name ? text::lossy_utf8(*name) : std::string();
}

}  // namespace lk::upload
