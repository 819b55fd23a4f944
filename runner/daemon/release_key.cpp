/*
 * Turns the PEM text of the release key into its raw bytes: the parser drops the marker lines,
 * decodes the rest and checks the header, and the built-in text goes through the same parser.
 */
#include "runner/daemon/release_key.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/codec/base64.hpp"
#include "common/text/utf8.hpp"

namespace lk::daemon {

namespace {

// 12 header bytes and 32 key bytes make up the 44 checked below.
constexpr std::uint8_t kEd25519SpkiPrefix[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                  0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

}  // namespace

Result<PublicKey> parse_public_key_pem(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  // With `<=`, a last line without a newline still counts: `end` becomes the size, `start` one
  // more, and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("-----")) joined += line;
    start = end + 1;
  }
  auto der = codec::base64_decode(text::trim_white_space(joined), codec::Base64Alphabet::standard,
                                 codec::Padding::required);
  if (!der) return fail("the public key is not valid base64");
  // The size is tested first, so neither the comparison nor the copy reads past the end.
  if (der->size() != 44 || !std::equal(std::begin(kEd25519SpkiPrefix), std::end(kEd25519SpkiPrefix), der->begin()))
    return fail("the public key is not an Ed25519 key");
  PublicKey key;
  std::copy_n(der->begin() + 12, 32, key.begin());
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
