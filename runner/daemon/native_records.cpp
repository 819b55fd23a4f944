/*
 * Derives a session's display name and its id from the path, and copies a found session into an
 * upload job, where the id stored with it serves as the session key.
 */
#include "runner/daemon/native_records.hpp"

#include <climits>
#include <cstdlib>
#include <span>

#include "common/codec/hex.hpp"
#include "common/codec/bytes.hpp"
#include "common/crypto/sha256.hpp"
#include "common/text/path_key.hpp"
#include "common/text/utf8.hpp"

namespace lk::daemon {

std::string_view native_program_name(NativeProgram p) {
  return p == NativeProgram::Reaper ? "Reaper" : "Ardour";
}

std::string session_display_name(const std::filesystem::path& path) {
  std::string name = text::lossy_utf8(path.filename().native());
  if (name.empty()) return "Session";
  if (name == "..") return name;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string session_path_id(const std::filesystem::path& path) {
  std::string text = path.native();
  // With a null buffer realpath allocates the result, which is freed here. If it fails, for
  // example because the file is gone, the path as given is used.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    text = real;
    std::free(real);
  }
  const auto digest = crypto::sha256(as_bytes(text::key_text(text)));
  // The first 16 of the 32 digest bytes give an id of 32 hex characters.
  return codec::hex_encode(std::span<const std::uint8_t>(digest.data(), 16));
}

upload::SessionJob session_job(const FoundSession& found) {
  upload::SessionJob job;
  job.session_id = text::path_key(found.path);
  job.program = found.program == NativeProgram::Reaper ? upload::SessionProgram::Reaper : upload::SessionProgram::Ardour;
  job.session_key = found.id;
  job.session = found.parsed;
  job.size = found.size;
  job.stamp = found.saved_ns;
  job.saved_at = static_cast<std::int64_t>(found.saved_ns);
  return job;
}

}  // namespace lk::daemon
