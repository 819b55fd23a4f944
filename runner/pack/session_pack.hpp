// The session pack: one stored ZIP holding a native session file, the recordings it uses (cut
// to the used part, FLAC where the samples allow) and "manifest.json", which ties each member
// to the session's own reference.
//
// Members, in order: "session.ardour" or "session.rpp"; "audio/{:04}.{}" per packed recording;
// "manifest.json" (compact, keys in byte order). Recordings more than 12 hours older than the
// newest one are left out and listed under "older". Everything streams: recordings go from
// their files (or their cut's temporary file, "part-{n}.tmp" in the work folder) into the
// archive through bounded buffers. Only one pack may use a work folder at a time.
//
// Recordings are cut and encoded on threads of the pack's own, several at once (see
// `PackOptions`), at the lowest scheduling priority; the calling thread writes the archive,
// member by member in pack order, so the pack's bytes do not depend on the number of threads.
// At most twice as many cuts as threads wait on disk at a time.
//
// Blocking; `progress` and `copy_hook` are called on the calling thread, and every thread of
// the pack has ended when it returns. `progress` gets the source bytes done so far (the
// recordings in the archive, plus what the threads have processed of those being cut) and
// their total: once per step of a cut (a 4096-frame block of FLAC, 262,144 samples of a WAV
// cut) and once per recording put into the archive, skipping a value below one already given. Errors are complete texts for the user, beginning with
// "reading chunk: " except "The recording {} is missing."; the error is the first failure in
// pack order, as a pack done one recording after another would meet it. A failure leaves the
// partly written pack for the caller to remove, and no temporary file of a cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "common/error/error.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/pack/session_file.hpp"

namespace lk::upload {

struct SessionPackStats {
  uint64_t pack_bytes = 0;
  uint64_t source_bytes = 0;
  uint64_t recording_count = 0;
  uint64_t older_count = 0;
};

using PackProgress = std::function<void(uint64_t done, uint64_t total)>;

struct PackOptions {
  // Recordings encoded at once; 0 means `default_encoders()`.
  unsigned encoders = 0;
  // The encoding threads run at the lowest scheduling priority (SCHED_IDLE, else nice 19), so
  // that a music program recording the next take is never starved of a core.
  bool idle_priority = true;
};

// One less than the processors this process may use, at least 1.
unsigned default_encoders();

Result<SessionPackStats> build_session_pack(const SessionFile& session, const std::string& key, int64_t saved_at,
                                            const std::filesystem::path& pack_path,
                                            const std::filesystem::path& work_folder, const PackProgress& progress,
                                            const CopyHook& copy_hook = {}, const PackOptions& options = {});

// The sources of the recordings left out of the pack: those whose file was modified more than
// 12 hours before the newest recording of the session (files that cannot be read count as 1970).
std::set<std::string> older_recordings(const SessionFile& session);

// The member extension of a recording copied whole: its own extension in ASCII lower case,
// "wav" without one.
std::string whole_copy_extension(const std::filesystem::path& file);

// Text as a JSON string with standard escaping.
std::string json_string(std::string_view text);

}  // namespace lk::upload
