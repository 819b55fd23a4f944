/*
 * Fills a caller's buffer from OpenSSL's random generator, in pieces if it is too long for one
 * call.
 */
#include "common/crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>

namespace lk::crypto {

Result<> random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so each piece is capped at INT_MAX. An empty buffer
    // skips the loop and succeeds.
    size_t n = out.size() < size_t(INT_MAX) ? out.size() : size_t(INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return fail("random generator failed");
    out = out.subspan(n);
  }
  return {};
}

}  // namespace lk::crypto
