// Byte strings shared by the codecs and the crypto wrappers.
//
// `Bytes` owns bytes; `ByteView` borrows them (a std::vector, a std::array or a C array of
// std::uint8_t converts to it implicitly; text goes through `as_bytes`).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lk {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

inline std::string_view as_chars(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace lk
