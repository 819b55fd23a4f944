// The chain of trust of a release: the signed checksum list, the address rules of release
// files, and the verified download of one file.
//
// - `fetch_signed_sums` downloads the checksum list (at most 65,536 bytes) and its signature
//   (at most 4,096 bytes: exactly 64 raw bytes are accepted, nothing is decoded) from the
//   paired server and accepts the list only when strict Ed25519 verification with the release
//   key passes and it is UTF-8 text.
// - `resolve_download_url` accepts only an absolute address on the paired server (same scheme,
//   host as the URL parser writes it, and port, a missing port being the scheme's default).
// - `parse_checksum_list` reads the common `sha256sum` layout; `verify_download` finds a
//   release file's signed digest by the last segment of its address.
// - `download_to_file` streams a release file (at most 125,829,120 bytes, counted as they
//   arrive and refused before the body when the declared length is larger) into a new file
//   (O_CREAT|O_EXCL|O_NOFOLLOW, 0600), hashing as it writes, flushes and closes it, and keeps it
//   only as far as the digest goes: on any failure the file is closed and left for the caller
//   to remove. Memory stays at one curl buffer whatever the file's size.
//
// Release files are fetched without the session token. Nothing keeps state between calls;
// the async forms run their blocking work on the blocking pool. Thread-safe.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto/ed25519.hpp"
#include "common/url/url.hpp"
#include "runner/api/api.hpp"
#include "runner/status/meta.hpp"
#include "runner/update/update_error.hpp"

namespace lk::update {

inline constexpr std::uint64_t kMaxSumsBytes = 65'536;
inline constexpr std::uint64_t kMaxSignatureBytes = 4'096;
inline constexpr std::uint64_t kMaxReleaseFileBytes = 125'829'120;  // 120 MiB
inline constexpr std::chrono::milliseconds kReleaseFileTimeout{1'800'000};

// The client must outlive the call; the release record and key are copied.
asio::awaitable<UpdateResult<std::string>> fetch_signed_sums(const api::ApiClient& client, api::Latest latest,
                                                              crypto::Ed25519PublicKey release_key);

// `label` names the address in messages: "checksum", "signature" or "download".
UpdateResult<url::Url> resolve_download_url(const url::Url& server, std::string_view text, std::string_view label);

// The file's digest in lower case, or nothing.
std::optional<std::string> parse_checksum_list(std::string_view list, std::string_view name);

struct VerifiedDownload {
  url::Url url;
  std::string sha256;  // 64 lower-case hexadecimal characters, from the signed list
};
UpdateResult<VerifiedDownload> verify_download(const url::Url& server, const api::Download& download,
                                               std::string_view list);

struct DownloadOptions {
  std::chrono::milliseconds timeout = kReleaseFileTimeout;  // the whole request
  std::uint64_t max_bytes = kMaxReleaseFileBytes;
};

UpdateResult<> download_to_file_blocking(const api::ApiClient& client, const url::Url& url,
                                         const std::filesystem::path& path, std::string_view expected_sha256,
                                         const DownloadOptions& options);

asio::awaitable<UpdateResult<>> download_to_file(const api::ApiClient& client, url::Url url,
                                                 std::filesystem::path path, std::string expected_sha256,
                                                 DownloadOptions options);

}  // namespace lk::update
