// The page's files, embedded in the program when it is built, and how the window serves them.
//
// The table holds the page files found in gui/page/ at build time under their keys
// ("/index.html", "/app.js", "/style.css", "/fonts/....woff2", "/fonts/LICENSE.txt"), as their
// exact bytes (uncompressed: they are small, and the program then needs no decoder). Nothing is
// read from disk at run time. `serve_asset` answers one request path of the page's scheme: the
// file with its kind's content type, or 404 for any other path (query and fragment ignored).
// Every answer, 404 included, carries the content security policy as a response header.
//
// Pure functions over constant data; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lk::gui {

// The page's scheme and its one document.
inline constexpr std::string_view kPageScheme = "larkspire";
inline constexpr std::string_view kPageOrigin = "larkspire://app";
inline constexpr std::string_view kPageIndex = "larkspire://app/index.html";

// The page's own policy with frame-ancestors added. `connect-src` is 'none': the bridge travels
// as script messages and opens no connection.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Asset {
  std::string_view key;
  std::span<const unsigned char> bytes;
};

// Every embedded file, in key order.
std::span<const Asset> page_assets();

// The content type of a key by its kind ("text/html", "text/javascript", "text/css",
// "font/woff2", "text/plain"; "application/octet-stream" otherwise).
std::string_view content_type_for(std::string_view key);

struct AssetResponse {
  int status = 404;                          // 200 or 404
  std::string_view content_type = "text/plain";
  std::span<const unsigned char> body;
};

// The response headers of every answer, 404 included: the policy and the content type.
std::vector<std::pair<std::string, std::string>> asset_response_headers(const AssetResponse& r);

// The answer for a request path ("/index.html"; "" and "/" mean the index).
AssetResponse serve_asset(std::string_view path);

}  // namespace lk::gui
