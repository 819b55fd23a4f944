// The record of one request to the web service.
//
// An `ApiRequest` is built once by its caller and only read by every send, so one record
// serves each repeat of a request (after HTTP 401, or in a retry loop) with the same
// method, path, headers, time limit and body. On the wire a send puts, in this order: the
// method, the server address with `path`, "Authorization: Bearer <token>" (authenticated
// sends only), the record's headers in list order, then the body: the byte body unchanged
// when set, else the JSON body as compact JSON with sorted keys and the content type
// "application/json" (unless a header of the record already names a content type).
//
// Plain value; the byte body is shared read-only between copies. Thread-compatible.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "runner/api/http.hpp"

namespace lk::api {

struct ApiRequest {
  std::string method;
  std::string path;    // below the server address, e.g. "/api/v1/uploads"
  HeaderList headers;  // in sending order, after the Authorization header
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's 60 s for this request
  std::optional<std::string> json;                   // the JSON body, already in its compact sorted form
  std::shared_ptr<const std::string> body;           // the byte body; replaces a JSON body
};

ApiRequest new_api_request(std::string method, std::string path);

// Puts `value` in as the JSON body (an earlier one is dropped) and returns the record.
ApiRequest with_json_body(ApiRequest request, const nlohmann::json& value);

// The HTTP request that one send of `request` to `url` makes; `token` adds the bearer
// credential when set.
HttpRequest to_http_request(const ApiRequest& request, std::string url, const std::optional<std::string>& token);

}  // namespace lk::api
