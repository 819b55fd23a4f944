/*
 * Plays the extension's end of the program link over loopback TCP, with scripted answers and
 * faults. `connect` starts a thread that reads length-prefixed frames and hands each well-formed
 * one to `handle`, which walks the handshake: hello issues a challenge, proof turns it into a
 * session key, and later commands must carry a MAC under that key. Tests script replies and read
 * recorded requests from other threads, so that state sits behind `mu_`, while the handshake state
 * belongs to the serving thread and has no lock. The condition variable signals new records and
 * the end of serving.
 */
#include "testing/fake_extension.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/codec/hex.hpp"
#include "common/crypto/hmac.hpp"
#include "common/crypto/random.hpp"
#include "common/json/json.hpp"
#include "runner/proglink/link_labels.hpp"

namespace lk::testing {
namespace fs = std::filesystem;
namespace {

std::string hmac_hex(std::string_view key, std::string_view message) {
  return codec::hex_encode(crypto::hmac_sha256(as_bytes(key), as_bytes(message)));
}

// The raw digest, used as the key of later HMACs; the hex form above is what is compared with or
// put into messages.
std::string hmac_raw(std::string_view key, std::string_view message) {
  auto d = crypto::hmac_sha256(as_bytes(key), as_bytes(message));
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Lays out F0 7D "L" "S", command, sequence, payload, F7. The fixed part is 7 bytes, the smallest
// body `serve` accepts.
std::string body_of(std::uint8_t cmd, std::uint8_t seq, std::string_view payload) {
  std::string b = "\xF0\x7DLS";
  b += static_cast<char>(cmd);
  b += static_cast<char>(seq);
  b += payload;
  b += '\xF7';
  return b;
}

// The length is big-endian and leaves out its own four bytes: a 7-byte body is preceded by 00 00
// 00 07.
std::string framed(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string f;
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((n >> shift) & 0xFF);
  return f + body;
}

std::string error_json(std::string_view word, std::string_view detail) {
  return R"({"ok":false,"error":")" + std::string(word) + R"(","detail":")" + std::string(detail) + R"("})";
}

// TCP may deliver a frame in pieces, so this loops until `n` bytes are in. End of file gives
// false, even partway through.
bool read_full(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

FakeExtension::FakeExtension(fs::path data_dir)
    : data_dir_(std::move(data_dir)), key_path_(data_dir_ / "program-link.key") {}

FakeExtension::~FakeExtension() { close(); }

void FakeExtension::use_key_file(fs::path path) {
  std::lock_guard lock(mu_);
  key_path_ = std::move(path);
}
void FakeExtension::set_version(std::optional<std::string> version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}
void FakeExtension::set_challenge(std::string challenge) {
  std::lock_guard lock(mu_);
  challenge_override_ = std::move(challenge);
}
void FakeExtension::set_server_proof(std::string srv) {
  std::lock_guard lock(mu_);
  srv_override_ = std::move(srv);
}
void FakeExtension::reply_always(std::uint8_t command, ExtensionReply reply) {
  std::lock_guard lock(mu_);
  always_[command] = std::move(reply);
}
// Replies queue up per command and are used in the order they were added, one per verified
// request.
void FakeExtension::reply_once(std::uint8_t command, ExtensionReply reply) {
  std::lock_guard lock(mu_);
  once_[command].push_back(std::move(reply));
}

bool FakeExtension::connect() {
  std::ifstream in(data_dir_ / "program-link.port", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  int port = 0;
  try {
    // Throws on an empty or non-numeric file, which counts as having no port; a trailing newline
    // does no harm.
    port = std::stoi(text.str());
  } catch (...) {
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // Set before the thread starts, because `serve` reads it without a lock.
  fd_ = fd;
  thread_ = std::thread([this] { serve(); });
  return true;
}

// The shutdown wakes a thread blocked in recv, and the descriptor is closed only after the join,
// so the thread never uses a number the system has handed out again. A scripted delay in progress
// holds up the join. A second call does nothing.
void FakeExtension::close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  fd_ = -1;
}

std::vector<ExtensionRequest> FakeExtension::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeExtension::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool FakeExtension::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_by_peer_; });
}

void FakeExtension::send_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The reply bit 0x40 is added here, so callers pass the request's own command: 9 goes out as 0x49.
// The mask turns a byte such as 0xC3 into 0x43.
void FakeExtension::send_reply(std::uint8_t cmd, std::uint8_t seq, const std::string& text) {
  std::string payload = text;
  for (char& ch : payload) ch = static_cast<char>(ch & 0x7F);
  send_raw(framed(body_of(cmd | 0x40, seq, payload)));
}

void FakeExtension::serve() {
  for (;;) {
    char head[4];
    if (!read_full(fd_, head, 4)) break;
    // Each byte goes through uint8_t first; a signed char of 0x80 or more would otherwise
    // sign-extend and spoil the upper bits.
    const std::uint32_t n = (std::uint32_t(std::uint8_t(head[0])) << 24) | (std::uint32_t(std::uint8_t(head[1])) << 16) |
                            (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint32_t(std::uint8_t(head[3]));
    if (n > 1'048'576) break;
    std::string body(n, '\0');
    if (!read_full(fd_, body.data(), n)) break;
    // The body has been read in full, so the loop is still aligned with the next frame and can
    // skip this one, without recording it.
    if (n < 7 || body.compare(0, 4, "\xF0\x7DLS") != 0 || body.back() != '\xF7') continue;
    const auto cmd = static_cast<std::uint8_t>(body[4]);
    const auto seq = static_cast<std::uint8_t>(body[5]);
    handle(cmd, seq, body.substr(6, n - 7));
  }
  // Reached however the loop ends: end of file, a read error, an oversized length or this side's
  // own shutdown.
  std::lock_guard lock(mu_);
  closed_by_peer_ = true;
  cv_.notify_all();
}

// Every path records the request exactly once and before any reply, so a test that has seen the
// reply also finds the request.
void FakeExtension::handle(std::uint8_t cmd, std::uint8_t seq, const std::string& payload) {
  ExtensionRequest req{cmd, seq, payload};
  auto record = [&] {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    cv_.notify_all();
  };
  for (char ch : payload) {
    if (static_cast<unsigned char>(ch) > 0x7F) {
      record();
      return send_reply(cmd, seq, error_json("bad_payload", "non-7-bit byte"));
    }
  }
  // A command above 63 would run into the reply bit, and a sequence number has 7 bits. Such a
  // frame is recorded but gets no answer.
  if (seq > 127 || cmd > 63) return record();

  if (cmd == 1) {
    record();
    // Dropped before the key is read, so a hello that fails leaves no earlier session usable.
    session_key_.reset();
    challenge_.reset();
    fs::path key_path;
    std::optional<std::string> version, challenge_text;
    {
      // The scripted settings are copied out, so the key file is read without holding the lock.
      std::lock_guard lock(mu_);
      key_path = key_path_;
      version = version_;
      challenge_text = challenge_override_;
    }
    // Read anew on each hello, so a test can change the key between handshakes.
    std::ifstream in(key_path, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    key_ = in && key.size() == 32 ? std::optional<std::string>(key) : std::nullopt;
    if (!key_) return send_reply(cmd, seq, error_json("auth", "key missing or unreadable"));
    if (!challenge_text) {
      std::uint8_t raw[16];
      (void)crypto::random_bytes(raw);
      challenge_text = codec::hex_encode(raw);
    }
    std::string lower = *challenge_text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    challenge_ = lower;
    std::string reply = R"({"ok":true,"name":"Program link",)";
    if (version) reply += R"("version":")" + *version + R"(",)";
    reply += R"("api":25,"challenge":")" + *challenge_text + R"("})";
    return send_reply(cmd, seq, reply);
  }
  if (!key_) {
    record();
    return send_reply(cmd, seq, error_json("auth", "key missing or unreadable"));
  }
  if (cmd == 9) {
    record();
    // A challenge is good for one proof, right or wrong; another try needs a new hello.
    auto challenge = std::move(challenge_);
    challenge_.reset();
    session_key_.reset();
    if (!challenge) return send_reply(cmd, seq, error_json("auth", "no challenge: send hello first"));
    // Proof, session key and server proof are HMACs with the same key over a label and the
    // challenge; the label alone tells them apart.
    const std::string want = hmac_hex(*key_, std::string(proglink::kProofLabel) + *challenge);
    auto v = json::parse_strict(payload);
    const json::Value* proof = v ? v->find("proof") : nullptr;
    // A missing or non-string proof becomes an empty text and fails the comparison below.
    const std::string got = proof && proof->kind == json::Value::Kind::String ? proof->string : std::string();
    if (!crypto::equal_constant_time(as_bytes(got), as_bytes(want)))
      return send_reply(cmd, seq, error_json("auth", "bad proof"));
    session_key_ = hmac_raw(*key_, std::string(proglink::kSessionLabel) + *challenge);
    last_counter_ = 0;
    failures_ = 0;
    std::string srv = hmac_hex(*key_, std::string(proglink::kServerLabel) + *challenge);
    {
      std::lock_guard lock(mu_);
      if (srv_override_) srv = *srv_override_;
    }
    return send_reply(cmd, seq, R"({"ok":true,"srv":")" + srv + R"("})");
  }

  // An authenticated command: "<counter>.<mac>.<json>".
  const auto dot1 = payload.find('.');
  // Only the first two dots separate parts, so the JSON may hold dots: 12.ab.{"x":1.5} splits into
  // 12, ab and {"x":1.5}.
  const auto dot2 = dot1 == std::string::npos ? std::string::npos : payload.find('.', dot1 + 1);
  bool verified = false;
  // At most 15 digits, so stoull cannot overflow. The digit test wants the first non-digit to be
  // the dot itself: "12." passes, "1a." does not. A payload turned away here does not count
  // towards the five failures.
  if (session_key_ && dot1 != std::string::npos && dot1 >= 1 && dot1 <= 15 && dot2 != std::string::npos &&
      payload.find_first_not_of("0123456789", 0) >= dot1) {
    req.counter = std::stoull(payload.substr(0, dot1));
    req.mac = payload.substr(dot1 + 1, dot2 - dot1 - 1);
    req.json = payload.substr(dot2 + 1);
    std::string message;
    // The MAC covers sequence, then command (the reverse of the frame's order), the counter and
    // the JSON. The counter is printed again from its number, so "007" is hashed as "7".
    message += static_cast<char>(seq);
    message += static_cast<char>(cmd);
    message += std::to_string(req.counter) + "." + req.json;
    const std::string want = hmac_hex(*session_key_, message);
    // The counter must rise but may skip: after 5, another 5 is refused and 9 is accepted.
    verified = crypto::equal_constant_time(as_bytes(req.mac), as_bytes(want)) && req.counter > last_counter_;
    if (verified) {
      failures_ = 0;
      last_counter_ = req.counter;
    } else if (++failures_ >= 5) {
      session_key_.reset();
    }
  }
  req.verified = verified;
  record();
  if (!verified) return send_reply(cmd, seq, error_json("auth", "bad or replayed command mac"));

  ExtensionReply reply;
  {
    std::lock_guard lock(mu_);
    // A queued one-time reply wins over the standing one; with neither, the default {"ok":true}
    // stays. The lock is released before any delay.
    if (auto q = once_.find(cmd); q != once_.end() && !q->second.empty()) {
      reply = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto a = always_.find(cmd); a != always_.end()) {
      reply = a->second;
    }
  }
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  // The faults are tried in this order, so close beats oversize, and `no_reply` also suppresses
  // the junk.
  if (reply.close) {
    ::shutdown(fd_, SHUT_RDWR);
    return;
  }
  // The explicit length 4 is needed because the text begins with a zero byte.
  if (reply.oversize) return send_raw(std::string("\x00\x10\x00\x01", 4));
  if (reply.no_reply) return;
  for (Junk j : reply.junk_first) {
    switch (j) {
      // Adding 127 modulo 128 steps back by one: 5 becomes 4 and 0 becomes 127.
      case Junk::late: send_reply(cmd, (seq + 127) & 0x7F, error_json("late", "an earlier request's")); break;
      case Junk::foreign: send_reply((cmd + 1) & 0x3F, seq, error_json("foreign", "another command's")); break;
      case Junk::echo: send_raw(framed(body_of(cmd, seq, error_json("echo", "no reply bit")))); break;
      case Junk::bad_start: {
        std::string b = body_of(cmd | 0x40, seq, error_json("start", "bad"));
        b[3] = 'X';
        send_raw(framed(b));
        break;
      }
      case Junk::bad_end: {
        std::string b = body_of(cmd | 0x40, seq, error_json("end", "bad"));
        b.back() = '\x00';
        send_raw(framed(b));
        break;
      }
      case Junk::high_byte:
        // Sent without `send_reply`, whose mask would strip the high bits this case is about.
        send_raw(framed(body_of(cmd | 0x40, seq, "{\"ok\":false,\"error\":\"B\xC3\xA4ss\"}")));
        break;
      case Junk::not_json: send_raw(framed(body_of(cmd | 0x40, seq, "{\"ok\":fal"))); break;
    }
  }
  if (reply.empty_payload) return send_raw(framed(body_of(cmd | 0x40, seq, "")));
  send_reply(cmd, seq, reply.json);
}

}  // namespace lk::testing
