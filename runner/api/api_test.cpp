#include "runner/api/api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fake_service.hpp"
#include "testing/raw_http.hpp"

namespace lk::api {
namespace {

using lk::testing::FakeService;
using lk::testing::LoggedRequest;
using lk::testing::Reply;

ApiClient client_for(const std::string& url) {
  auto c = new_api_client(url);
  EXPECT_TRUE(c) << c.error().to_string();
  return std::move(*c);
}

TEST(ServerAddress, RuleTable) {
  const std::string must_be_https = "server URL must be https (got {}://); plain http is only allowed for localhost";
  auto https_error = [&](const std::string& scheme) {
    std::string t = must_be_https;
    return t.replace(t.find("{}"), 2, scheme);
  };
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const std::string http_err = https_error("http");
  const std::string ftp_err = https_error("ftp");
  const Case cases[] = {
      {"https://Example.COM:8443/base/path?q=1", nullptr},
      {"  https://example.com  ", nullptr},
      {"http://localhost", nullptr},
      {"http://LOCALHOST:8080", nullptr},
      {"http://127.0.0.1:3000/x", nullptr},
      {"http://[::1]:3000", nullptr},
      {"http://127.1", nullptr},
      {"http://[0:0:0:0:0:0:0:1]", nullptr},
      {"https://user@example.com", nullptr},
      {"http://localhost.", http_err.c_str()},
      {"http://127.0.0.2", http_err.c_str()},
      {"http://example.com", http_err.c_str()},
      {"ftp://example.com", ftp_err.c_str()},
      {"HTTP://example.com", http_err.c_str()},
  };
  for (const auto& c : cases) {
    auto r = parse_server_url(c.text);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(ServerAddress, NotAnAbsoluteUrl) {
  auto r = parse_server_url("example.com");
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().outermost(), "invalid server URL example.com");
  EXPECT_EQ(r.error().cause(), "relative URL without a base");
}

// An address typed without its scheme is answered with what to type instead.
TEST(ServerAddress, PairingWithoutASchemeSaysWhatToType) {
  const std::string head = "the server address must start with https:// (or http:// for a server on this computer)";
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"127.0.0.1:8787", head + ", for example http://127.0.0.1:8787"},
      {"localhost:8787", head + ", for example http://localhost:8787"},
      {"band.example", head + ", for example https://band.example"},
      {"me:hunter2@band.example", head},  // never repeated back
      {"band example", head},
      {"", head},
  };
  for (const auto& c : cases) {
    auto r = check_pairing_address(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  EXPECT_TRUE(check_pairing_address("http://127.0.0.1:8787"));
  EXPECT_TRUE(check_pairing_address("https://band.example"));
}

TEST(ServerAddress, PasswordsAreRefusedForPairingAndNeverShown) {
  EXPECT_TRUE(check_pairing_address("https://band@example.com"));
  auto r = check_pairing_address("https://band:hunter2@example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().find("hunter2"), std::string::npos);
  EXPECT_NE(r.error().to_string().find("password"), std::string::npos);

  EXPECT_EQ(redact_server_url("https://band:hunter2@example.com/x"), "https://band:***@example.com/x");
  EXPECT_EQ(redact_server_url("https://band@example.com"), "https://band@example.com");
  EXPECT_EQ(redact_server_url("https://band:hunter2@exa mple.com"), "https://***@exa mple.com");
  auto bad = parse_server_url("https://band:hunter2@exa mple.com");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string().find("hunter2"), std::string::npos) << bad.error().to_string();
}

TEST(ApiClient, HostAndRequestAddresses) {
  auto c = client_for("https://Example.COM:8443/base/path?q=1");
  EXPECT_EQ(c.host, "example.com");
  EXPECT_EQ(api_url(c, "/api/v1/meta"), "https://example.com:8443/api/v1/meta?q=1");
  EXPECT_EQ(api_url(c, "/api/v1/a b?c"), "https://example.com:8443/api/v1/a%20b%3Fc?q=1");
  auto v6 = client_for("http://[::1]:9000");
  EXPECT_EQ(v6.host, "[::1]");
  EXPECT_EQ(api_url(v6, "/api/v1/meta"), "http://[::1]:9000/api/v1/meta");
}

TEST(ApiClient, UserAgentNamesVersionSystemAndProcessor) {
  EXPECT_EQ(user_agent(), "Larkspire runner/0.3.12 (linux/x86_64)");
  FakeService svc;
  svc.route("GET", "/api/v1/meta", [](const LoggedRequest&) { return Reply::json("{}"); });
  install_tls_provider();  // harmless before, and again inside, new_api_client
  auto c = client_for(svc.url());
  install_tls_provider();
  ASSERT_TRUE(get_server_meta(c));
  EXPECT_EQ(svc.requests().at(0).header("User-Agent"), user_agent());
  EXPECT_FALSE(svc.requests().at(0).has_header("Authorization"));
}

TEST(ApiClient, SendCheckedReturnsEveryStatus) {
  FakeService svc;
  for (int status : {200, 401, 403, 500})
    svc.route("GET", "/s" + std::to_string(status), [status](const LoggedRequest&) { return Reply::json("b", status); });
  auto c = client_for(svc.url());
  for (int status : {200, 401, 403, 500}) {
    auto r = send_checked(c, new_api_request("GET", "/s" + std::to_string(status)), "tok");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
  }
  EXPECT_EQ(svc.requests().at(0).header("Authorization"), "Bearer tok");
}

TEST(ApiClient, TransportFailureIsNetwork) {
  auto c = client_for("http://127.0.0.1:1");
  auto r = send_checked(c, new_api_request("GET", "/api/v1/meta"), "tok");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<NetworkError>());
  EXPECT_NE(r.error().as<NetworkError>()->text.find("http://127.0.0.1:1/api/v1/meta"), std::string::npos);
}

// The request record exactly as it crosses the wire.
TEST(ApiRequestWire, HeaderOrderAndCompactSortedBody) {
  lk::testing::RawHttpCapture raw;
  auto c = client_for(raw.url());

  ApiRequest chunk = new_api_request("PUT", "/api/v1/uploads/u1/chunks/0");
  chunk.headers.emplace_back("X-Chunk-SHA256", "abc123");
  chunk.headers.emplace_back("Content-Type", "application/octet-stream");
  chunk.body = std::make_shared<const std::string>("\x01\x02\x03");
  ASSERT_TRUE(send_checked(c, chunk, "tok"));

  ApiRequest create = with_json_body(new_api_request("POST", "/api/v1/uploads"), nlohmann::json{{"kind", "x"}});
  create = with_json_body(std::move(create), nlohmann::json{{"size", 5}, {"kind", "dawproject"}, {"display_name", "Tüesday \"1\""}});
  ASSERT_TRUE(send_checked(c, create, "tok"));

  ASSERT_TRUE(send_checked(c, new_api_request("GET", "/api/v1/uploads/u1"), "tok"));

  const auto requests = raw.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string host = raw.url().substr(7);
  EXPECT_EQ(requests[0],
            "PUT /api/v1/uploads/u1/chunks/0 HTTP/1.1\r\nHost: " + host +
                "\r\nUser-Agent: " + user_agent() +
                "\r\nAccept: */*\r\nAuthorization: Bearer tok\r\nX-Chunk-SHA256: abc123\r\n"
                "Content-Type: application/octet-stream\r\nContent-Length: 3\r\n\r\n\x01\x02\x03");
  const std::string body = R"({"display_name":"Tüesday \"1\"","kind":"dawproject","size":5})";
  EXPECT_EQ(requests[1], "POST /api/v1/uploads HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + user_agent() +
                             "\r\nAccept: */*\r\nAuthorization: Bearer tok\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(requests[2], "GET /api/v1/uploads/u1 HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + user_agent() +
                             "\r\nAccept: */*\r\nAuthorization: Bearer tok\r\n\r\n");
}

