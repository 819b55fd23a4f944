/*
 * Establishes which bytes count as a release file and downloads them. `fetch_signed_sums` yields a
 * checksum list whose signature has passed, `verify_download` takes an address and digest from
 * that list, and `download_to_file` accepts the received bytes when their hash equals the digest.
 * The order matters: `verify_download` does not check the list's signature itself, so it must be
 * given the text `fetch_signed_sums` returned. Failures separate what was not fetched, not
 * verified and not installed.
 */
#include "runner/update/release.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/async/blocking.hpp"
#include "common/codec/hex.hpp"
#include "common/crypto/sha256.hpp"
#include "common/error/error.hpp"
#include "common/platform/fd.hpp"
#include "common/text/utf8.hpp"
#include "runner/api/async_api.hpp"

namespace lk::update {
namespace {

using Kind = UpdateError::Kind;

constexpr std::string_view kBadSignature = "the release signature does not match the Larkspire release key";

bool is_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Changes A to Z and nothing else, whatever the locale, which is all hexadecimal digits need.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// One character of the White_Space set at `s[i]`: its length, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // `next_scalar` moves `j` past one character, so `j - i` is its length in bytes: 1 for a space,
  // 2 for U+00A0.
  std::size_t j = i;
  const char32_t cp = lk::text::next_scalar(s, j);
  return lk::text::is_white_space(cp) ? j - i : 0;
}

UpdateError not_fetched(const api::ApiError& e) { return {Kind::NotFetched, api::fmt_api_error(e)}; }

}  // namespace

// Scheme, host and port must all match, so an http address is refused when the server uses https.
// The path is not looked at here; `verify_download` checks it for release files.
UpdateResult<url::Url> resolve_download_url(const url::Url& server, std::string_view text, std::string_view label) {
  auto parsed = url::parse_url(text);
  if (!parsed) return update_fail(Kind::NotVerified, "the " + std::string(label) + " address is not valid");
  // The parser writes hosts in their one form and drops a port equal to the scheme's default.
  if (parsed->scheme != server.scheme || parsed->host != server.host || parsed->port != server.port)
    return update_fail(Kind::NotVerified, "the " + std::string(label) + " address is on another server");
  return std::move(*parsed);
}

// Returns the digest of the first well-formed line for `name`. The name must match exactly,
// including case, and may contain spaces because everything after the separator belongs to it.
std::optional<std::string> parse_checksum_list(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    // `list` moves on before any `continue` below, so a skipped line cannot be read twice. A last
    // line without a newline still counts.
    list = nl == std::string_view::npos ? std::string_view{} : list.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // `cut` ends at the first white space and `width` holds that character's byte length, so
    // `rest` starts after the whole character even when it is longer than one byte.
    std::size_t cut = 0, width = 0;
    while (cut < line.size() && (width = white_space_at(line, cut)) == 0) ++cut;
    if (cut == line.size()) continue;  // no whitespace: not an entry
    const std::string_view digest = line.substr(0, cut);
    std::string_view rest = line.substr(cut + width);
    while (!rest.empty() && (width = white_space_at(rest, 0)) > 0) rest.remove_prefix(width);
    while (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
    if (rest != name) continue;
    // A line with the right name but a malformed digest is passed over, so a later good line for
    // the same name can still match.
    if (digest.size() != 64) continue;
    bool hex = true;
    for (char c : digest) hex = hex && is_hex_char(c);
    if (!hex) continue;
    // Lower case matters: `download_to_file_blocking` compares this text exactly with the digest
    // it computes.
    std::string out(digest);
    for (char& c : out) c = lower_ascii(c);
    return out;
  }
  return std::nullopt;
}

// The signed list decides the digest. The `sha256` in the server's release record is a
// cross-check: when empty it is ignored, when it differs from the list the download is refused.
UpdateResult<VerifiedDownload> verify_download(const url::Url& server, const api::Download& download,
                                               std::string_view list) {
  auto url = resolve_download_url(server, download.url, "download");
  if (!url) return std::unexpected(std::move(url.error()));
  const std::string& path = url->path;
  const auto slash = path.rfind('/');
  // "/files/larkspire" gives "larkspire", while "/files/" gives an empty name and is refused
  // below. `name` is a view into `url->path`, so `url` must not be moved before the last use of
  // `name`.
  const std::string_view name = slash == std::string::npos ? std::string_view{} : std::string_view(path).substr(slash + 1);
  if (!path.starts_with('/') || name.empty() || name.find('\\') != std::string_view::npos)
    return update_fail(Kind::NotVerified, "the download address has no file name");
  auto digest = parse_checksum_list(list, name);
  if (!digest) return update_fail(Kind::NotVerified, std::string(name) + " is not in the signed checksum list");
  if (!download.sha256.empty() && !equal_ignoring_ascii_case(download.sha256, *digest))
    return update_fail(Kind::NotVerified, "the server's release list disagrees with the signed checksums");
  return VerifiedDownload{std::move(*url), std::move(*digest)};
}

