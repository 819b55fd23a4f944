#include "runner/api/http.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "testing/fake_service.hpp"
#include "testing/hermetic.hpp"
#include "testing/raw_http.hpp"
#include "testing/test_pki.hpp"

namespace lk::api {
namespace {

using lk::testing::FakeService;
using lk::testing::Fault;
using lk::testing::LoggedRequest;
using lk::testing::Reply;

HttpClient client(HttpSettings s = {}) {
  if (s.user_agent.empty()) s.user_agent = "test-agent";
  auto c = HttpClient::create(std::move(s));
  EXPECT_TRUE(c);
  return *c;
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// A gate that a streamed reply waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(HttpClient, CallsShareOneConnection) {
  FakeService svc;
  svc.route("GET", "/a", [](const LoggedRequest&) { return Reply::json(R"({"ok":true})"); });
  auto http = client();
  for (int i = 0; i < 5; ++i) {
    auto r = http.send(get(svc.url() + "/a"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true})");
  }
  // A copy of the handle shares the same pool.
  auto copy = http;
  ASSERT_TRUE(copy.send(get(svc.url() + "/a")));
  EXPECT_EQ(svc.connection_count(), 1u);
  const auto log = svc.requests();
  ASSERT_EQ(log.size(), 6u);
  for (const auto& r : log) EXPECT_EQ(r.peer, log[0].peer);
  EXPECT_EQ(log[0].header("User-Agent"), "test-agent");
  EXPECT_EQ(log[0].header("Accept"), "*/*");
  EXPECT_FALSE(log[0].has_header("Accept-Encoding"));
}

TEST(HttpClient, EveryStatusComesBack) {
  FakeService svc;
  for (int status : {401, 403, 404, 500}) {
    svc.route("GET", "/s" + std::to_string(status),
              [status](const LoggedRequest&) { return Reply::json("{}", status); });
  }
  auto http = client();
  for (int status : {401, 403, 404, 500}) {
    auto r = http.send(get(svc.url() + "/s" + std::to_string(status)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
  }
}

TEST(HttpClient, DeclaredLengthOverCapFailsBeforeTheBody) {
  FakeService svc;
  Gate gate;
  std::atomic<bool> body_started{false};
  svc.route("GET", "/big", [&](const LoggedRequest&) {
    Reply r;
    r.declared_length = 101;
    r.stream = [&](const std::function<bool(std::string_view)>& write) {
      gate.wait();  // nothing of the body leaves until the client has already given up
      body_started = true;
      return write(std::string(101, 'x'));
    };
    return r;
  });
  auto http = client();
  HttpRequest req = get(svc.url() + "/big");
  req.max_body = 100;
  auto r = http.send(req);
  EXPECT_FALSE(body_started.load());
  gate.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::TooLarge);
}

TEST(HttpClient, DeclaredLengthEqualToCapIsRead) {
  FakeService svc;
  svc.route("GET", "/exact", [](const LoggedRequest&) { return Reply::json(std::string(100, 'y')); });
  auto http = client();
  HttpRequest req = get(svc.url() + "/exact");
  req.max_body = 100;
  auto r = http.send(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), 100u);
}

TEST(HttpClient, UndeclaredLengthFailsOnceTheTotalPassesTheCap) {
  FakeService svc;
  Gate gate;
  svc.route("GET", "/chunked", [&](const LoggedRequest&) {
    Reply r;
    r.stream = [&](const std::function<bool(std::string_view)>& write) {
      if (!write(std::string(60, 'a')) || !write(std::string(41, 'b'))) return false;
      gate.wait();  // the rest would come much later; the client must not wait for it
      return write(std::string(10, 'c'));
    };
    return r;
  });
  auto http = client();
  HttpRequest req = get(svc.url() + "/chunked");
  req.max_body = 100;
  auto r = http.send(req);
  gate.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::TooLarge);
}

TEST(HttpClient, CapAppliesOnlyToSuccessfulReplies) {
  FakeService svc;
  svc.route("GET", "/err", [](const LoggedRequest&) { return Reply::json(std::string(500, 'e'), 404); });
  auto http = client();
  HttpRequest req = get(svc.url() + "/err");
  req.max_body = 10;
  auto r = http.send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body.size(), 500u);
}

