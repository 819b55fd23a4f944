// Frames and the reply wait over a socketpair: the peer's bytes are written before the request
// is made (its sequence number is known in advance), so no thread is needed.
#include "runner/proglink/frame.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "runner/proglink/link.hpp"

namespace lk::proglink {
namespace {

using namespace std::chrono_literals;

// Only `peer` belongs to this struct. The tests hand `ours` to a transport, which closes it when
// destroyed, so closing it here too would close one descriptor number twice.
struct Pair {
  int ours = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  // Expects a single write to take everything. On this blocking socket a large write waits until
  // the other end has read enough, so bigger data needs a reader at work at the same time.
  void send(const std::string& bytes) const {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_peer() {
    ::close(peer);
    // Keeps the destructor from closing the same number again.
    peer = -1;
  }
  // The peer still reads what is sent to it, but says end of file.
  void shut_peer() const { ::shutdown(peer, SHUT_WR); }
};

// Most significant byte first, as the length prefix wants it: 1,048,577 is 0x00100001 and becomes
// the bytes 00 10 00 01.
std::string be32(std::uint32_t n) {
  std::string s;
  for (int shift : {24, 16, 8, 0}) s += static_cast<char>((n >> shift) & 0xFF);
  return s;
}

// Put together by hand rather than with `build_link_frame`, so the tests have an independent
// expectation and can also form bodies it refuses. `cmd` goes in unchanged: a reply to command 8
// has to be passed as 0x48, which is 8 with the reply bit. An empty payload gives 4 + 1 + 1 + 1 =
// 7 bytes, exactly `kMinBody`.
std::string body(std::uint8_t cmd, std::uint8_t seq, std::string_view payload) {
  return std::string("\xF0\x7DLS") + static_cast<char>(cmd) + static_cast<char>(seq) + std::string(payload) + "\xF7";
}

std::string frame(const std::string& b) { return be32(static_cast<std::uint32_t>(b.size())) + b; }

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(LinkFrame, TwoFramesInOneReceiveComeOutOfTwoReads) {
  Pair p;
  auto t = socket_transport(p.ours);
  // One write carries both frames, so the first receive can pick up the second frame as well. The
  // second read then has to take it from the buffer.
  p.send(frame(body(0x48, 1, "{}")) + frame(body(0x48, 2, "[]")));
  auto a = t->read_link_frame(1000ms);
  auto b = t->read_link_frame(1000ms);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(text_of(**a), body(0x48, 1, "{}"));
  EXPECT_EQ(text_of(**b), body(0x48, 2, "[]"));
}

TEST(LinkFrame, AFrameFedByteByByteComesOutOnceComplete) {
  Pair p;
  auto t = socket_transport(p.ours);
  const std::string f = frame(body(0x48, 3, R"({"ok":true})"));
  // Stops one byte short of the end. The payload has 11 bytes, the body 18 and the frame 22, so 21
  // reads must each run out of time with "none" as a value, not an error, and keep what has
  // arrived so far.
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    p.send(f.substr(i, 1));
    auto r = t->read_link_frame(1ms);
    ASSERT_TRUE(r) << i;
    EXPECT_FALSE(*r) << i;
  }
  p.send(f.substr(f.size() - 1));
  auto r = t->read_link_frame(1000ms);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(text_of(**r), body(0x48, 3, R"({"ok":true})"));
}

TEST(LinkFrame, LargestBodyIsAcceptedOneMoreIsRefusedBeforeItsBody) {
  Pair p;
  auto t = socket_transport(p.ours);
  // The body is nothing but 'x', so this also shows that the transport goes by the length alone
  // and leaves the start and end bytes to its caller.
  std::string big = frame(std::string(kMaxBody, 'x'));
  // A megabyte does not fit in the socket's buffer, so this write would block for good if the
  // reading were done afterwards on the same thread.
  std::thread writer([&] { p.send(big); });
  auto r = t->read_link_frame(10s);
  // Joined before the assertion, because an early return with the thread still joinable would end
  // the process.
  writer.join();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->size(), kMaxBody);

  p.send(be32(kMaxBody + 1));  // nothing of the body follows: the read must not wait for it
  auto over = t->read_link_frame(10s);
  ASSERT_FALSE(over);
  EXPECT_EQ(link_error_text(over.error()), "unexpected answer: a 1048577-byte message from the program link");
}

TEST(LinkFrame, BuildRefusesSequence128AndEightBitPayload) {
  auto good = build_link_frame(8, 127, as_bytes("1.x."));
  ASSERT_TRUE(good);
  EXPECT_EQ(text_of(*good), body(8, 127, "1.x."));
  auto seq = build_link_frame(8, 128, {});
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().kind, LinkErrorKind::protocol);
  // 0x80 is the lowest value that is not 7-bit. It stands second, so checking just the first byte
  // would not find it.
  const std::uint8_t high[] = {'a', 0x80};
  auto byte = build_link_frame(8, 1, high);
  ASSERT_FALSE(byte);
  EXPECT_EQ(byte.error().kind, LinkErrorKind::protocol);
}

TEST(LinkFrame, ClosedPeerIsIoAndWritingToItRaisesNoSignal) {
  Pair p;
  auto t = socket_transport(p.ours);
  p.close_peer();
  auto r = t->read_link_frame(1000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LinkError::io("the program link closed the connection"));
  auto w = t->write_link_frame(as_bytes("abc"));
  ASSERT_FALSE(w);  // EPIPE as a value: the test process is still alive to see it
  EXPECT_EQ(w.error().kind, LinkErrorKind::io);
}

