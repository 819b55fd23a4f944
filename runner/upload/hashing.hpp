// What the uploader needs of the file system apart from the protocol: the SHA-256 of a whole
// file, one chunk read at its offset, and the checks that an item's source has not changed
// since it was queued.
//
// - `sha256_file` reads through one 1 MiB buffer and returns 64 lowercase hex digits; the file
//   is opened read-only and may be renamed, written or deleted meanwhile.
// - `chunk_check` is a quick 64-bit check value of a chunk's bytes (XXH3): a chunk read again
//   for sending is compared with what the content pass found by it, at a small part of a
//   SHA-256's cost. Not a digest: it tells a changed file from an unchanged one, and the
//   server still checks each chunk against its SHA-256.
// - `read_chunk_at` fills a whole buffer with positioned reads (EINTR repeats); a file that
//   ends first gives "unexpected end of file", so a chunk is never sent short.
//   `read_file_chunk` opens the file afresh and returns exactly `length` bytes.
//   `read_up_to_at` is the same read for a pass that runs to the end of the file.
// - `check_file_unchanged` compares size and modification time (lstat, nanoseconds, 0 before
//   1970) with the captured ones; `check_tracks_unchanged` rescans a stems song and compares
//   its fingerprint. Both fail only with GaveUp: "stat: {}" or "file changed while
//   uploading; will retry".
//
// Errors of the file functions are the bare system error ("<text> (os error N)"); the
// uploader adds its own prefixes. Everything here blocks and shares nothing: run the hash
// and chunk reads on the blocking pool; the checks are short and run on the caller's task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/pack/session_pack.hpp"
#include "runner/pack/stems.hpp"
#include "runner/upload/upload_outcome.hpp"

namespace lk::status {
class StatusHub;
}

namespace lk::upload {

inline constexpr std::size_t kHashBufferBytes = 1 << 20;

Result<std::string> sha256_file(const std::filesystem::path& path);

std::uint64_t chunk_check(std::string_view bytes);

Result<> read_chunk_at(File& file, std::span<char> buffer, std::uint64_t offset);
Result<std::string> read_file_chunk(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length);
// The same read into the caller's buffer (its whole size).
Result<> read_file_chunk_into(const std::filesystem::path& path, std::uint64_t offset, std::span<char> buffer);

// Fills `buffer` from `offset` with positioned reads as `read_chunk_at` does, but a file that
// ends first is no error: the result is the number of bytes read (0 at or past the end).
Result<std::size_t> read_up_to_at(File& file, std::span<char> buffer, std::uint64_t offset);

UploadResult<> check_file_unchanged(const std::filesystem::path& path, std::uint64_t size, std::uint64_t modified);
UploadResult<> check_tracks_unchanged(const StemSong& song, const std::string& key, std::uint64_t fingerprint);

// Forwards the packer's (done, total) to the hub's hash progress.
PackProgress hash_progress_callback(std::shared_ptr<status::StatusHub> hub);

// The final component of the path as lossy UTF-8; empty when it has none (a root, "..").
std::string file_name_text(const std::filesystem::path& path);

}  // namespace lk::upload
