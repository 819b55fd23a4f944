// The release public key: the Ed25519 key whose signature every release checksum list needs.
//
// It is built into the program as a PEM block (SubjectPublicKeyInfo) from
// contrib/release-signing-pub.pem and held as its 32 raw bytes everywhere else.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/error/error.hpp"

namespace lk::daemon {

using PublicKey = std::array<std::uint8_t, 32>;

// The PEM text compiled into the program.
extern const std::string_view kBuiltInReleaseKeyPem;

// The 32-byte key of an Ed25519 SubjectPublicKeyInfo PEM block. Lines that begin with "-----"
// are dropped and the rest joined and trimmed; the text must then be strict standard Base64
// (padding exactly where it belongs, no stray bits), else "the public key is not valid
// base64", and decode to the 44-byte DER form of an Ed25519 key, else "the public key is not an
// Ed25519 key".
Result<PublicKey> parse_public_key_pem(std::string_view text);

// `parse_public_key_pem` of `pem`; a text that does not parse stops the program with
// "contrib/release-signing-pub.pem is a valid Ed25519 public key" (it is fixed data, so only a
// broken build gets there).
PublicKey release_key_or_stop(std::string_view pem);

// The built-in key.
PublicKey release_public_key();

}  // namespace lk::daemon