// One authenticated request on a connection over the pair; `peer_bytes(seq)` is what the peer
// has sent before the request goes out.
struct WaitCase {
  const char* name;
  // Receives the command and sequence of the coming request, so a row can answer it exactly or
  // miss it in one detail.
  std::function<std::string(std::uint8_t cmd, std::uint8_t seq)> peer_bytes;
  bool close_peer = false;
  std::optional<LinkError> error;  // none: the reply {"ok":true,"mine":1} arrives
};

TEST(LinkReplyWait, Table) {
  auto good = [](std::uint8_t cmd, std::uint8_t seq) { return frame(body(cmd | 0x40, seq, R"({"mine":1,"ok":true})")); };
  // The inner lambda keeps the pointer, not a copy of the text, which is enough for the string
  // literals used below.
  auto refusal = [](const char* payload) {
    return [payload](std::uint8_t cmd, std::uint8_t seq) { return frame(body(cmd | 0x40, seq, payload)); };
  };
  // Rows without an error send a frame the wait must pass over, followed by the good reply. In
  // "late reply", `(s + 127) & 0x7F` is the sequence number before `s`: 5 gives 132 & 127 = 4, and
  // 0 gives 127.
  const std::vector<WaitCase> cases = {
      {"echoed request", [&](auto c, auto s) { return frame(body(c, s, R"({"ok":true})")) + good(c, s); }},
      {"reply to another command",
       [&](auto c, auto s) { return frame(body((c + 1) | 0x40, s, R"({"ok":true})")) + good(c, s); }},
      {"late reply", [&](auto c, auto s) { return frame(body(c | 0x40, (s + 127) & 0x7F, R"({"ok":true})")) + good(c, s); }},
      {"bad start",
       [&](auto c, auto s) {
         std::string b = body(c | 0x40, s, R"({"ok":true})");
         b[2] = 'X';
         return frame(b) + good(c, s);
       }},
      {"bad end",
       [&](auto c, auto s) {
         std::string b = body(c | 0x40, s, R"({"ok":true})");
         b.back() = 0;
         return frame(b) + good(c, s);
       }},
      {"too short", [&](auto c, auto s) { return frame("\xF0\x7DLS\x48\xF7") + good(c, s); }},
      {"8-bit payload", [&](auto c, auto s) { return frame(body(c | 0x40, s, "{\"ok\":true,\"x\":\"\xC3\xA4\"}")) + good(c, s); }},
      {"not JSON", [&](auto c, auto s) { return frame(body(c | 0x40, s, "{\"ok\":tru")) + good(c, s); }},
      {"empty payload", refusal(""), false, LinkError::refused("", "")},
      {"ok 1", refusal(R"({"ok":1})"), false, LinkError::refused("", "")},
      {"ok text", refusal(R"({"ok":"true","error":"busy","detail":7})"), false, LinkError::refused("busy", "")},
      {"refusal", refusal(R"({"ok":false,"error":"bad_state","detail":"no take"})"), false,
       LinkError::refused("bad_state", "no take")},
      {"array", refusal(R"([true])"), false, LinkError::refused("", "")},
      {"silence", [](auto, auto) { return std::string(); }, false, LinkError::no_reply()},
      {"only junk", [&](auto c, auto s) { return frame(body(c, s, "{}")); }, false, LinkError::no_reply()},
      {"peer closes", [](auto, auto) { return std::string(); }, true,
       LinkError::io("the program link closed the connection")},
      {"oversize", [](auto, auto) { return be32(kMaxBody + 1); }, false,
       LinkError::protocol("a 1048577-byte message from the program link")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p;
    auto c = new_link_connection(socket_transport(p.ours), LinkKey{});
    ASSERT_TRUE(c);
    // Set by hand, so the request goes out without a handshake that this silent peer could not
    // take part in.
    c->authenticated = true;
    const std::uint8_t cmd = 8;
    // Has to predict the number `link_request` will use, since the answer is queued before the
    // request exists. The mask wraps 127 to 0.
    const std::uint8_t next = (c->sequence + 1) & 0x7F;
    p.send(tc.peer_bytes(cmd, next));
    // A half-close after the send: queued bytes still arrive before the end of file, and the
    // request can still be written. With a full close the write could fail first and give a
    // different error.
    if (tc.close_peer) p.shut_peer();
    auto r = link_request(*c, cmd, nullptr, 100ms);
    if (tc.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *tc.error);
    } else {
      ASSERT_TRUE(r) << link_error_text(r.error());
      // The junk frames say "ok" too, but only the good reply has "mine", so this proves which of
      // the two was returned.
      const json::Value* mine = r->find("mine");
      ASSERT_TRUE(mine);
      EXPECT_EQ(mine->unsigned_number, 1u);
    }
  }
}

// A refusal is its error name and detail joined by ": ", even when both are empty, which is how
// the "empty payload" row above would read in a log.
TEST(LinkReplyWait, EmptyRefusalReadsAsColonSpace) {
  EXPECT_EQ(link_error_text(LinkError::refused("", "")), ": ");
  EXPECT_EQ(link_error_text(LinkError::refused("auth", "bad proof")), "auth: bad proof");
  EXPECT_EQ(link_error_text(LinkError::key("/d/program-link.key is not 32 bytes")),
            "key file: /d/program-link.key is not 32 bytes");
  EXPECT_EQ(link_error_text(LinkError::no_reply()), "no answer from the program link");
  EXPECT_EQ(link_error_text(LinkError::not_connected()), "not connected");
  EXPECT_EQ(link_error_kind(LinkError::not_connected()), "not_connected");
  EXPECT_EQ(link_error_kind(LinkError::no_reply()), "no_reply");
}

}  // namespace
}  // namespace lk::proglink