TEST(HttpClient, BodySinkGetsTheSuccessfulBodyOnly) {
  FakeService svc;
  svc.route("GET", "/moved", [&](const LoggedRequest&) {
    Reply r = Reply::json("redirect body", 302);
    r.headers.emplace_back("Location", svc.url() + "/file");
    return r;
  });
  svc.route("GET", "/file", [](const LoggedRequest&) { return Reply::json(std::string(3000, 'f')); });
  svc.route("GET", "/gone", [](const LoggedRequest&) { return Reply::json("missing", 404); });
  auto http = client();
  std::string got;
  HttpRequest req = get(svc.url() + "/moved");
  req.body_sink = [&](std::string_view piece) {
    got += piece;
    return true;
  };
  auto r = http.send(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(got, std::string(3000, 'f'));
  EXPECT_TRUE(r->body.empty());

  got.clear();
  req.url = svc.url() + "/gone";
  r = http.send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "missing");  // a refusal's body stays with the reply
  EXPECT_TRUE(got.empty());

  // A refused piece ends the transfer; the reply says the body broke off.
  req.url = svc.url() + "/file";
  req.body_sink = [](std::string_view) { return false; };
  r = http.send(req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body_error);
}

TEST(HttpClient, BrokenBodyIsReportedWithTheReply) {
  FakeService svc;
  svc.route("GET", "/cut", [](const LoggedRequest&) {
    Reply r;
    r.declared_length = 50;
    r.stream = [](const std::function<bool(std::string_view)>& write) {
      write("only part");
      return false;
    };
    return r;
  });
  auto http = client();
  auto r = http.send(get(svc.url() + "/cut"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body_error->find("127.0.0.1"), std::string::npos);
}

TEST(HttpClient, DroppedConnectionIsATransportFailureNamingTheAddress) {
  FakeService svc;
  svc.route("GET", "/x", [](const LoggedRequest&) { return Reply::json("{}"); });
  svc.inject("GET", "/x", Fault{.drop = true});
  auto http = client();
  auto r = http.send(get(svc.url() + "/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::Failed);
  EXPECT_NE(r.error().text.find(svc.url() + "/x"), std::string::npos) << r.error().text;
  EXPECT_TRUE(http.send(get(svc.url() + "/x")));  // the next call works again
}

// A large body goes to curl a buffer at a time. When the kept-alive connection it went out on
// turns out closed, curl sends the request again on a fresh one: the body must start over and
// arrive whole, for a small body and a large one alike.
TEST(HttpClient, BodySentAgainOnAFreshConnectionArrivesWhole) {
  for (const std::size_t size : {std::size_t{100}, std::size_t{3} << 20}) {
    FakeService svc;
    svc.route("GET", "/a", [](const LoggedRequest&) { return Reply::json("{}"); });
    svc.route("PUT", "/up", [](const LoggedRequest&) { return Reply::json("{}"); });
    auto http = client();
    ASSERT_TRUE(http.send(get(svc.url() + "/a")));
    svc.inject("PUT", "/up", Fault{.drop = true});
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 131 % 251);
    HttpRequest put = get(svc.url() + "/up");
    put.method = "PUT";
    put.body = std::make_shared<const std::string>(body);
    auto r = http.send(put);
    ASSERT_TRUE(r) << size << ": " << r.error().text;
    EXPECT_EQ(r->status, 200);
    const auto log = svc.requests();
    ASSERT_EQ(log.size(), 3u) << size;
    EXPECT_EQ(log[2].method, "PUT");
    EXPECT_TRUE(log[2].body == body) << size << ": " << log[2].body.size() << " bytes arrived";
    EXPECT_EQ(svc.connection_count(), 2u) << size;
  }
}

TEST(HttpClient, RequestTimeoutReplacesTheClientsOwn) {
  FakeService svc;
  svc.route("GET", "/slow", [](const LoggedRequest&) { return Reply::json("{}"); });
  svc.inject("GET", "/slow", Fault{.delay = std::chrono::milliseconds(1000)});
  auto http = client();
  HttpRequest req = get(svc.url() + "/slow");
  req.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto r = http.send(req);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
}

TEST(HttpClient, AbortEndsRequestsInFlightAndRefusesNewOnes) {
  FakeService svc;
  svc.route("GET", "/wait", [](const LoggedRequest&) { return Reply::json("{}"); });
  svc.inject("GET", "/wait", Fault{.delay = std::chrono::milliseconds(2000)});
  auto http = client();
  auto pending = std::async(std::launch::async, [&] { return http.send(get(svc.url() + "/wait")); });
  while (svc.count("GET", "/wait") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  http.abort();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::Aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
  auto later = http.send(get(svc.url() + "/wait"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, TransportError::Kind::Aborted);
}

// --- redirects ---

Reply redirect(int status, std::string to) {
  Reply r = Reply::json("", status);
  r.headers.emplace_back("Location", std::move(to));
  return r;
}

TEST(HttpClient, RedirectsBetweenLoopbackAddressesAreFollowed) {
  FakeService svc;
  svc.route("POST", "/old", [&](const LoggedRequest&) { return redirect(307, "/new"); });
  svc.route("POST", "/new", [](const LoggedRequest& r) { return Reply::json("got " + r.body); });
  svc.route("POST", "/see-other", [&](const LoggedRequest&) { return redirect(303, svc.url() + "/landing"); });
  svc.route("GET", "/landing", [](const LoggedRequest& r) { return Reply::json("landed " + r.body); });
  auto http = client();

  HttpRequest post;
  post.method = "POST";
  post.url = svc.url() + "/old";
  post.body = std::make_shared<const std::string>("payload");
  post.headers = {{"Content-Type", "text/plain"}, {"Authorization", "Bearer t"}};
  auto kept = http.send(post);
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(kept->body, "got payload");
  EXPECT_EQ(svc.requests_to("POST", "/new").at(0).header("Authorization"), "Bearer t");

  post.url = svc.url() + "/see-other";
  auto changed = http.send(post);
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_EQ(changed->body, "landed ");
  EXPECT_FALSE(svc.requests_to("GET", "/landing").at(0).has_header("Content-Type"));
}

TEST(HttpClient, RedirectToAnotherOriginDropsTheToken) {
  FakeService svc;
  const std::string other = "http://localhost:" + std::to_string(svc.port());
  svc.route("GET", "/hop", [&](const LoggedRequest&) { return redirect(302, other + "/there"); });
  svc.route("GET", "/there", [](const LoggedRequest&) { return Reply::json("{}"); });
  auto http = client();
  HttpRequest req = get(svc.url() + "/hop");
  req.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "1"}};
  auto r = http.send(req);
  ASSERT_TRUE(r) << r.error().text;
  const auto there = svc.requests_to("GET", "/there");
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].has_header("Authorization"));
  EXPECT_EQ(there[0].header("X-Other"), "1");
}

