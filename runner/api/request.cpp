/*
 * Builds request records and turns one into the HTTP request for a single send. The record is only
 * read there, so the same one can be sent again with another token.
 */
#include "runner/api/request.hpp"

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"

namespace lk::api {

ApiRequest new_api_request(std::string method, std::string path) {
  ApiRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

ApiRequest with_json_body(ApiRequest request, const nlohmann::json& value) {
  request.json = lk::json::dump_compact(value);
  return request;
}

HttpRequest to_http_request(const ApiRequest& request, std::string url, const std::optional<std::string>& token) {
  HttpRequest h;
  h.method = request.method;
  h.url = std::move(url);
  if (token) h.headers.emplace_back("Authorization", "Bearer " + *token);
  bool has_type = false;
  for (const auto& header : request.headers) {
    h.headers.push_back(header);
    std::string lower = header.first;
    // Header names match in any case. The cast to unsigned char is needed because std::tolower is
    // undefined for negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-type") has_type = true;
  }
  if (request.body) {
    // Shares the bytes instead of copying them, and adds no content type.
    h.body = request.body;
  } else if (request.json) {
    h.body = std::make_shared<const std::string>(*request.json);
    if (!has_type) h.headers.emplace_back("Content-Type", "application/json");
  }
  h.timeout = request.timeout;
  return h;
}

}  // namespace lk::api
