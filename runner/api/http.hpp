// The runner's HTTP client: libcurl with the settings every web-service call shares.
//
// One `HttpClient` is one connection pool (a curl share handle: connections, DNS and TLS
// sessions); copies of the handle share it. Every request runs on its own easy handle in the
// calling thread and blocks until the whole reply body is read, so async callers run it on
// the blocking pool. The body is kept in the reply, or streamed through the request's
// `body_sink` so a large file never has to fit in memory.
//
// Fixed settings: HTTP/1.1 only (ALPN offers "http/1.1"); TLS 1.2 and 1.3 with a fixed list
// of cipher suites and key-exchange groups; the peer's certificate chain and host name are
// verified against the system's trust store; `Accept: */*` and no compressed replies; the
// user agent given at creation; connect time-out 15 s; total time-out 60 s per request
// (from its start until the reply body is read, redirects included) unless the request sets
// its own. Proxies come from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (upper or lower
// case), read once when the client is built; none otherwise.
//
// Redirects are followed here, at most 10 per request (one more is a transport failure),
// and only to https, or from a loopback host to a loopback host over plain http, so a
// token or a body never leaves in the clear. 303, and 301/302 after a POST, turn into a GET
// without body; the Authorization header is dropped when the origin changes.
//
// Errors: a request that gets no reply head (connect, TLS, time-out, too many or refused
// redirects, abort, an answer that is not HTTP at all) is a `TransportError`; once a head has arrived the reply comes back
// whatever its status, and a body that breaks off is reported in `body_error`. No address in
// any text carries user info; request headers and bodies are never written anywhere.
//
// `abort()` ends every request of the pool that is in flight (within about a second) and
// refuses new ones; the service calls it when it stops. Thread-safe throughout.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.hpp"

namespace lk::api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;     // absolute
  HeaderList headers;  // sent in this order after the client's own
  // The body, shared so one request can be sent more than once; none when null. A request
  // with a body and no Content-Type header goes out without one.
  std::shared_ptr<const std::string> body;
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's total time-out
  // When set, a 2xx reply whose declared length passes the cap fails before its body is
  // read, and one without a declared length fails as soon as the bytes read pass it.
  std::optional<std::uint64_t> max_body;
  // When set, each piece of a 2xx reply body is handed here as it arrives instead of being
  // kept in `body` (a redirect's or a refusal's body is still kept); `max_body` counts those
  // bytes as they arrive. A false answer ends the transfer, which then comes back with
  // `body_error` set. Called on the sending thread.
  std::function<bool(std::string_view)> body_sink;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // of the final reply, in arrival order
  std::string body;
  // The client's short text (no address) when the body broke off before its end.
  std::optional<std::string> body_error;

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct TransportError {
  // NotHttp: something answered, but not in HTTP (another kind of server on that port).
  enum class Kind { Failed, TooLarge, Aborted, NotHttp };
  Kind kind = Kind::Failed;
  // One line naming the kind of failure and, for a failure of the request, the address.
  std::string text;
};

struct HttpSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{60'000};
  int max_redirects = 10;
  // Tests only: trust this PEM bundle in place of the system's store.
  std::string test_ca_file;
};

// Process-wide set-up of curl and its TLS library; the first call wins, later calls (and
// calls from several threads) change nothing.
void install_tls_provider();

class HttpClient {
 public:
  static Result<HttpClient> create(HttpSettings settings);

  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) const;

  void abort() const;
  bool aborted() const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// The text of `url` with any user name and password removed; unparsable text is shown as
// "<invalid address>" so nothing secret can slip through.
std::string display_url(std::string_view url);

// The HTTP-layer loopback rule: "localhost" (any case), "127.0.0.1" and "::1" (bracketed or
// not), as the address serialises its host.
bool is_loopback_host(std::string_view host);

}  // namespace lk::api