TEST(HttpClient, RedirectDownToPlainHttpIsRefused) {
  FakeService svc;
  svc.route("GET", "/away", [](const LoggedRequest&) { return redirect(302, "http://user:pw@example.com/steal"); });
  auto http = client();
  auto r = http.send(get(svc.url() + "/away"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::Failed);
  EXPECT_NE(r.error().text.find("refused redirect to http://example.com/steal"), std::string::npos) << r.error().text;
  EXPECT_EQ(r.error().text.find("pw"), std::string::npos);
}

TEST(HttpClient, ElevenRedirectsAreTooMany) {
  FakeService svc;
  for (int i = 0; i <= 11; ++i) {
    svc.route("GET", "/r" + std::to_string(i), [i](const LoggedRequest&) {
      return i == 11 ? Reply::json("end") : redirect(302, "/r" + std::to_string(i + 1));
    });
  }
  auto http = client();
  auto ten = http.send(get(svc.url() + "/r1"));  // r1 -> r11: ten redirects
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(ten->body, "end");
  auto eleven = http.send(get(svc.url() + "/r0"));
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().text.find("too many redirects"), std::string::npos);
}

// --- proxies ---

TEST(HttpClient, UpperCaseHttpProxyIsUsed) {
  lk::testing::RawHttpCapture proxy;
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  unsetenv("http_proxy");
  auto http = client();
  auto r = http.send(get("http://service.invalid/api/v1/meta"));
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET http://service.invalid/api/v1/meta HTTP/1.1\r\n"))
      << proxy.requests()[0];
}

