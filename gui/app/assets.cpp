/*
 * Finds page files in a table compiled into the program and gives the headers they are sent with.
 * serve_asset cuts a request path down to a key and compares it with the table's keys exactly.
 */
#include "gui/app/assets.hpp"

#include <algorithm>

namespace lk::gui {

namespace detail {
// Generated at build time (embed_assets.cmake).
extern const Asset kPageAssets[];
extern const std::size_t kPageAssetCount;
}  // namespace detail

namespace {
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
}  // namespace

std::span<const Asset> page_assets() { return {detail::kPageAssets, detail::kPageAssetCount}; }

std::string_view content_type_for(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".woff2")) return "font/woff2";
  if (ends_with(key, ".txt")) return "text/plain";
  return "application/octet-stream";
}

std::vector<std::pair<std::string, std::string>> asset_response_headers(const AssetResponse& r) {
  return {{"Content-Security-Policy", std::string(kContentSecurityPolicy)}, {"Content-Type", std::string(r.content_type)}};
}

AssetResponse serve_asset(std::string_view path) {
  // find gives npos, the largest size, for an absent mark, so min picks the earlier one present:
  // "/index.html?x=1" is cut at 11, and a path with neither stays whole.
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& a : page_assets()) {
    if (a.key == path) return {200, content_type_for(a.key), a.bytes};
  }
  // A default AssetResponse is the 404: plain text with an empty body.
  return {};
}

}  // namespace lk::gui
