// The program link's connection: payloads, proofs, the handshake, requests and the connector.
//
// Contract with the extension (it implements the other side of every rule here):
// - JSON on the link (`link_ascii_json`): compact, object members in ascending byte order of
//   their keys, every character outside ASCII written as "\u" and four lowercase hex digits
//   of its UTF-16 code units (two surrogate escapes above U+FFFF). Replies are one JSON value,
//   an empty payload reading as null.
// - Handshake: command 1 (hello, empty payload) is answered with {"ok":true,"challenge":32 hex
//   digits,"version":...}; command 9 carries {"proof":P} and is answered with {"ok":true,
//   "srv":S}. With the lowercased challenge C and the 32-byte file key K (hex = 64 lowercase
//   digits): P = hex(HMAC-SHA256(K, proof label + C)), S = hex(HMAC-SHA256(K, server label +
//   C)), session key = HMAC-SHA256(K, session label + C) (raw bytes). The labels are in
//   link_labels.hpp, generated from extension/link_labels.txt.
// - Every other request is authenticated: payload "{counter}.{mac}.{json}" with the counter in
//   decimal (1 for the first request after a handshake, +1 for every request, failed ones
//   included), mac = hex(HMAC-SHA256(session key, [sequence byte, command byte] + "{counter}.
//   {json}")), json empty for commands without arguments. The extension accepts a counter only
//   above the last one it accepted, and answers "auth" to anything it cannot verify.
// - A reply ends a request when its command byte (AND 0x3F) and sequence number match; any
//   other frame (malformed, an echo, another command's, a late reply) is dropped. "ok": true
//   is success; anything else is `refused` with the reply's "error" and "detail" strings. An
//   "auth" refusal ends the connection's authentication for good.
//
// Every operation blocks its thread; a `LinkConnection` and a `LinkConnector` are used by one
// thread at a time (the controller's lock). Keys never appear in error texts.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/json.hpp"
#include "runner/proglink/frame.hpp"
#include "runner/proglink/key_file.hpp"
#include "runner/proglink/link_error.hpp"
#include "runner/proglink/listener.hpp"

namespace lk::proglink {

inline constexpr std::uint8_t kCmdHello = 1;
inline constexpr std::uint8_t kCmdProof = 9;
inline constexpr std::chrono::milliseconds kHandshakeLimit{3000};
inline constexpr std::chrono::milliseconds kAcceptWindow{150};

using SessionKey = std::array<std::uint8_t, 32>;

struct LinkConnection {
  bool authenticated = false;
  SessionKey session_key{};
  std::uint64_t counter = 0;      // the last counter used
  LinkKey file_key{};             // the key file's bytes read for this connection
  std::optional<std::string> extension_version;
  std::unique_ptr<LinkTransport> transport;
  std::uint8_t sequence = 0;      // the last request's sequence number, 0..127

  LinkConnection() = default;
  LinkConnection(LinkConnection&&) noexcept = default;
  LinkConnection& operator=(LinkConnection&&) noexcept = default;
  ~LinkConnection();  // wipes the keys
};

// The connector's state: the data folder and the listener, opened by the first attempt and
// kept for every later one (destroying the connector closes it and removes its port file).
struct LinkConnector {
  std::filesystem::path data_dir;
  std::optional<LinkListener> listener;
};

// One connect attempt: reads the key file (creating it when missing; while it is unusable no
// listener or port file appears), opens the listener if there is none, accepts within 150 ms
// (nothing: `no_reply`) and runs the handshake. A failure drops the new connection and keeps
// the listener.
LinkResult<LinkConnection> connect_program_link(LinkConnector& c);

// Not authenticated, counter 0, sequence number random in 0..127 (`io` if the system's random
// generator fails).
LinkResult<LinkConnection> new_link_connection(std::unique_ptr<LinkTransport> transport, const LinkKey& file_key);

LinkResult<> link_handshake(LinkConnection& c);

// Compact sorted JSON with everything outside ASCII escaped, as above.
std::string link_ascii_json(const nlohmann::json& value);

// An extension's version "major.minor[.anything]": both non-empty decimal numbers that fit 32
// bits, a leading '+' allowed; no '.' or any other character gives nothing.
using LinkVersion = std::pair<std::uint32_t, std::uint32_t>;
std::optional<LinkVersion> parse_major_minor(std::string_view text);

std::string link_proof(const LinkKey& file_key, std::string_view challenge);
std::string link_server_proof(const LinkKey& file_key, std::string_view challenge);
SessionKey link_session_key(const LinkKey& file_key, std::string_view challenge);
std::string link_mac_payload(const SessionKey& session_key, std::uint8_t command, std::uint8_t sequence,
                             std::uint64_t counter, std::string_view json_text);

// An unauthenticated request (the handshake's two commands), 3 seconds for the reply.
LinkResult<json::Value> link_request_plain(LinkConnection& c, std::uint8_t command, std::string_view payload);

// An authenticated request; `args` null for a command without arguments. The limit counts from
// the moment the frame was written (the commands' limits are whole seconds). On a connection
// that is not authenticated: `not_connected`, nothing sent, counter and sequence unchanged.
LinkResult<json::Value> link_request(LinkConnection& c, std::uint8_t command, const nlohmann::json* args,
                                     std::chrono::milliseconds limit);

}  // namespace lk::proglink
