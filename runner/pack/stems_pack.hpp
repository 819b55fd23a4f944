// The stems pack: one stored ZIP with a song's track files side by side, each under its own
// file name, in byte order of the names. Members carry the ZIP64 marking only when the song's
// total size is at least 0xFFFFFFF0 bytes. Tracks stream through an 8 KiB buffer; a track
// whose length changes while it is read fails the pack. The same tracks always give the same
// bytes.
//
// Blocking. Errors carry a context chain ("creating <archive>", "reading <member>"); a failure
// leaves the partly written archive in place.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error/error.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/pack/stems.hpp"

namespace lk::upload {

inline constexpr uint64_t kStemsLargeFileTotal = 0xFFFFFFF0ull;

// Returns the archive's size in bytes.
Result<uint64_t> pack_stems(const StemSong& song, const std::filesystem::path& out, const CopyHook& copy_hook = {});

}  // namespace lk::upload
