// Reading a saved Ardour (.ardour) or Reaper (.rpp) session file into a SessionFile.
//
// The file is read whole (at most 64 MiB, checked on its metadata first), parsed by the reader
// of its program, and given a session key: the SHA-256 of a canonical text made of the
// program's word, the reader's key lines (sorted) and one line per recording with its file
// size, so the key changes with the arrangement and the recordings but not with a plain
// re-save. Every failure is one sentence for the user. Blocking, no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "runner/pack/session_file.hpp"

namespace lk::upload {

inline constexpr uint64_t kMaxSessionFileBytes = 67108864;

Result<SessionFile> read_session_file(const std::filesystem::path& path);

std::optional<SessionProgram> session_program_for(const std::filesystem::path& path);

bool mentions_midi(SessionProgram program, std::string_view bytes);

// The canonical text the key digests (each line ends with LF).
std::string session_key_text(SessionProgram program, const KeyLines& key_lines,
                             const std::vector<SessionRecording>& recordings);
std::string session_key(SessionProgram program, const KeyLines& key_lines,
                        const std::vector<SessionRecording>& recordings);

}  // namespace lk::upload
