#include "runner/daemon/release_key.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "common/text/utf8.hpp"

namespace lk::daemon {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Strict standard Base64: whole quanta, the alphabet only, "=" only as the last one or two
// characters, and the unused low bits of the last character zero.
bool strict_base64_shape(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  const std::string_view data = s.substr(0, s.size() - pad);
  if (data.find_first_not_of(kAlphabet) != std::string_view::npos) return false;
  if (pad == 0) return true;
  const auto last = kAlphabet.find(data.back());
  const unsigned unused_mask = pad == 1 ? 0x3 : 0xF;  // 2 spare bits before "=", 4 before "=="
  return (last & unused_mask) == 0;
}

constexpr std::uint8_t kEd25519SpkiPrefix[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                  0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

}  // namespace

Result<PublicKey> parse_public_key_pem(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("-----")) joined += line;
    start = end + 1;
  }
  const std::string_view b64 = text::trim_white_space(joined);
  if (!strict_base64_shape(b64)) return fail("the public key is not valid base64");

  std::vector<unsigned char> der(b64.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return fail("the public key is not valid base64");
  const std::size_t pad = static_cast<std::size_t>(std::count(b64.end() - std::min<std::size_t>(2, b64.size()), b64.end(), '='));
  const std::size_t size = static_cast<std::size_t>(n) - pad;

  if (size != 44 || !std::equal(std::begin(kEd25519SpkiPrefix), std::end(kEd25519SpkiPrefix), der.begin()))
    return fail("the public key is not an Ed25519 key");
  PublicKey key;
  std::copy_n(der.begin() + 12, 32, key.begin());
  return key;
}

PublicKey release_key_or_stop(std::string_view pem) {
  auto key = parse_public_key_pem(pem);
  if (!key) {
    std::fputs("contrib/release-signing-pub.pem is a valid Ed25519 public key\n", stderr);
    std::abort();
  }
  return *key;
}

PublicKey release_public_key() { return release_key_or_stop(kBuiltInReleaseKeyPem); }

}  // namespace lk::daemon
