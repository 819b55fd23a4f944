/*
 * Builds the byte strings a device signs and decodes the texts that go into them. The message
 * functions pass their domain word and fields to canonical_bytes, whose length prefixes keep
 * neighbouring fields from running into each other. The decoders return fixed-size arrays, so a
 * nonce or device id has its right length by type. Failures come back as Result errors.
 */
#include "runner/state/canon.hpp"

#include "common/codec/base64.hpp"
#include "common/codec/hex.hpp"
#include "common/url/url.hpp"

namespace lk::state {

Result<Bytes> canonical_bytes(std::span<const ByteView> fields) {
  size_t total = 3;
  for (ByteView f : fields) {
    // A larger size would lose its upper bits in the two length bytes below, and the signed length
    // would be wrong.
    if (f.size() > 0xffff)
      return fail("field of " + std::to_string(f.size()) + " bytes is too long for the signing form");
    total += 2 + f.size();
  }
  Bytes out;
  out.reserve(total);
  out.insert(out.end(), {'W', 'F', '1'});
  for (ByteView f : fields) {
    // High byte first: a size of 300 (0x012c) gives 01 2c.
    out.push_back(static_cast<std::uint8_t>(f.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(f.size() & 0xff));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

Result<Bytes> canonical_bytes(std::initializer_list<ByteView> fields) {
  return canonical_bytes(std::span<const ByteView>(fields.begin(), fields.size()));
}

Result<Nonce> decode_nonce(std::string_view text) {
  Bytes bytes;
  // Hex must be tried first, since 64 hex digits are also valid Base64 and would decode to 48
  // bytes.
  if (text.size() == 64 && codec::is_hex_digits(text)) {
    bytes = *codec::hex_decode(text);
  } else {
    std::string_view b64 = text;
    while (!b64.empty() && b64.back() == '=') b64.remove_suffix(1);
    auto decoded = codec::base64_decode(b64, codec::Base64Alphabet::standard, codec::Padding::forbidden);
    // Each attempt takes the whole text with one alphabet, so a text mixing "+" and "-" fails
    // both.
    if (!decoded) decoded = codec::base64_decode(b64, codec::Base64Alphabet::url_safe, codec::Padding::forbidden);
    if (!decoded) return fail("nonce is not hex/base64");
    bytes = std::move(*decoded);
  }
  // This also guards the copy into the fixed 32-byte array.
  if (bytes.size() != 32) return fail("nonce must be 32 bytes");
  Nonce out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Result<DeviceId> decode_device_id(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != '-') digits += c;
  auto bytes = codec::hex_decode(digits);
  if (!bytes) return fail("device_id is not hex/UUID");
  if (bytes->size() != 16) return fail("device_id must be 16 bytes");
  DeviceId out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Result<std::string> server_host(std::string_view server_url) {
  auto parsed = url::parse_url(server_url);
  if (!parsed) return fail(std::move(parsed.error()).context("invalid server URL " + std::string(server_url)));
  // An empty host ("file:///x") names no server either.
  if (!parsed->host || parsed->host->empty()) return fail("server URL " + std::string(server_url) + " has no host");
  std::string host = *parsed->host;
  // ASCII only, independent of the locale. The URL Standard leaves the case of hosts under
  // non-special schemes as written.
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return host;
}

Result<Bytes> login_message(std::string_view host, const Nonce& nonce, const DeviceId& device_id) {
  return canonical_bytes({as_bytes(kLoginDomain), as_bytes(host), nonce, device_id});
}

Result<Bytes> pairing_message(std::string_view host, const crypto::Ed25519PublicKey& public_key) {
  return canonical_bytes({as_bytes(kPairDomain), as_bytes(host), public_key});
}

Result<Bytes> rotation_message(std::string_view host, const Nonce& nonce, const DeviceId& device_id,
                               const crypto::Ed25519PublicKey& new_public_key) {
  return canonical_bytes({as_bytes(kRotateDomain), as_bytes(host), nonce, device_id, new_public_key});
}

}  // namespace lk::state
