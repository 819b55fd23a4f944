/*
 * Pins the service's default options and checks how a release key is read from PEM text. The
 * defaults are compared with literals, so a default changed in the header must be changed here
 * too. The key tests cover the built-in text, a table of accepted and rejected inputs, and the
 * stop of the process on an unusable built-in text.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/daemon/options.hpp"
#include "runner/daemon/release_key.hpp"

namespace lk::daemon {
namespace {

using namespace std::chrono_literals;

TEST(ServiceTimingsTest, DefaultsAreTheServicesOwn) {
  const ServiceTimings t = default_service_timings();
  EXPECT_FALSE(t.status_socket);
  EXPECT_FALSE(t.home);
  EXPECT_FALSE(t.runner_program);
  EXPECT_FALSE(t.care_base);
  EXPECT_TRUE(std::holds_alternative<DetectPrograms>(t.program_detection));
  EXPECT_EQ(t.upload, (UploadPolicy{1s, 300s, 5s, 1800s, 300s, 8}));
  EXPECT_EQ(t.settle_dawproject, 15s);
  EXPECT_EQ(t.settle_stems, 10s);
  EXPECT_EQ(t.settle_tick, 2s);
  EXPECT_EQ(t.rescan_every, 60s);
  EXPECT_EQ(t.problem_toast_delay, 3600s);
  EXPECT_EQ(t.joins_every, 900s);
  EXPECT_EQ(t.program_report_every, 60s);
  EXPECT_EQ(t.setup_check_every, 15s);
  EXPECT_EQ(t.native_settle, 30s);
  EXPECT_EQ(t.native_hold, 10s);
  EXPECT_EQ(t.native_rediscover, 20s);
  EXPECT_EQ(t.version_check_every, 3600s);
  EXPECT_EQ(t.waiting_retry_secs, 300u);
  EXPECT_EQ(t.onhold_recheck_secs, 1800u);
  EXPECT_FALSE(t.notifier);
  EXPECT_EQ(t.release_key, release_public_key());
  EXPECT_FALSE(t.program_link);
  EXPECT_EQ(t.restart_mode, 255);
}

// The parser also accepts CRLF line ends, so parsing alone would not show such a change in the
// embedded text; the exact size does.
TEST(ReleaseKey, BuiltInKeyIsTheCompiledPemBlock) {
  EXPECT_EQ(kBuiltInReleaseKeyPem.size(), 113u);
  const PublicKey key = release_public_key();
  EXPECT_NE(key, PublicKey{});
}

struct PemCase {
  const char* name;
  std::string text;
  std::string error;  // empty: parses
};

// An Ed25519 SubjectPublicKeyInfo whose key bytes are 0x01..0x20.
const std::string kBody = "MCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Blanks around a line and a line break inside the body are accepted, a space within a line is
// not. In the stray-bits row the last character before the padding goes from A to B, which sets
// one of its unused low bits: the decoded bytes would be the same, yet the text is refused. The
// too-short row is valid base64 (20 characters, 15 bytes), so it fails as a key instead.
TEST(ReleaseKey, ParsesStrictPemAndNamesWhatIsWrong) {
  const PemCase cases[] = {
      {"pem", "-----BEGIN PUBLIC KEY-----\n" + kBody + "\n-----END PUBLIC KEY-----\n", ""},
      {"crlf and blanks", "-----BEGIN PUBLIC KEY-----\r\n  " + kBody + " \r\n-----END PUBLIC KEY-----\r\n", ""},
      {"bare base64", kBody, ""},
      {"split body", "-----BEGIN PUBLIC KEY-----\n" + kBody.substr(0, 30) + "\n" + kBody.substr(30) + "\n-----END", ""},
      {"missing padding", kBody.substr(0, kBody.size() - 1), "the public key is not valid base64"},
      {"stray bits", kBody.substr(0, kBody.size() - 2) + "B=", "the public key is not valid base64"},
      {"url alphabet", "MCowBQYDK2VwAyEA-QIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", "the public key is not valid base64"},
      {"inner space", kBody.substr(0, 20) + " " + kBody.substr(20), "the public key is not valid base64"},
      {"empty", "", "the public key is not an Ed25519 key"},
      {"wrong algorithm (X25519)", "MCowBQYDK2VuAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
       "the public key is not an Ed25519 key"},
      {"too short", "MCowBQYDK2VwAyEAAQID", "the public key is not an Ed25519 key"},
  };
  PublicKey expected;
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_public_key_pem(c.text);
    if (c.error.empty()) {
      // ASSERT, because the next line dereferences r; a failure ends the test and leaves the
      // remaining rows unchecked.
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// The call runs in a child process, so its stop does not end the test run; the message is matched
// against the child's stderr.
TEST(ReleaseKeyDeathTest, ABrokenBuiltInKeyStopsTheProgram) {
  EXPECT_DEATH(release_key_or_stop("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n"),
               "contrib/release-signing-pub.pem is a valid Ed25519 public key");
}

}  // namespace
}  // namespace lk::daemon
