// The error of every web-service call, its display texts, and the response check.
//
// `ApiError` is one of six kinds: Network (no usable reply), Status (refused with an HTTP
// status), Revoked (HTTP 403: the device was removed or its key replaced), Protocol (a reply
// the runner cannot use), UpdateRequired (HTTP 426) and Token (a refused setup link).
// `decode_api_error` passes a 2xx response on and turns every other status into its error;
// it never fails itself. Texts never carry a request address with a password in it, and no
// token: the HTTP layer strips user info from every address it names.
//
// Plain values and pure functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error/error.hpp"
#include "runner/api/http.hpp"

namespace lk::api {

struct NetworkError {
  std::string text;  // the HTTP client's one-line description of the transport failure
  // The address answered, but not in HTTP: reachable, yet not a web service at all.
  bool not_http = false;
  friend bool operator==(const NetworkError&, const NetworkError&) = default;
};
struct StatusError {
  std::uint16_t code = 0;
  std::string body;  // the start of the reply body (200 characters, 2000 for 402 and 413)
  friend bool operator==(const StatusError&, const StatusError&) = default;
};
struct RevokedError {
  friend bool operator==(const RevokedError&, const RevokedError&) = default;
};
struct ProtocolError {
  std::string text;
  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};
struct UpdateRequiredError {
  std::string message;
  std::optional<std::string> min_version;
  friend bool operator==(const UpdateRequiredError&, const UpdateRequiredError&) = default;
};
struct TokenError {
  std::uint16_t code = 0;
  std::string error;                   // the server's error word, empty when it sent none
  std::optional<std::string> message;  // the server's own sentence
  friend bool operator==(const TokenError&, const TokenError&) = default;
};

struct ApiError {
  std::variant<NetworkError, StatusError, RevokedError, ProtocolError, UpdateRequiredError, TokenError> detail;

  template <class T>
  const T* as() const { return std::get_if<T>(&detail); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(detail); }

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

inline std::unexpected<ApiError> api_fail(auto detail) { return std::unexpected(ApiError{std::move(detail)}); }

// The text of a Protocol error for a reply body that is not the expected record.
inline constexpr std::string_view kDecodeFailure = "error decoding response body";
// The message of UpdateRequired when the server gives none.
inline constexpr std::string_view kDefaultUpdateMessage = "Update Larkspire to keep uploading.";

// The display text of the error.
std::string fmt_api_error(const ApiError& e);

// The user's sentence for a refused setup link.
std::string setup_link_error_text(std::uint16_t code, std::string_view error,
                                  const std::optional<std::string>& message);

// The error as a one-line error chain (its display text, no cause).
Error to_error(const ApiError& e);

// Any 2xx passes the response on unchanged; 403 is Revoked; 426 is UpdateRequired with the
// reply's "message" and "min_version"; 402 and 413 keep 2000 characters of the body, every
// other status 200. A body that could not be read counts as empty.
ApiResult<HttpResponse> decode_api_error(HttpResponse response);

// The first `n` Unicode scalar values of `s` (ill-formed bytes become U+FFFD first).
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace lk::api
