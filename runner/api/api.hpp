// The client of the web service: server address rules, the `ApiClient`, unauthenticated
// sends, capped downloads and the server's version document.
//
// `ApiClient` is immutable after `new_api_client` and may be shared read-only between threads:
// the parsed server address (`base`, only a template for request addresses), the server's
// lower-case host name for signed forms, and one `HttpClient` (its connection pool shared by
// copies). Every call blocks its thread until the reply is read; async callers run it on the
// blocking pool.
//
// The sending step (`send_checked`) returns every HTTP reply unchecked; callers run
// `decode_api_error` after they have handled the statuses they react to themselves. Nothing
// here retries or writes a log line, and no error text carries a token or a password.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/url/url.hpp"
#include "runner/api/api_error.hpp"
#include "runner/api/http.hpp"
#include "runner/api/replies.hpp"
#include "runner/api/request.hpp"

namespace lk::api {

// The build's lower-case operating-system and processor words, as the user agent and the
// pairing request carry them.
inline constexpr std::string_view kOsWord = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArchWord = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchWord = "aarch64";
#else
#error "unknown processor: name its word here"
#endif

// "Larkspire runner/<version> (linux/x86_64)".
std::string user_agent();

struct ApiClient {
  lk::url::Url base;
  std::string host;
  HttpClient http;
};

struct ClientOptions {
  std::string test_ca_file;  // tests only: trust this PEM bundle instead of the system store
};

// Accepts an absolute https address with a host, or plain http when the host is localhost,
// 127.0.0.1 or [::1] as the URL serialises it. Errors: "invalid server URL {}" (the text,
// with any password masked) caused by the parser's reason; "server URL has no host";
// "server URL must be https (got {}://); plain http is only allowed for localhost".
Result<lk::url::Url> parse_server_url(std::string_view text);

// Pairing's extra rule: an address whose user part holds a password is refused, so a secret
// typed into the address is never stored, shown or sent along. An address typed without
// "://" (such as "127.0.0.1:8787" or "band.example") is refused with what to type instead:
// "the server address must start with https:// (or http:// for a server on this computer),
// for example {}" with the text behind "https://" (or "http://" when it names this computer);
// the example is left out when the text holds "@" or anything but printable ASCII.
Result<> check_pairing_address(std::string_view text);

// The address text with any password replaced by "***", for snapshots and log lines.
std::string redact_server_url(std::string_view text);

Result<ApiClient> new_api_client(std::string_view server, const ClientOptions& options = {});

// `base` with its path replaced by `path` (query and fragment of `base` stay), serialised.
std::string api_url(const ApiClient& client, std::string_view path);

ApiError network_error(const TransportError& e);

// One send of `request` with the bearer token; any HTTP status comes back as a reply, only a
// transport failure is an error (Network).
ApiResult<HttpResponse> send_checked(const ApiClient& client, const ApiRequest& request, std::string_view token);

// GET of an absolute address (no token, 600 s) into memory, refusing more than `max_bytes`:
// Protocol "download is larger than {} bytes" (before reading the body when the length is
// declared); non-2xx statuses as `decode_api_error` gives them.
ApiResult<std::string> download_checked(const ApiClient& client, std::string_view url, std::uint64_t max_bytes);

// One send of `request` without any token; any HTTP status comes back as a reply, only a
// transport failure is an error (Network).
ApiResult<HttpResponse> send_unsigned(const ApiClient& client, const ApiRequest& request);

// An unauthenticated JSON POST (compact, sorted keys), status checked by `decode_api_error`.
ApiResult<HttpResponse> post_json(const ApiClient& client, std::string_view path, const nlohmann::json& body);

// GET /api/v1/meta without a token: the document, none for HTTP 404, or the error.
ApiResult<std::optional<Meta>> get_server_meta(const ApiClient& client);

}  // namespace lk::api