TEST(HttpClient, NoProxyExcludesHosts) {
  lk::testing::RawHttpCapture proxy;
  FakeService svc;
  svc.route("GET", "/direct", [](const LoggedRequest&) { return Reply::json("{}"); });
  setenv("ALL_PROXY", proxy.url().c_str(), 1);
  setenv("NO_PROXY", "127.0.0.1", 1);
  auto http = client();
  ASSERT_TRUE(http.send(get(svc.url() + "/direct")));
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(svc.count("GET", "/direct"), 1u);
}

TEST(HttpClient, ProxiesAreReadWhenTheClientIsBuilt) {
  FakeService svc;
  svc.route("GET", "/direct", [](const LoggedRequest&) { return Reply::json("{}"); });
  auto http = client();
  setenv("http_proxy", "http://127.0.0.1:1", 1);  // set too late to matter
  ASSERT_TRUE(http.send(get(svc.url() + "/direct")));
}

// --- TLS ---

struct TlsServer {
  lk::testing::TestPki pki;
  std::unique_ptr<FakeService> svc;
  TlsServer(const std::string& alt_names, int max_version = 0) {
    pki = lk::testing::make_test_pki(lk::testing::make_temp_dir("pki"), alt_names);
    svc = std::make_unique<FakeService>(lk::testing::TlsFiles{pki.server_cert, pki.server_key, max_version});
    svc->route("GET", "/hello", [](const LoggedRequest&) { return Reply::json("hi"); });
  }
};

TEST(HttpClientTls, TrustedCertificateNegotiatesTls12OrNewer) {
  TlsServer server("IP:127.0.0.1");
  auto http = client(HttpSettings{.user_agent = "t", .test_ca_file = server.pki.ca_cert.string()});
  auto r = http.send(get(server.svc->url() + "/hello"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "hi");
  const auto versions = server.svc->tls_versions();
  ASSERT_FALSE(versions.empty());
  for (int v : versions) EXPECT_GE(v, TLS1_2_VERSION);
}

TEST(HttpClientTls, CertificateOutsideTheTrustStoreIsRefused) {
  TlsServer server("IP:127.0.0.1");
  auto http = client();  // the system's store knows nothing of the test authority
  auto r = http.send(get(server.svc->url() + "/hello"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::Failed);
  EXPECT_EQ(server.svc->count("GET", "/hello"), 0u);
}

TEST(HttpClientTls, WrongHostNameIsRefused) {
  TlsServer server("DNS:other.example");
  auto http = client(HttpSettings{.user_agent = "t", .test_ca_file = server.pki.ca_cert.string()});
  auto r = http.send(get(server.svc->url() + "/hello"));
  ASSERT_FALSE(r);
  EXPECT_EQ(server.svc->count("GET", "/hello"), 0u);
}

TEST(HttpClientTls, ServerOfferingOnlyTls11IsRefused) {
  TlsServer server("IP:127.0.0.1", TLS1_1_VERSION);
  auto http = client(HttpSettings{.user_agent = "t", .test_ca_file = server.pki.ca_cert.string()});
  auto r = http.send(get(server.svc->url() + "/hello"));
  ASSERT_FALSE(r);
  EXPECT_EQ(server.svc->count("GET", "/hello"), 0u);
}

TEST(DisplayUrl, UserInfoIsNeverShown) {
  EXPECT_EQ(display_url("https://alice:secret@example.com:8443/a?b"), "https://example.com:8443/a?b");
  EXPECT_EQ(display_url("not a url"), "<invalid address>");
}

}  // namespace
}  // namespace lk::api
