// The server's version document (GET /api/v1/meta) and its release records.
//
// Plain records only: the strict reader lives with the web-service client; the status hub
// keeps the last document whole and hands out copies. Words are compared byte for byte.
//
// Plain values; thread-safe to copy and read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lk::api {

// One release file.
struct Download {
  std::string url;
  std::string sha256;
  friend bool operator==(const Download&, const Download&) = default;
};

// The newest runner release.
struct Latest {
  std::string version;
  std::string notes;
  std::map<std::string, Download> downloads;  // by platform key; a repeated key keeps the later file
  std::string sums_url;
  std::string sig_url;
  std::optional<std::uint32_t> gui_deps;
  friend bool operator==(const Latest&, const Latest&) = default;
};

// GET /api/v1/meta: the server's version document.
struct Meta {
  std::string server_version;
  std::uint32_t api_version = 0;
  std::string min_runner_version;
  std::optional<Latest> latest_runner;
  std::vector<std::string> capabilities;
  std::vector<std::string> upload_kinds;

  // Byte-for-byte membership: no trimming, no case folding.
  bool has_capability(std::string_view word) const {
    return std::find(capabilities.begin(), capabilities.end(), word) != capabilities.end();
  }
  bool accepts_upload_kind(std::string_view word) const {
    return std::find(upload_kinds.begin(), upload_kinds.end(), word) != upload_kinds.end();
  }
  friend bool operator==(const Meta&, const Meta&) = default;
};

}  // namespace lk::api