asio::awaitable<UpdateResult<std::string>> fetch_signed_sums(const api::ApiClient& client, api::Latest latest,
                                                              crypto::Ed25519PublicKey release_key) {
  // Both addresses are resolved before the first request, so a bad signature address stops the
  // step before the list is downloaded.
  auto sums_url = resolve_download_url(client.base, latest.sums_url, "checksum");
  if (!sums_url) co_return std::unexpected(std::move(sums_url.error()));
  auto sig_url = resolve_download_url(client.base, latest.sig_url, "signature");
  if (!sig_url) co_return std::unexpected(std::move(sig_url.error()));

  auto list = co_await api::download_checked_async(client, url::serialize_url(*sums_url), kMaxSumsBytes);
  if (!list) co_return std::unexpected(not_fetched(list.error()));
  auto sig = co_await api::download_checked_async(client, url::serialize_url(*sig_url), kMaxSignatureBytes);
  if (!sig) co_return std::unexpected(not_fetched(sig.error()));

  // Exactly 64 raw bytes: a Base64 or hexadecimal form is refused, never decoded.
  if (sig->size() != 64) co_return update_fail(Kind::NotVerified, std::string(kBadSignature));
  crypto::Ed25519Signature signature{};
  // The size check above keeps this copy within the 64-byte signature.
  std::copy(sig->begin(), sig->end(), reinterpret_cast<char*>(signature.data()));
  // The signature covers the list's raw bytes, so it is checked before they are treated as text.
  if (!crypto::ed25519_verify(release_key, as_bytes(*list), signature))
    co_return update_fail(Kind::NotVerified, std::string(kBadSignature));
  if (!lk::text::is_valid_utf8(*list)) co_return update_fail(Kind::NotVerified, "the checksum list is not text");
  co_return std::move(*list);
}

// Failures to open, flush or close the file are `NotInstalled`, transfer and write failures
// `NotFetched`, and a wrong digest `NotVerified`. An existing `path` makes the open fail because
// of O_EXCL.
UpdateResult<> download_to_file_blocking(const api::ApiClient& client, const url::Url& url,
                                         const std::filesystem::path& path, std::string_view expected_sha256,
                                         const DownloadOptions& options) {
  platform::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file)
    return update_fail(Kind::NotInstalled,
                       "cannot write " + lk::text::path_lossy(path) + ": " + Error::os(errno).to_string());

  crypto::Sha256 hash;
  std::uint64_t received = 0;
  std::optional<Error> write_error;
  api::HttpRequest req;
  req.method = "GET";
  req.url = url::serialize_url(url);
  req.timeout = options.timeout;
  req.max_body = options.max_bytes;
  req.body_sink = [&](std::string_view piece) {
    hash.update(as_bytes(piece));
    received += piece.size();
    // `write` may take part of a piece: 10,000 of 16,384 bytes leaves 6,384 for the next round. A
    // return of 0 is treated as EIO, since retrying it could loop forever.
    while (!piece.empty()) {
      const ssize_t n = ::write(file.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = Error::os(n < 0 ? errno : EIO);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };

  // `write_error` is looked at before `sent`, so a full disk is reported as such and not as the
  // transfer error that stopping the sink may cause.
  auto sent = client.http.send(req);
  if (write_error)
    return std::unexpected(not_fetched(api::ApiError{api::ProtocolError{"writing the download: " + write_error->to_string()}}));
  if (!sent) {
    if (sent.error().kind == api::TransportError::Kind::TooLarge)
      return std::unexpected(not_fetched(api::ApiError{
          api::ProtocolError{"download is larger than " + std::to_string(options.max_bytes) + " bytes"}}));
    return std::unexpected(not_fetched(api::network_error(sent.error())));
  }
  auto ok = api::decode_api_error(std::move(*sent));
  if (!ok) return std::unexpected(not_fetched(ok.error()));
  if (ok->body_error) return std::unexpected(not_fetched(api::ApiError{api::NetworkError{*ok->body_error}}));

  if (::fsync(file.get()) != 0)
    return update_fail(Kind::NotInstalled, "flushing the download: " + Error::os(errno).to_string());
  // Ownership is given up first, so `file` does not close the same number again when it goes out
  // of scope. After EINTR Linux has already freed the descriptor, so the close is not repeated.
  const int fd = file.release();
  if (::close(fd) != 0 && errno != EINTR)
    return update_fail(Kind::NotInstalled, "flushing the download: " + Error::os(errno).to_string());

  // The hash was fed from the pieces as they arrived; the file is not read back. An empty download
  // is refused even if the list holds the digest of empty input.
  const std::string digest = codec::hex_encode(hash.finish());
  if (received == 0 || digest != expected_sha256)
    return update_fail(Kind::NotVerified, "the downloaded file does not match the signed checksum");
  return {};
}

asio::awaitable<UpdateResult<>> download_to_file(const api::ApiClient& client, url::Url url,
                                                 std::filesystem::path path, std::string expected_sha256,
                                                 DownloadOptions options) {
  // The references point to this coroutine's own parameters, which live in its frame while it
  // waits. `client` is itself a reference, so the caller must keep it alive.
  auto work = [&client, &url, &path, &expected_sha256, &options] {
    return download_to_file_blocking(client, url, path, expected_sha256, options);
  };
  auto out = co_await lk::async::run_blocking(std::move(work));
  // `out` has two layers: an error here means the blocking call itself failed, while the
  // download's own result is inside and is passed on unchanged.
  if (!out) co_return update_fail(Kind::NotFetched, out.error().to_string());
  co_return std::move(*out);
}

}  // namespace lk::update
