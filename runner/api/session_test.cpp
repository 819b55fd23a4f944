#include "runner/api/session.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <barrier>
#include <thread>

#include "testing/fake_service.hpp"

namespace lk::api {
namespace {

using lk::testing::Fault;
using lk::testing::FakeService;
using lk::testing::LoggedRequest;
using lk::testing::Reply;
using std::chrono::seconds;

constexpr const char* kChallenge = "/api/v1/runner/challenge";
constexpr const char* kSession = "/api/v1/runner/session";
constexpr const char* kDeviceId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

struct ManualClock {
  std::atomic<std::int64_t> offset_s{0};
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  std::chrono::steady_clock::time_point now() const { return base + seconds(offset_s.load()); }
  void advance(std::int64_t s) { offset_s += s; }
};

struct Fixture {
  FakeService svc;
  ManualClock clock;
  lk::state::DeviceKey key = *lk::state::generate_device_key();
  std::unique_ptr<DeviceClient> client;

  explicit Fixture(std::string device_id = kDeviceId, bool register_key = true) {
    if (register_key) svc.register_device(device_id, key.public_key());
    auto api = new_api_client(svc.url());
    EXPECT_TRUE(api);
    client = std::make_unique<DeviceClient>(std::move(*api), device_id, key, [this] { return clock.now(); });
    svc.route_authed("GET", "/api/v1/band/share",
                     [](const LoggedRequest&) { return Reply::json(R"({"url":"https://x/j"})"); });
    svc.route_authed("POST", "/api/v1/uploads", [](const LoggedRequest& r) { return Reply::json("echo:" + r.body); });
  }
  std::size_t logins() const { return svc.count("POST", kSession); }
  std::size_t challenges() const { return svc.count("POST", kChallenge); }
};

TEST(DeviceClient, TenConcurrentCallersShareOneLogin) {
  Fixture f;
  // A slow challenge makes every caller arrive while the first login is still running.
  f.svc.inject("POST", kChallenge, Fault{.delay = std::chrono::milliseconds(200)});
  std::barrier start(10);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (send_authenticated(*f.client, new_api_request("GET", "/api/v1/band/share"))) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(f.challenges(), 1u);
  EXPECT_EQ(f.logins(), 1u);
  const auto calls = f.svc.requests_to("GET", "/api/v1/band/share");
  ASSERT_EQ(calls.size(), 10u);
  for (const auto& c : calls) EXPECT_EQ(c.header("Authorization"), "Bearer " + f.svc.issued_tokens().at(0));
}

TEST(DeviceClient, LoginRequestsCarryTheNonceAsSentAndAPaddedSignature) {
  for (auto form : {FakeService::NonceForm::Hex, FakeService::NonceForm::Base64}) {
    Fixture f;
    f.svc.set_nonce_form(form);
    auto token = ensure_session(*f.client, false);
    ASSERT_TRUE(token) << fmt_api_error(token.error());
    const auto challenge = nlohmann::json::parse(f.svc.requests_to("POST", kChallenge).at(0).body);
    EXPECT_EQ(challenge, (nlohmann::json{{"device_id", kDeviceId}}));
    const auto session_req = f.svc.requests_to("POST", kSession).at(0);
    EXPECT_EQ(session_req.header("Content-Type"), "application/json");
    EXPECT_FALSE(session_req.has_header("Authorization"));
    const auto body = nlohmann::json::parse(session_req.body);
    const std::string sig = body.at("sig");
    EXPECT_EQ(sig.size(), 88u);
    EXPECT_TRUE(sig.ends_with("=="));
    // Keys in ascending order, no white space.
    EXPECT_TRUE(session_req.body.starts_with(R"({"device_id":")")) << session_req.body;
    EXPECT_NE(session_req.body.find(R"(","nonce":")"), std::string::npos);
  }
}

TEST(DeviceClient, TokenIsReusedOnlyWithMoreThanSixtySecondsLeft) {
  Fixture f;
  f.svc.set_session_lifetime(120);
  auto first = ensure_session(*f.client, false);
  ASSERT_TRUE(first);
  f.clock.advance(59);  // 61 s left
  EXPECT_EQ(*ensure_session(*f.client, false), *first);
  EXPECT_EQ(f.logins(), 1u);
  f.clock.advance(1);  // exactly 60 s left
  auto second = ensure_session(*f.client, false);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(f.logins(), 2u);
}

TEST(DeviceClient, ShortLifetimesAreNeverHandedOutAgain) {
  Fixture f;
  f.svc.set_session_lifetime(60);
  auto a = ensure_session(*f.client, false);
  auto b = ensure_session(*f.client, false);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(f.logins(), 2u);
}

TEST(DeviceClient, MissingLifetimeMeansNineHundredSeconds) {
  Fixture f;
  f.svc.set_session_lifetime(std::nullopt);
  ASSERT_TRUE(ensure_session(*f.client, false));
  f.clock.advance(839);
  ASSERT_TRUE(ensure_session(*f.client, false));
  EXPECT_EQ(f.logins(), 1u);
  f.clock.advance(1);
  ASSERT_TRUE(ensure_session(*f.client, false));
  EXPECT_EQ(f.logins(), 2u);
}

TEST(DeviceClient, TokenIsNeverKeptPastItsLifetime) {
  Fixture f;
  f.svc.set_session_lifetime(3600);
  ASSERT_TRUE(send_authenticated(*f.client, new_api_request("GET", "/api/v1/band/share")));
  f.clock.advance(3600 + 5);  // the monotonic clock is past the expiry
  ASSERT_TRUE(send_authenticated(*f.client, new_api_request("GET", "/api/v1/band/share")));
  EXPECT_EQ(f.logins(), 2u);
  const auto calls = f.svc.requests_to("GET", "/api/v1/band/share");
  EXPECT_NE(calls[0].header("Authorization"), calls[1].header("Authorization"));
}

TEST(DeviceClient, HugeLifetimeSaturatesInsteadOfWrapping) {
  Fixture f;
  f.svc.set_session_lifetime(18446744073709551615ull);
  auto a = ensure_session(*f.client, false);
  ASSERT_TRUE(a);
  f.clock.advance(1'000'000'000);
  EXPECT_EQ(*ensure_session(*f.client, false), *a);
  EXPECT_EQ(f.logins(), 1u);
}

TEST(DeviceClient, UnauthorizedThenOkRepeatsTheSameRequestOnce) {
  Fixture f;
  ASSERT_TRUE(ensure_session(*f.client, false));
  f.svc.inject("POST", "/api/v1/uploads", Fault{.status = 401, .body = R"({"error":"expired"})"});
  ApiRequest req = with_json_body(new_api_request("POST", "/api/v1/uploads"), nlohmann::json{{"size", 3}, {"kind", "k"}});
  req.headers.emplace_back("X-Extra", "1");
  auto r = send_authenticated(*f.client, req);
  ASSERT_TRUE(r) << fmt_api_error(r.error());
  EXPECT_EQ(r->body, R"(echo:{"kind":"k","size":3})");
  const auto sends = f.svc.requests_to("POST", "/api/v1/uploads");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(f.challenges(), 2u);
  EXPECT_EQ(f.logins(), 2u);
  EXPECT_EQ(sends[0].body, sends[1].body);
  auto without_token = [](const LoggedRequest& r) {
    auto h = r.headers;
    std::erase_if(h, [](const auto& p) { return p.first == "Authorization"; });
    return h;
  };
  EXPECT_EQ(without_token(sends[0]), without_token(sends[1]));
  EXPECT_NE(sends[0].header("Authorization"), sends[1].header("Authorization"));
  // The exchange happened between the two sends.
  const auto log = f.svc.requests();
  std::vector<std::string> order;
  for (const auto& e : log) order.push_back(e.path);
  EXPECT_EQ(order, (std::vector<std::string>{kChallenge, kSession, "/api/v1/uploads", kChallenge, kSession,
                                             "/api/v1/uploads"}));
}

TEST(DeviceClient, UnauthorizedTwiceIsAStatusError) {
  Fixture f;
  f.svc.inject("GET", "/api/v1/band/share", Fault{.status = 401, .body = "no"}, 2);
  auto r = send_authenticated(*f.client, new_api_request("GET", "/api/v1/band/share"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ApiError{StatusError{401, "no"}}));
  EXPECT_EQ(f.svc.count("GET", "/api/v1/band/share"), 2u);
}

TEST(DeviceClient, TransportFailureIsNotRepeated) {
  Fixture f;
  // curl itself re-sends once on a fresh connection when a kept-alive one turns out closed
  // before any reply byte; both attempts fail here, and the client adds no login or repeat.
  f.svc.inject("GET", "/api/v1/band/share", Fault{.drop = true}, 2);
  auto r = send_authenticated(*f.client, new_api_request("GET", "/api/v1/band/share"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<NetworkError>());
  EXPECT_EQ(f.logins(), 1u);
  EXPECT_EQ(f.challenges(), 1u);
  EXPECT_LE(f.svc.count("GET", "/api/v1/band/share"), 2u);
}

TEST(DeviceClient, OtherStatusesAreNotRepeated) {
  Fixture f;
  f.svc.inject("GET", "/api/v1/band/share", Fault{.status = 500, .body = "down"});
  auto r = send_authenticated(*f.client, new_api_request("GET", "/api/v1/band/share"));
  EXPECT_EQ(r.error(), (ApiError{StatusError{500, "down"}}));
  EXPECT_EQ(f.svc.count("GET", "/api/v1/band/share"), 1u);
}

TEST(DeviceClient, LoginFailures) {
  {
    Fixture f;
    f.svc.inject("POST", kSession, Fault{.status = 403});
    EXPECT_TRUE(ensure_session(*f.client, false).error().is<RevokedError>());
  }
  {
    Fixture f;
    f.svc.inject("POST", kSession, Fault{.status = 426, .body = R"({"min_version":"0.9.0"})"});
    EXPECT_TRUE(ensure_session(*f.client, false).error().is<UpdateRequiredError>());
  }
  {
    Fixture f;  // a challenge without nonce: no session request goes out
    f.svc.inject("POST", kChallenge, Fault{.body = R"({"other":"x"})"});
    EXPECT_EQ(ensure_session(*f.client, false).error(), (ApiError{ProtocolError{"error decoding response body"}}));
    EXPECT_EQ(f.logins(), 0u);
  }
  {
    Fixture f;
    f.svc.inject("POST", kChallenge, Fault{.body = R"({"nonce":"abcd"})"});
    EXPECT_EQ(ensure_session(*f.client, false).error(), (ApiError{ProtocolError{"nonce must be 32 bytes"}}));
    f.svc.inject("POST", kChallenge, Fault{.body = R"({"nonce":"!!"})"});
    EXPECT_EQ(ensure_session(*f.client, false).error(), (ApiError{ProtocolError{"nonce is not hex/base64"}}));
    EXPECT_EQ(f.logins(), 0u);
  }
  {
    Fixture f("not-a-device-id");  // decoded only after the challenge succeeded
    EXPECT_EQ(ensure_session(*f.client, false).error(), (ApiError{ProtocolError{"device_id is not hex/UUID"}}));
    EXPECT_EQ(f.challenges(), 1u);
    EXPECT_EQ(f.logins(), 0u);
  }
  {
    Fixture f(kDeviceId, false);  // the server knows another key for this device
    auto other = *lk::state::generate_device_key();
    f.svc.register_device(kDeviceId, other.public_key());
    auto r = ensure_session(*f.client, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().as<StatusError>()->code, 401);
    EXPECT_EQ(f.logins(), 1u);  // a refused login is not retried
  }
}

TEST(DeviceClient, SignedFormCarriesTheServerHost) {
  Fixture f;
  f.svc.set_signed_host("band.example");  // the server expects logins for another host
  EXPECT_FALSE(ensure_session(*f.client, false));
  f.svc.set_signed_host("127.0.0.1");
  EXPECT_TRUE(ensure_session(*f.client, false));
}

TEST(DeviceClient, FailedForcedLoginEmptiesTheSlot) {
  Fixture f;
  auto first = ensure_session(*f.client, false);
  ASSERT_TRUE(first);
  f.svc.inject("POST", kChallenge, Fault{.status = 500});
  EXPECT_FALSE(ensure_session(*f.client, true));
  auto next = ensure_session(*f.client, false);  // signs in again rather than reusing the old token
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *first);
  EXPECT_EQ(f.challenges(), 3u);
}

TEST(DeviceClient, FailedLoginKeepsTheOldTokenButNeverHandsItOut) {
  Fixture f;
  f.svc.set_session_lifetime(120);
  auto first = ensure_session(*f.client, false);
  ASSERT_TRUE(first);
  f.clock.advance(70);
  f.svc.inject("POST", kChallenge, Fault{.status = 502});
  EXPECT_EQ(ensure_session(*f.client, false).error().as<StatusError>()->code, 502);
  auto next = ensure_session(*f.client, false);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *first);
}

TEST(DeviceClient, CallJsonApi) {
  Fixture f;
  auto v = call_json_api(*f.client, new_api_request("GET", "/api/v1/band/share"));
  ASSERT_TRUE(v);
  ASSERT_NE(v->find("url"), nullptr);
  auto typed = call_json_api(*f.client, new_api_request("GET", "/api/v1/band/share"), read_share_link);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->url, "https://x/j");
  f.svc.inject("GET", "/api/v1/band/share", Fault{.status = 200, .body = ""});
  EXPECT_EQ(call_json_api(*f.client, new_api_request("GET", "/api/v1/band/share")).error(),
            (ApiError{ProtocolError{"error decoding response body"}}));
  f.svc.inject("GET", "/api/v1/band/share", Fault{.status = 200, .body = "{} x"});
  EXPECT_EQ(call_json_api(*f.client, new_api_request("GET", "/api/v1/band/share")).error(),
            (ApiError{ProtocolError{"error decoding response body"}}));
}

}  // namespace
}  // namespace lk::api
