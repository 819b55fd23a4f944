/*
 * Turns an accepted transport into a session in which both sides have proved the shared key, then
 * sends authenticated requests over it. connect_program_link loads the key, makes sure a listener
 * is open, accepts a transport and runs link_handshake, which derives the session key that
 * link_request needs. Plain and authenticated requests both end in send_and_wait, which writes one
 * frame and drops incoming frames until the matching reply or the deadline. The state lives in
 * LinkConnection: the sequence number moves with every request, the counter only with
 * authenticated ones, and both move before the frame is built.
 */
#include "runner/proglink/link.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <algorithm>

#include "common/codec/hex.hpp"
#include "common/crypto/hmac.hpp"
#include "common/crypto/random.hpp"
#include "common/text/utf8.hpp"
#include "runner/proglink/link_labels.hpp"

namespace lk::proglink {
namespace {

using Clock = std::chrono::steady_clock;

// The label goes in front of the challenge so that one file key and one challenge can yield
// separate values for the proof, the server's proof and the session key.
Bytes labelled(std::string_view label, std::string_view challenge) {
  Bytes in;
  in.reserve(label.size() + challenge.size());
  for (char ch : label) in.push_back(static_cast<std::uint8_t>(ch));
  for (char ch : challenge) in.push_back(static_cast<std::uint8_t>(ch));
  return in;
}

// Emits the highest four bits first, so 0x00E4 becomes the digits 0, 0, e, 4. The unit must fit 16
// bits; higher bits would be lost.
void append_u16_escape(std::string& out, unsigned unit) {
  static const char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift : {12, 8, 4, 0}) out += hex[(unit >> shift) & 15];
}

// A frame that the reply wait may consider: well-formed, a reply, 7-bit, JSON. The value is
// the parsed payload.
std::optional<json::Value> reply_value(const Bytes& body) {
  // The length test has to stay first, because the later ones index into the body.
  if (body.size() < kMinBody || !std::equal(std::begin(kFrameStart), std::end(kFrameStart), body.begin()) ||
      body.back() != kFrameEnd || (body[4] & kReplyBit) == 0)
    return std::nullopt;
  // The payload starts after the command byte at offset 4 and the sequence byte at offset 5. The
  // length test above keeps this subtraction from wrapping around.
  const auto payload = std::string_view(reinterpret_cast<const char*>(body.data()) + 6, body.size() - kMinBody);
  for (char ch : payload)
    if (static_cast<unsigned char>(ch) > 0x7F) return std::nullopt;
  // An empty payload is still an answer. As it is no object, a matching one ends the request as
  // `refused` with empty texts instead of being dropped until the time runs out.
  if (payload.empty()) return json::Value{};
  auto v = json::parse_strict(payload);
  if (!v) return std::nullopt;
  return std::move(*v);
}

LinkResult<json::Value> send_and_wait(LinkConnection& c, std::uint8_t command, std::string_view payload,
                                      std::chrono::milliseconds limit) {
  auto body = build_link_frame(command, c.sequence, as_bytes(payload));
  if (!body) return link_fail(std::move(body.error()));
  if (auto w = c.transport->write_link_frame(*body); !w) return link_fail(std::move(w.error()));

  // The deadline is fixed once, so frames that get dropped do not extend the wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now = Clock::now();
    // Rounding up turns a remaining 0.4 ms into a 1 ms wait; rounding down would give 0 and spin
    // until the deadline. A deadline already passed gives 0, never a negative wait.
    const auto remaining = now >= deadline ? std::chrono::milliseconds(0)
                                           : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto frame = c.transport->read_link_frame(remaining);
    if (!frame) return link_fail(std::move(frame.error()));
    // The result has two layers: an error means the transport failed, an empty optional means that
    // no frame came in time.
    if (!*frame) return link_fail(LinkError::no_reply());
    const Bytes& got = **frame;
    auto value = reply_value(got);
    // The mask drops the two high bits, the reply bit among them, before the comparison. A command
    // number above 63 could therefore never match.
    if (value && (got[4] & 0x3F) == command && got[5] == c.sequence) {
      const json::Value* ok = value->kind == json::Value::Kind::Object ? value->find("ok") : nullptr;
      // Only the boolean true counts as success; "ok":1 or "ok":"true" ends up as `refused`.
      if (ok && ok->kind == json::Value::Kind::Bool && ok->boolean) return std::move(*value);
      auto member = [&](std::string_view name) {
        const json::Value* m = value->kind == json::Value::Kind::Object ? value->find(name) : nullptr;
        return m && m->kind == json::Value::Kind::String ? m->string : std::string();
      };
      return link_fail(LinkError::refused(member("error"), member("detail")));
    }
    // Without this check a peer that keeps sending unrelated frames could hold the loop past its
    // limit, since each read may return a frame even with a wait of 0.
    if (Clock::now() >= deadline) return link_fail(LinkError::no_reply());
  }
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
// die. Moving a connection copies the key arrays, so the moved-from object still holds them until
// its own destructor runs this.
LinkConnection::~LinkConnection() {
  OPENSSL_cleanse(session_key.data(), session_key.size());
  OPENSSL_cleanse(file_key.data(), file_key.size());
}

std::string link_ascii_json(const nlohmann::json& value) {
  const std::string utf8 = json::dump_compact(value);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80) {
      out += utf8[i++];
      continue;
    }
    // dump_compact has already replaced ill-formed bytes, so this is a whole scalar.
    const char32_t cp = text::next_scalar(utf8, i);
    // U+1F3B8 minus 0x10000 is 0xF3B8; its upper ten bits are 0x3C and its lower ten 0x3B8, which
    // gives d83c and dfb8.
    if (cp > 0xFFFF) {
      const unsigned v = static_cast<unsigned>(cp) - 0x10000;
      append_u16_escape(out, 0xD800 + (v >> 10));
      append_u16_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u16_escape(out, static_cast<unsigned>(cp));
    }
  }
  return out;
}

