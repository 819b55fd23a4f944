// The program link's shared key file, `program-link.key` in the runner's data folder.
//
// Exactly 32 bytes of random key material, no header. The runner creates it once and never
// rewrites, repairs or deletes it; the extension reads it. Creation is the key store's
// create-new step (a 0600 temporary file with O_EXCL|O_NOFOLLOW, flushed, then hard-linked to
// the name, which fails when the name exists), so the extension never reads half a key, and of
// two creators exactly one wins; the loser reads the winner's key.
//
// Errors are `key` and carry the path and the system's message only, never key bytes.
// Thread-safe; several processes may share the file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "runner/proglink/link_error.hpp"

namespace lk::proglink {

inline constexpr std::string_view kKeyFileName = "program-link.key";

using LinkKey = std::array<std::uint8_t, 32>;

// Reads the key; when the file does not exist, creates its folder (0700, with parents) and the
// file with fresh random bytes. A file of any other length than 32 bytes (0 included) is
// `key` "{path} is not 32 bytes" and stays as it is. The name is read as the device key is: a
// link is not followed and the name must be a regular file, opened non-blocking; anything
// else (a link, a folder, a FIFO) is `key` "{path} is not a regular file" and stays as it is.
// A name that another process created between the read and the create is read again and used.
// `before_create` runs just before the create step (a hook for tests that race it).
LinkResult<LinkKey> load_or_create_link_key(const std::filesystem::path& path,
                                            const std::function<void()>& before_create = {});

}  // namespace lk::proglink
