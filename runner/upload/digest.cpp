#include "runner/upload/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace lk::upload {

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  // EVP_Digest fails only when the library cannot allocate; nothing sensible can go on then.
  if (!EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) || len != 32) std::abort();
  return out;
}

std::string sha256_hex(std::string_view data, size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto d = sha256(data);
  std::string out;
  for (size_t i = 0; i < bytes && i < d.size(); ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

}  // namespace lk::upload
