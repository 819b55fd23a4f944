// The fake web service for tests: an in-process HTTP (or HTTPS) server on 127.0.0.1 with an
// ephemeral port that stands in for the real service.
//
// - Routes: `route` adds or replaces the handler of one method and exact path; handlers of
//   `route_authed` are only reached with a live session token (else HTTP 401). Later test
//   suites add their endpoints the same way.
// - Device login: POST /api/v1/runner/challenge and /api/v1/runner/session work as the real
//   service's do: a one-time nonce per challenge, and a session only for a signature by the
//   device's registered Ed25519 key over the canonical login form. POST /api/v1/runner/rotate
//   (signed in) replaces the registered key after checking both signatures (fake_login.hpp).
// - Faults: `inject` makes the next N requests to a route answer with a status, wait,
//   drop the connection without a reply, or send a given (malformed) body.
// - Every request is logged (method, path, headers, body, the TCP peer), and the number of
//   TCP connections accepted is counted.
//
// All methods are thread-safe; handlers run on the server's connection threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lk::testing {

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  // "address:port" of the connection that carried the request

  // The value of the first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // A streamed body instead of `body`: `stream` calls `write` with each piece and returns
  // false to break the connection off; with `declared_length` the reply carries that
  // Content-Length, without it the body is sent chunked.
  std::function<bool(const std::function<bool(std::string_view)>& write)> stream;
  std::optional<std::uint64_t> declared_length;

  static Reply json(std::string body, int status = 200);
};

struct Fault {
  int status = 0;                     // answer with this status instead of the route's reply
  std::optional<std::string> body;    // the body to send (with `status`, or 200 when it is 0)
  std::chrono::milliseconds delay{0}; // wait this long first
  bool drop = false;                  // close the connection without any reply
};

struct TlsFiles {
  std::filesystem::path cert_chain;  // PEM: the server's certificate (and intermediates)
  std::filesystem::path key;         // PEM: its private key
  int max_version = 0;               // e.g. TLS1_1_VERSION to offer only old versions; 0: any
};

class FakeService {
 public:
  using Handler = std::function<Reply(const LoggedRequest&)>;

  FakeService();
  explicit FakeService(const TlsFiles& tls);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" (https when serving TLS).
  std::string url() const;

  void route(std::string method, std::string path, Handler handler);
  void route_authed(std::string method, std::string path, Handler handler);
  void inject(std::string method, std::string path, Fault fault, int times = 1);

  // Device login.
  void register_device(std::string device_id, std::array<unsigned char, 32> public_key);
  // The host that logins are signed for ("127.0.0.1" unless set).
  void set_signed_host(std::string host);
  // The session reply's expires_in; none leaves the key out.
  void set_session_lifetime(std::optional<std::uint64_t> seconds);
  enum class NonceForm { Hex, Base64 };
  void set_nonce_form(NonceForm form);
  // Every session token issued so far is refused from now on.
  void expire_sessions();
  std::vector<std::string> issued_tokens() const;

  // Bodies longer than this are logged cut to it (large uploads would otherwise keep every
  // byte in the log); unlimited unless set. Handlers always get the whole body.
  void set_logged_body_limit(std::size_t bytes);

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  std::size_t connection_count() const;
  // The TLS versions of the handshakes completed so far (OpenSSL's numbers).
  std::vector<int> tls_versions() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lk::testing
