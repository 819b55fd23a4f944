// The error of every self-update step: a kind and one text, shown through `display`.
//
//   Message       the text unchanged
//   NoRelease     "The server has no release for this computer ({})."
//   NotVerified   "The download could not be verified: {}. Nothing was changed."
//   NotFetched    "The update could not be fetched: {}"
//   NotInstalled  "The update could not be installed: {}"
//
// Content checks (addresses, signature, checksum list, digests, a new program's test run)
// report NotVerified; failures to fetch NotFetched with the web-service error's display text;
// failures to create, flush or swap in local files NotInstalled.
//
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace lk::update {

struct UpdateError {
  enum class Kind : std::uint8_t { Message, NoRelease, NotVerified, NotFetched, NotInstalled };
  Kind kind = Kind::Message;
  std::string text;

  std::string display() const;
  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

template <class T = void>
using UpdateResult = std::expected<T, UpdateError>;

inline std::unexpected<UpdateError> update_fail(UpdateError::Kind kind, std::string text) {
  return std::unexpected(UpdateError{kind, std::move(text)});
}

}  // namespace lk::update
