#include "runner/api/api_error.hpp"

#include <gtest/gtest.h>

namespace lk::api {
namespace {

HttpResponse reply(std::uint16_t status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(DecodeApiError, SuccessRangeIs200To299) {
  for (std::uint16_t ok : {200, 204, 299}) {
    auto r = decode_api_error(reply(ok, "x"));
    ASSERT_TRUE(r.has_value()) << ok;
    EXPECT_EQ(r->body, "x");
  }
  for (std::uint16_t bad : {199, 300}) {
    auto r = decode_api_error(reply(bad, std::string(300, 'a')));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (ApiError{StatusError{bad, std::string(200, 'a')}}));
  }
}

TEST(DecodeApiError, ForbiddenIsRevokedWhateverTheBody) {
  auto r = decode_api_error(reply(403, R"({"error":"x"})"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<RevokedError>());
  EXPECT_EQ(fmt_api_error(r.error()), "device revoked or key replaced (HTTP 403)");
}

TEST(DecodeApiError, BodyCutsCountCharactersNotBytes) {
  const std::string long_body(5000, 'b');
  EXPECT_EQ(decode_api_error(reply(402, long_body)).error().as<StatusError>()->body.size(), 2000u);
  EXPECT_EQ(decode_api_error(reply(413, long_body)).error().as<StatusError>()->body.size(), 2000u);
  EXPECT_EQ(decode_api_error(reply(500, long_body)).error().as<StatusError>()->body.size(), 200u);
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";  // é, two bytes each
  auto cut = decode_api_error(reply(500, wide)).error().as<StatusError>()->body;
  EXPECT_EQ(cut.size(), 400u);
  EXPECT_EQ(cut, wide.substr(0, 400));
  // Ill-formed bytes become U+FFFD before the cut.
  EXPECT_EQ(decode_api_error(reply(500, "a\xFF")).error().as<StatusError>()->body, "a\xEF\xBF\xBD");
}

TEST(DecodeApiError, UnreadableBodyCountsAsEmpty) {
  HttpResponse r = reply(500, "partial");
  r.body_error = "error reading response body: connection reset";
  auto e = decode_api_error(r).error();
  EXPECT_EQ(e, (ApiError{StatusError{500, ""}}));
  EXPECT_EQ(fmt_api_error(e), "server returned HTTP 500: ");
}

TEST(DecodeApiError, UpgradeRequiredReadsMessageAndMinimum) {
  struct Case {
    std::string body;
    std::string message;
    std::optional<std::string> min;
  };
  const std::string def(kDefaultUpdateMessage);
  const Case cases[] = {
      {R"({"message":"  Please update now.  ","min_version":"0.4.0"})", "Please update now.", "0.4.0"},
      {"", def, std::nullopt},
      {R"({"message":"   "})", def, std::nullopt},
      {R"({"message":5,"min_version":"  "})", def, std::nullopt},
      {R"({"min_version":""})", def, std::nullopt},
      {R"(["message","x"])", def, std::nullopt},
      {"not json", def, std::nullopt},
      {R"({"min_version":" 1.0 "})", def, "1.0"},
  };
  for (const auto& c : cases) {
    auto e = decode_api_error(reply(426, c.body)).error();
    ASSERT_TRUE(e.is<UpdateRequiredError>()) << c.body;
    EXPECT_EQ(e.as<UpdateRequiredError>()->message, c.message) << c.body;
    EXPECT_EQ(e.as<UpdateRequiredError>()->min_version, c.min) << c.body;
  }
  EXPECT_EQ(fmt_api_error(ApiError{UpdateRequiredError{"m", "0.4.0"}}),
            "this runner is too old for the server (minimum 0.4.0)");
  EXPECT_EQ(fmt_api_error(ApiError{UpdateRequiredError{"m", std::nullopt}}),
            "this runner is too old for the server (minimum newer)");
}

TEST(FmtApiError, DisplayTexts) {
  EXPECT_EQ(fmt_api_error(ApiError{NetworkError{"boom"}}), "network error: boom");
  EXPECT_EQ(fmt_api_error(ApiError{StatusError{404, "nope"}}), "server returned HTTP 404: nope");
  EXPECT_EQ(fmt_api_error(ApiError{ProtocolError{"error decoding response body"}}),
            "unexpected server response: error decoding response body");
  EXPECT_EQ(to_error(ApiError{NetworkError{"boom"}}).to_string(), "network error: boom");
}

TEST(SetupLinkErrorText, Table) {
  using M = std::optional<std::string>;
  EXPECT_EQ(setup_link_error_text(403, "plan_limit", std::nullopt),
            "The band has reached its limit of computers. Remove one on the Devices page, then try again.");
  EXPECT_EQ(setup_link_error_text(403, "plan_limit", M(" Upgrade first. ")), "Upgrade first.");
  EXPECT_EQ(setup_link_error_text(429, "rate_limited", M(" Upgrade first. ")),
            "Too many attempts. Wait a few minutes, then try again.");
  const std::string invalid = setup_link_error_text(410, "token_invalid", M("ignored"));
  EXPECT_EQ(invalid,
            "This setup link has expired or was already used. Ask the band admin for a new one (Devices page, "
            "\"Set up a rehearsal computer\").");
  EXPECT_EQ(invalid.size(), 128u);
  EXPECT_EQ(setup_link_error_text(409, "Plan_Limit", M("Server words")), "Server words");
  EXPECT_EQ(setup_link_error_text(409, "other", std::nullopt), "The server refused the setup link (HTTP 409).");
  EXPECT_EQ(setup_link_error_text(409, "", M("   ")), "The server refused the setup link (HTTP 409).");
  EXPECT_EQ(fmt_api_error(ApiError{TokenError{409, "other", std::nullopt}}),
            "The server refused the setup link (HTTP 409).");
}

}  // namespace
}  // namespace lk::api
