// The canonical signing form: the bytes a device signs to prove it holds its key.
//
// Layout: the three ASCII bytes "WF1", then every field as a 16-bit big-endian length and its
// bytes, in order; nothing else (no count, terminator or padding). The web service rebuilds
// the same bytes from the request's values, so every field is the raw decoded value (nonce,
// device id and public keys as bytes, never their text forms). Each message kind starts with
// its domain word and the server's host:
//   login     kLoginDomain,  host, nonce (32), device id (16)
//   pairing   kPairDomain,   host, device public key (32)
//   rotation  kRotateDomain, host, nonce (32), device id (16), new public key (32)
// The decoders turn the texts the runner holds into those bytes.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/codec/bytes.hpp"
#include "common/crypto/ed25519.hpp"
#include "common/error/error.hpp"

namespace lk::state {

// Shared with the web service; changing one breaks every signature.
inline constexpr std::string_view kLoginDomain = "lk-auth/v1";
inline constexpr std::string_view kPairDomain = "lk-pair/v1";
inline constexpr std::string_view kRotateDomain = "lk-rotate/v1";

using Nonce = std::array<std::uint8_t, 32>;
using DeviceId = std::array<std::uint8_t, 16>;

// A field longer than 65535 bytes cannot be carried by the form and fails with
// "field of N bytes is too long for the signing form" rather than being cut.
Result<Bytes> canonical_bytes(std::span<const ByteView> fields);
Result<Bytes> canonical_bytes(std::initializer_list<ByteView> fields);

// 64 hexadecimal digits, or Base64 (standard, then URL-safe; trailing "=" ignored) of 32
// bytes. "nonce is not hex/base64" or "nonce must be 32 bytes".
Result<Nonce> decode_nonce(std::string_view text);

// Hexadecimal digits with any "-" removed (a UUID in either case).
// "device_id is not hex/UUID" or "device_id must be 16 bytes".
Result<DeviceId> decode_device_id(std::string_view text);

// The host of an absolute server address as the URL serialises it (an IPv6 address in
// brackets), ASCII lower case, without user, port or path. "invalid server URL {}" with the
// parser's error as cause, or "server URL {} has no host".
Result<std::string> server_host(std::string_view server_url);

// The three messages, assembled in their fixed field order.
Result<Bytes> login_message(std::string_view host, const Nonce& nonce, const DeviceId& device_id);
Result<Bytes> pairing_message(std::string_view host, const crypto::Ed25519PublicKey& public_key);
Result<Bytes> rotation_message(std::string_view host, const Nonce& nonce, const DeviceId& device_id,
                               const crypto::Ed25519PublicKey& new_public_key);

}  // namespace lk::state