// The HMAC runs over the challenge's text, not its decoded bytes, so the caller must pass it
// already lowercased or the two sides compute different proofs.
std::string link_proof(const LinkKey& file_key, std::string_view challenge) {
  return codec::hex_encode(crypto::hmac_sha256(file_key, labelled(kProofLabel, challenge)));
}

std::string link_server_proof(const LinkKey& file_key, std::string_view challenge) {
  return codec::hex_encode(crypto::hmac_sha256(file_key, labelled(kServerLabel, challenge)));
}

// Stays as raw bytes, unlike the two proofs, because it serves as the HMAC key in
// link_mac_payload.
SessionKey link_session_key(const LinkKey& file_key, std::string_view challenge) {
  return crypto::hmac_sha256(file_key, labelled(kSessionLabel, challenge));
}

// The MAC also covers the sequence and command bytes, which travel in the frame and not in the
// payload, so a payload moved to another command or sequence number no longer verifies. For
// counter 1 without arguments the MAC input is those two bytes plus "1." and the payload is "1.",
// 64 hex digits and a final ".".
std::string link_mac_payload(const SessionKey& session_key, std::uint8_t command, std::uint8_t sequence,
                             std::uint64_t counter, std::string_view json_text) {
  const std::string counted = std::to_string(counter) + "." + std::string(json_text);
  Bytes message{sequence, command};
  const ByteView tail = as_bytes(counted);
  message.insert(message.end(), tail.begin(), tail.end());
  const std::string mac = codec::hex_encode(crypto::hmac_sha256(session_key, message));
  return std::to_string(counter) + "." + mac + "." + std::string(json_text);
}

LinkResult<LinkConnection> new_link_connection(std::unique_ptr<LinkTransport> transport, const LinkKey& file_key) {
  std::uint8_t start = 0;
  if (auto r = crypto::random_bytes(std::span<std::uint8_t>(&start, 1)); !r)
    return link_fail(LinkError::io(r.error().to_string()));
  LinkConnection c;
  c.file_key = file_key;
  c.transport = std::move(transport);
  c.sequence = start & 0x7F;
  return c;
}

// The sequence number wraps from 127 to 0. The counter stays untouched, since the handshake's
// payloads carry none.
LinkResult<json::Value> link_request_plain(LinkConnection& c, std::uint8_t command, std::string_view payload) {
  c.sequence = (c.sequence + 1) & 0x7F;
  return send_and_wait(c, command, payload, kHandshakeLimit);
}

