// Cryptographically secure random bytes from OpenSSL's generator (seeded by the system).
//
// Thread-safe. A generator that cannot deliver is reported as an error, never papered over
// with weaker bytes.
#pragma once

#include <cstdint>
#include <span>

#include "common/error/error.hpp"

namespace lk::crypto {

// Fills `out` completely, or fails with "random generator failed" and leaves it unspecified.
Result<> random_bytes(std::span<std::uint8_t> out);

}  // namespace lk::crypto
