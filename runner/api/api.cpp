/*
 * Checks a server address, builds the client that holds it, and sends requests through that
 * client. new_api_client stores an address only after parse_server_url has accepted it; from then
 * on the client is only read, and api_url works out request addresses from its base, while a
 * download takes a full address from its caller. The two plain sends leave the reply's status to
 * the caller, whereas downloads, JSON posts and the version document pass through decode_api_error
 * first.
 */
#include "runner/api/api.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"
#include "runner/state/canon.hpp"

#ifndef LK_RUNNER_VERSION
#error "LK_RUNNER_VERSION must come from the build"
#endif

namespace lk::api {
namespace {

constexpr std::chrono::seconds kDownloadTimeout{600};

// For a text the URL parser refused: whatever lies between "://" and the last "@" before
// the next "/" is masked, since it may hold a password.
std::string mask_unparsed_userinfo(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const size_t start = scheme_end + 3;
  const size_t slash = text.find('/', start);
  const std::string_view authority = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + "***" + std::string(text.substr(start + at));
}

}  // namespace

std::string user_agent() {
  return std::string("Larkspire runner/") + LK_RUNNER_VERSION + " (" + std::string(kOsWord) + "/" +
         std::string(kArchWord) + ")";
}

std::string redact_server_url(std::string_view text) {
  auto parsed = lk::url::parse_url(text);
  if (!parsed) return mask_unparsed_userinfo(text);
  // Without a password the text goes back exactly as typed, not in its serialised form. With one,
  // the user name stays readable and only the password is replaced.
  if (parsed->password.empty()) return std::string(text);
  parsed->password = "***";
  return lk::url::serialize_url(*parsed);
}

Result<lk::url::Url> parse_server_url(std::string_view text) {
  auto parsed = lk::url::parse_url(text);
  // redact_server_url parses the same text again, fails the same way and so takes the textual
  // masking, which keeps a password out of the error.
  if (!parsed) return fail(std::move(parsed.error()).context("invalid server URL " + redact_server_url(text)));
  // A missing host becomes the empty string, which is refused for https below and never counts as
  // loopback.
  const std::string host = parsed->host.value_or("");
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
  if (parsed->scheme == "https") {
    if (host.empty()) return fail("server URL has no host");
    return std::move(*parsed);
  }
  if (parsed->scheme == "http" && loopback) return std::move(*parsed);
  return fail("server URL must be https (got " + parsed->scheme + "://); plain http is only allowed for localhost");
}

Result<> check_pairing_address(std::string_view text) {
  // This comes before parsing so that an address without a scheme gets advice on what to type, not
  // the parser's reason.
  if (text.find("://") == std::string_view::npos) {
    std::string message = "the server address must start with https:// (or http:// for a server on this computer)";
    // The typed text is repeated only if it is short and free of "@", which could mark a password.
    // Bytes from 0x80 up fail one of the two comparisons whether char is signed or not.
    const bool plain = !text.empty() && text.size() <= 200 && text.find('@') == std::string_view::npos &&
                       std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
    if (plain) {
      const bool here = text.starts_with("localhost") || text.starts_with("127.") || text.starts_with("[::1]");
      message += ", for example " + std::string(here ? "http://" : "https://") + std::string(text);
    }
    return fail(std::move(message));
  }
  auto url = parse_server_url(text);
  if (!url) return fail(url.error());
  // A user name alone passes. The message is fixed text, so the refused password is not echoed.
  if (!url->password.empty())
    return fail("server URL must not contain a password (remove the part between \"://\" and \"@\")");
  return {};
}

Result<ApiClient> new_api_client(std::string_view server, const ClientOptions& options) {
  install_tls_provider();
  auto base = parse_server_url(server);
  // Each failing step returns at once, so a client exists only with its address, host and HTTP
  // client all in place.
  if (!base) return fail(base.error());
  auto host = lk::state::server_host(server);
  if (!host) return fail(host.error());
  HttpSettings settings;
  settings.user_agent = user_agent();
  settings.test_ca_file = options.test_ca_file;
  auto http = HttpClient::create(std::move(settings));
  if (!http) return fail(http.error());
  return ApiClient{std::move(*base), std::move(*host), std::move(*http)};
}

std::string api_url(const ApiClient& client, std::string_view path) {
  // The path is set on a copy, which leaves the shared client's base untouched.
  lk::url::Url u = client.base;
  lk::url::set_url_path(u, path);
  return lk::url::serialize_url(u);
}

ApiError network_error(const TransportError& e) {
  // Only the NotHttp kind survives, as the flag; other transport kinds can be told apart
  // afterwards by their text alone.
  return ApiError{NetworkError{e.text, e.kind == TransportError::Kind::NotHttp}};
}

ApiResult<HttpResponse> send_checked(const ApiClient& client, const ApiRequest& request, std::string_view token) {
  auto sent = client.http.send(to_http_request(request, api_url(client, request.path), std::string(token)));
  if (!sent) return std::unexpected(network_error(sent.error()));
  return std::move(*sent);
}

ApiResult<std::string> download_checked(const ApiClient& client, std::string_view url, std::uint64_t max_bytes) {
  HttpRequest req;
  req.method = "GET";
  req.url = std::string(url);
  req.timeout = kDownloadTimeout;
  req.max_body = max_bytes;
  auto sent = client.http.send(req);
  if (!sent) {
    // Going over the limit is reported as Protocol, not Network, because the server did answer.
    if (sent.error().kind == TransportError::Kind::TooLarge)
      return api_fail(ProtocolError{"download is larger than " + std::to_string(max_bytes) + " bytes"});
    return std::unexpected(network_error(sent.error()));
  }
  auto ok = decode_api_error(std::move(*sent));
  if (!ok) return std::unexpected(std::move(ok.error()));
  // decode_api_error passes a 2xx reply on even when its body failed to read. Without this check a
  // broken body would be returned as a finished download. A refused status has already returned
  // its own error above.
  if (ok->body_error) return api_fail(NetworkError{*ok->body_error});
  return std::move(ok->body);
}

ApiResult<HttpResponse> send_unsigned(const ApiClient& client, const ApiRequest& request) {
  // No token is passed as nullopt, not as an empty text, which is how send_checked would pass an
  // empty one.
  auto sent = client.http.send(to_http_request(request, api_url(client, request.path), std::nullopt));
  if (!sent) return std::unexpected(network_error(sent.error()));
  return std::move(*sent);
}

ApiResult<HttpResponse> post_json(const ApiClient& client, std::string_view path, const nlohmann::json& body) {
  auto sent = send_unsigned(client, with_json_body(new_api_request("POST", std::string(path)), body));
  if (!sent) return sent;
  // A 2xx reply can still carry body_error here; callers that use the body have to look at it.
  return decode_api_error(std::move(*sent));
}

ApiResult<std::optional<Meta>> get_server_meta(const ApiClient& client) {
  HttpRequest req;
  req.url = api_url(client, "/api/v1/meta");
  auto sent = client.http.send(req);
  if (!sent) return std::unexpected(network_error(sent.error()));
  auto ok = decode_api_error(std::move(*sent));
  if (!ok) {
    // A 404 is a success without a value, so callers can tell a server that has no such document
    // from a failed request. Other refusals stay errors.
    if (const StatusError* s = ok.error().as<StatusError>(); s && s->code == 404) return std::optional<Meta>{};
    return std::unexpected(std::move(ok.error()));
  }
  auto meta = read_reply(*ok, read_meta);
  if (!meta) return std::unexpected(std::move(meta.error()));
  return std::optional<Meta>(std::move(*meta));
}

}  // namespace lk::api