TEST(ApiRequestWire, SameRecordSentThreeTimesIsIdentical) {
  lk::testing::RawHttpCapture raw;
  auto c = client_for(raw.url());
  const ApiRequest create =
      with_json_body(new_api_request("POST", "/api/v1/uploads"), nlohmann::json{{"size", 1}, {"kind", "k"}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_checked(c, create, "tok"));
  const auto requests = raw.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], requests[0]);
  EXPECT_EQ(requests[2], requests[0]);
}

TEST(DownloadChecked, CapAndStatuses) {
  FakeService svc;
  svc.route("GET", "/sums", [](const LoggedRequest&) { return Reply::json(std::string(64, 's')); });
  svc.route("GET", "/gone", [](const LoggedRequest&) { return Reply::json(std::string(300, 'g'), 404); });
  svc.route("GET", "/secret", [](const LoggedRequest&) { return Reply::json("", 403); });
  auto c = client_for("https://example.com");  // downloads ignore the base address
  auto ok = download_checked(c, svc.url() + "/sums", 64);
  ASSERT_TRUE(ok) << fmt_api_error(ok.error());
  EXPECT_EQ(ok->size(), 64u);
  EXPECT_FALSE(svc.requests().at(0).has_header("Authorization"));
  EXPECT_EQ(download_checked(c, svc.url() + "/sums", 63).error(),
            (ApiError{ProtocolError{"download is larger than 63 bytes"}}));
  EXPECT_EQ(download_checked(c, svc.url() + "/gone", 10).error(), (ApiError{StatusError{404, std::string(200, 'g')}}));
  EXPECT_TRUE(download_checked(c, svc.url() + "/secret", 10).error().is<RevokedError>());
}

TEST(ServerMeta, StatusesAndBodies) {
  FakeService svc;
  std::string body = R"({"server_version":"1.2","capabilities":["pending_joins"]})";
  int status = 200;
  svc.route("GET", "/api/v1/meta", [&](const LoggedRequest&) { return Reply::json(body, status); });
  auto c = client_for(svc.url());

  auto meta = get_server_meta(c);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->server_version, "1.2");
  EXPECT_TRUE((*meta)->has_capability("pending_joins"));

  status = 404, body = "<html>none</html>";
  auto none = get_server_meta(c);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  status = 403, body = "";
  EXPECT_TRUE(get_server_meta(c).error().is<RevokedError>());
  status = 401, body = "who?";
  EXPECT_EQ(get_server_meta(c).error(), (ApiError{StatusError{401, "who?"}}));
  status = 426, body = R"({"min_version":"0.5.0"})";
  EXPECT_EQ(get_server_meta(c).error(), (ApiError{UpdateRequiredError{std::string(kDefaultUpdateMessage), "0.5.0"}}));
  status = 200, body = "{} x";
  EXPECT_EQ(get_server_meta(c).error(), (ApiError{ProtocolError{"error decoding response body"}}));
  body = "{}  \n";
  EXPECT_TRUE(get_server_meta(c));
}

}  // namespace
}  // namespace lk::api
