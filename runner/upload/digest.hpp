// SHA-256 for session keys and pack names (OpenSSL EVP). Thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace lk::upload {

std::array<unsigned char, 32> sha256(std::string_view data);
// Lower-case hexadecimal of the first `bytes` bytes of the digest (all 32 by default).
std::string sha256_hex(std::string_view data, size_t bytes = 32);

}  // namespace lk::upload
