// The handshake, counters and MACs over real loopback TCP against the fake extension.
#include "runner/proglink/link.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/codec/hex.hpp"
#include "common/crypto/hmac.hpp"
#include "runner/proglink/link_labels.hpp"
#include "runner/state/dirs.hpp"
#include "testing/fake_extension.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

using namespace std::chrono_literals;
using testing::ExtensionReply;
using testing::FakeExtension;

std::filesystem::path data_dir() { return state::dirs_for_name(state::kProgramName)->data; }

// The first attempt opens the listener (nobody is there yet); the extension then connects and
// the next attempt accepts it and runs the handshake.
LinkResult<LinkConnection> connect_to(LinkConnector& c, FakeExtension& ext) {
  // Runs only for a connector without a listener. The listener opened here stays in `c`, so later
  // calls with the same connector go straight to the connect below.
  if (!c.listener) {
    auto first = connect_program_link(c);
    EXPECT_FALSE(first);
    if (!first) {
      EXPECT_EQ(first.error(), LinkError::no_reply());
    }
  }
  // The peer connects before the accept starts. A TCP connection can complete while it waits in
  // the listener's queue, so the 150 ms window is not a race between two threads.
  EXPECT_TRUE(ext.connect());
  return connect_program_link(c);
}

TEST(LinkHandshake, ConnectsAndKeepsTheReportedVersion) {
  LinkConnector c{data_dir()};
  FakeExtension ext(data_dir());
  auto conn = connect_to(c, ext);
  ASSERT_TRUE(conn) << link_error_text(conn.error());
  EXPECT_TRUE(conn->authenticated);
  EXPECT_EQ(conn->counter, 0u);
  EXPECT_EQ(conn->extension_version, "2.5");
  auto reqs = ext.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].command, 1);
  EXPECT_EQ(reqs[0].payload, "");
  EXPECT_EQ(reqs[1].command, 9);
  // The mask matters when the random start puts hello at 127: the proof then carries 0.
  EXPECT_EQ(reqs[1].sequence, (reqs[0].sequence + 1) & 0x7F);
  EXPECT_TRUE(reqs[1].payload.starts_with(R"({"proof":")"));

  // A second peer on the same connector reuses the open listener, and a hello without a version
  // still completes the handshake.
  FakeExtension quiet(data_dir());
  quiet.set_version(std::nullopt);
  auto again = connect_to(c, quiet);
  ASSERT_TRUE(again) << link_error_text(again.error());
  EXPECT_EQ(again->extension_version, std::nullopt);
}

// The peer sends upper-case digits, while the expected proof and session key are computed from the
// lower-case text. Hashing the challenge as received would change both values.
TEST(LinkHandshake, UpperCaseChallengeIsLowercasedBeforeAnyHmac) {
  LinkConnector c{data_dir()};
  FakeExtension ext(data_dir());
  const std::string challenge = "00112233445566778899AABBCCDDEEFF";
  ext.set_challenge(challenge);
  auto conn = connect_to(c, ext);
  ASSERT_TRUE(conn) << link_error_text(conn.error());
  const std::string lower = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(ext.requests()[1].payload, R"({"proof":")" + link_proof(conn->file_key, lower) + R"("})");
  EXPECT_EQ(conn->session_key, link_session_key(conn->file_key, lower));
}

// One way for a peer to misbehave, applied before it connects, and the exact error the attempt
// must return, texts included.
struct Failing {
  const char* name;
  std::function<void(FakeExtension&)> setup;
  LinkError error;
};

// Each failure closes that connection, keeps the listener and its port file, and a good peer
// connects on the next attempt.
TEST(LinkHandshake, FailuresCloseTheConnectionAndKeepTheListener) {
  // A well-formed key with other content than the one the runner creates, so the proof fails on
  // its value and not on the key's length.
  const std::filesystem::path other_key = testing::make_temp_dir() / "other.key";
  testing::write_file(other_key, std::string(32, 'k'));
  const std::vector<Failing> cases = {
      {"31 characters", [](auto& e) { e.set_challenge(std::string(31, 'a')); }, LinkError::protocol("no challenge")},
      {"33 characters", [](auto& e) { e.set_challenge(std::string(33, 'a')); }, LinkError::protocol("no challenge")},
      {"a g", [](auto& e) { e.set_challenge(std::string(31, 'a') + "g"); }, LinkError::protocol("no challenge")},
      {"wrong srv", [](auto& e) { e.set_server_proof(std::string(64, '0')); },
       LinkError::protocol("the program link did not prove it knows the key")},
      {"another key", [&](auto& e) { e.use_key_file(other_key); }, LinkError::refused("auth", "bad proof")},
      {"no key", [](auto& e) { e.use_key_file(testing::sandbox().root / "missing.key"); },
       LinkError::refused("auth", "key missing or unreadable")},
  };
  // One connector serves all cases, so a case that damaged the listener would also break the good
  // peer that follows it.
  LinkConnector c{data_dir()};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeExtension bad(data_dir());
    tc.setup(bad);
    auto conn = connect_to(c, bad);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), tc.error);
    // The failed attempt has already destroyed its connection, which the peer sees as a closed
    // socket.
    EXPECT_TRUE(bad.wait_closed(5s));
    ASSERT_TRUE(c.listener);
    // The port file must still name the port of the listener that stayed open, or a later peer
    // could not find it.
    EXPECT_EQ(testing::read_file(data_dir() / "program-link.port"), std::to_string(c.listener->port()));

    FakeExtension good(data_dir());
    auto ok = connect_to(c, good);
    EXPECT_TRUE(ok) << link_error_text(ok.error());
  }
}