LinkResult<json::Value> link_request(LinkConnection& c, std::uint8_t command, const nlohmann::json* args,
                                     std::chrono::milliseconds limit) {
  const std::string json_text = args ? link_ascii_json(*args) : std::string();
  if (!c.authenticated) return link_fail(LinkError::not_connected());
  c.counter += 1;  // a request that fails later still used its counter
  c.sequence = (c.sequence + 1) & 0x7F;
  const std::string payload = link_mac_payload(c.session_key, command, c.sequence, c.counter, json_text);
  auto reply = send_and_wait(c, command, payload, limit);
  // Only the refusal word "auth" ends the session; a timeout or another refusal leaves it usable
  // for the next request.
  if (!reply && reply.error().kind == LinkErrorKind::refused && reply.error().text == "auth") c.authenticated = false;
  return reply;
}

LinkResult<> link_handshake(LinkConnection& c) {
  // Cleared before anything is sent, so every early return below leaves the connection
  // unauthenticated, even if it was authenticated before.
  c.authenticated = false;
  auto hello = link_request_plain(c, kCmdHello, {});
  if (!hello) return link_fail(std::move(hello.error()));
  const json::Value* version = hello->find("version");
  // A missing version or one that is no string is not an error; the field is then empty.
  c.extension_version = version && version->kind == json::Value::Kind::String
                            ? std::optional<std::string>(version->string)
                            : std::nullopt;

  const json::Value* ch = hello->find("challenge");
  if (!ch || ch->kind != json::Value::Kind::String || ch->string.size() != 32 || !codec::is_hex_digits(ch->string))
    return link_fail(LinkError::protocol("no challenge"));
  std::string challenge = ch->string;
  std::ranges::transform(challenge, challenge.begin(), [](char x) { return (x >= 'A' && x <= 'F') ? char(x + 32) : x; });

  nlohmann::json proof_args = {{"proof", link_proof(c.file_key, challenge)}};
  auto proof = link_request_plain(c, kCmdProof, link_ascii_json(proof_args));
  if (!proof) return link_fail(std::move(proof.error()));
  const json::Value* srv = proof->find("srv");
  // A missing or non-string "srv" becomes an empty text and so fails the comparison below like a
  // wrong proof.
  const std::string got = srv && srv->kind == json::Value::Kind::String ? srv->string : std::string();
  const std::string want = link_server_proof(c.file_key, challenge);
  // The comparison's duration does not depend on where the two texts first differ.
  if (!crypto::equal_constant_time(as_bytes(got), as_bytes(want)))
    return link_fail(LinkError::protocol("the program link did not prove it knows the key"));

  // Reached only after the peer accepted our proof and its own proof matched. The counter restarts
  // with the new session key, so the first request carries 1.
  c.session_key = link_session_key(c.file_key, challenge);
  c.counter = 0;
  c.authenticated = true;
  return {};
}

LinkResult<LinkConnection> connect_program_link(LinkConnector& conn) {
  auto key = load_or_create_link_key(conn.data_dir / kKeyFileName);
  if (!key) return link_fail(std::move(key.error()));
  if (!conn.listener) {
    auto opened = open_program_link_listener(conn.data_dir);
    if (!opened) return link_fail(std::move(opened.error()));
    conn.listener.emplace(std::move(*opened));
  }
  auto transport = accept_link_connection(*conn.listener, kAcceptWindow);
  if (!transport) return link_fail(std::move(transport.error()));
  if (!*transport) return link_fail(LinkError::no_reply());
  auto c = new_link_connection(std::move(*transport), *key);
  // The connection has its own copy by now. Wiping before the check of `c` covers the failure path
  // as well.
  OPENSSL_cleanse(key->data(), key->size());
  if (!c) return link_fail(std::move(c.error()));
  // On failure `c` goes out of scope, which destroys its transport and wipes its keys, while the
  // listener stays in `conn`.
  if (auto h = link_handshake(*c); !h) return link_fail(std::move(h.error()));
  return std::move(*c);
}

namespace {

// Drops one leading '+', so "+5" is 5 while "+" and "++5" give nothing. The range is checked after
// each digit, which keeps the 64-bit value from overflowing on long input.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// The minor number ends at the next dot or at the end of the text: "2.5.1" gives 2 and 5, and "2."
// gives nothing because its minor part is empty.
std::optional<LinkVersion> parse_major_minor(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(dot + 1);
  auto major = parse_u32(text.substr(0, dot));
  auto minor = parse_u32(rest.substr(0, rest.find('.')));
  if (!major || !minor) return std::nullopt;
  return LinkVersion{*major, *minor};
}

}  // namespace lk::proglink