TEST(LinkRequest, FirstCommandCarriesCounterOneAndItsMac) {
  LinkConnector c{data_dir()};
  FakeExtension ext(data_dir());
  ext.set_challenge("0123456789abcdef0123456789abcdef");
  auto conn = connect_to(c, ext);
  ASSERT_TRUE(conn) << link_error_text(conn.error());
  ASSERT_TRUE(link_request(*conn, 8, nullptr, 3s));
  // Entries 0 and 1 are the handshake's hello and proof, so entry 2 is the first authenticated
  // request.
  auto req = ext.requests().at(2);
  EXPECT_TRUE(req.verified);
  // Computed here from the key file and the challenge, independently of the connection.
  const std::string key = testing::read_file(data_dir() / "program-link.key");
  const auto session = crypto::hmac_sha256(as_bytes(key), as_bytes(std::string(kSessionLabel) +
                                                                    "0123456789abcdef0123456789abcdef"));
  // The sequence byte comes before the command byte, and the message ends after "1." because a
  // command without arguments has an empty JSON part.
  std::string message{static_cast<char>(req.sequence), static_cast<char>(8)};
  message += "1.";
  const std::string mac = codec::hex_encode(crypto::hmac_sha256(session, as_bytes(message)));
  EXPECT_EQ(req.payload, "1." + mac + ".");
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(LinkRequest, AFailedRequestUsesItsCounterAndItsLateReplyIsDropped) {
  LinkConnector c{data_dir()};
  FakeExtension ext(data_dir());
  ExtensionReply slow;
  // The delay is longer than the first request's 100 ms and far shorter than the second's 3 s, so
  // the late reply arrives while the second request is waiting.
  slow.delay = 400ms;
  slow.json = R"({"ok":true,"which":"first"})";
  ext.reply_once(8, slow);
  ext.reply_once(8, ExtensionReply{R"({"ok":true,"which":"second"})"});
  auto conn = connect_to(c, ext);
  ASSERT_TRUE(conn) << link_error_text(conn.error());

  auto first = link_request(*conn, 8, nullptr, 100ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), LinkError::no_reply());
  auto second = link_request(*conn, 8, nullptr, 3s);
  ASSERT_TRUE(second) << link_error_text(second.error());
  // Both replies say ok and carry command 8, so only the sequence number tells them apart. Without
  // that check the second request would return "first".
  EXPECT_EQ(second->find("which")->string, "second");
  auto reqs = ext.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The timed-out request used counter 1. Its successor must carry 2, because the extension may
  // have accepted 1 already.
  EXPECT_EQ(reqs[2].counter, 1u);
  EXPECT_EQ(reqs[3].counter, 2u);
  EXPECT_TRUE(reqs[3].verified);
}

TEST(LinkRequest, AfterAnAuthRefusalNothingIsSent) {
  LinkConnector c{data_dir()};
  FakeExtension ext(data_dir());
  ext.reply_once(10, ExtensionReply{R"({"ok":false,"error":"auth","detail":"bad or replayed command mac"})"});
  auto conn = connect_to(c, ext);
  ASSERT_TRUE(conn) << link_error_text(conn.error());
  auto refused = link_request(*conn, 10, nullptr, 3s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(link_error_text(refused.error()), "auth: bad or replayed command mac");
  EXPECT_FALSE(conn->authenticated);
  // Taken after the refusal, since the refused request itself advanced both values.
  const auto counter = conn->counter;
  const auto sequence = conn->sequence;

  auto next = link_request(*conn, 8, nullptr, 3s);
  ASSERT_FALSE(next);
  EXPECT_EQ(link_error_text(next.error()), "not connected");
  EXPECT_EQ(conn->counter, counter);
  EXPECT_EQ(conn->sequence, sequence);
  // Hello, proof and the refused command make three requests; a fourth within 200 ms would mean
  // that the blocked one was sent after all.
  EXPECT_FALSE(ext.wait_for_requests(4, 200ms));
}

// The second request has a correct MAC over its own sequence number, yet its counter is not above
// the last one accepted. The refusal must therefore come from the counter rule alone, and it must
// also end the session on the runner's side.
TEST(LinkRequest, FakeRejectsAReplayedCounter) {
  LinkConnector c{data_dir()};
  FakeExtension ext(data_dir());
  auto conn = connect_to(c, ext);
  ASSERT_TRUE(conn) << link_error_text(conn.error());
  ASSERT_TRUE(link_request(*conn, 8, nullptr, 3s));
  conn->counter = 0;  // the next request reuses counter 1
  auto replay = link_request(*conn, 8, nullptr, 3s);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), LinkError::refused("auth", "bad or replayed command mac"));
  EXPECT_FALSE(conn->authenticated);
}

// Covers a two-byte character, one that needs a surrogate pair, a plain number and a lone 0xFF,
// which is no valid UTF-8 and comes out as U+FFFD. The members are given unsorted so that the
// expected text also pins the key order.
TEST(LinkAsciiJson, EscapesEverythingOutsideAscii) {
  nlohmann::json v = {{"name", "B\xC3\xA4ss"}, {"i", 2}, {"expect", "\xF0\x9F\x8E\xB8 x"}, {"bad", "\xFF"}};
  EXPECT_EQ(link_ascii_json(v), R"({"bad":"\ufffd","expect":"\ud83c\udfb8 x","i":2,"name":"B\u00e4ss"})");
}

}  // namespace
}  // namespace lk::proglink
