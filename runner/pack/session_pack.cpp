/*
 * Builds the archive in one forward pass: the session's text, then each recording that is not too
 * old, then a manifest that ties the members to their sources. A CutPipeline prepares the
 * recordings on its own threads, while the calling thread waits for them in index order and copies
 * each result into the ZipWriter. The index `n` in `listed` links a job, its temporary file and
 * its member name, so that list must stay as it is once the jobs are made. The first error met in
 * that order ends the pack.
 */
#include "runner/pack/session_pack.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <set>

#include "common/platform/files.hpp"
#include "common/platform/threads.hpp"
#include "runner/pack/cut_pipeline.hpp"
#include "runner/pack/path_names.hpp"
#include "runner/pack/track_encoding.hpp"
#include "runner/pack/zip_writer.hpp"

namespace lk::upload {
namespace {

constexpr size_t kPackBuffer = 8192;
constexpr size_t kCopyChunk = 64 * 1024;
constexpr int64_t kOlderSeconds = 43200;

// For failures of the pack's own file work. Errors from the pipeline are returned without it,
// because they are complete texts already and one of them carries no prefix.
std::unexpected<Error> pack_error(const Error& e) {
  return fail("reading chunk: could not pack the session: " + e.to_string());
}

struct FileEntry {
  std::string member;
  uint64_t offset = 0;
  uint32_t rate = 0;
  // True only if the cut begins after frame 0; otherwise `offset` and `rate` are left out of the
  // manifest.
  bool cut_with_offset = false;
};

// Puts the keys down by hand in byte order, and the map and the set iterate in sorted order, so
// equal input gives equal bytes. A new key has to go in at its sorted place.
std::string manifest_json(const std::map<std::string, FileEntry>& files, SessionProgram program,
                          const std::string& key, const std::set<std::string>& older, int64_t saved_at,
                          const std::string& session_member) {
  std::string j = "{\"files\":{";
  bool first = true;
  for (const auto& [source, e] : files) {
    if (!first) j += ',';
    first = false;
    j += json_string(source);
    j += ":{\"member\":" + json_string(e.member);
    if (e.cut_with_offset) j += fmt::format(",\"offset\":{},\"rate\":{}", e.offset, e.rate);
    j += '}';
  }
  j += "},\"format\":";
  j += program == SessionProgram::Ardour ? "\"ardour\"" : "\"reaper\"";
  j += ",\"key\":" + json_string(key) + ",\"older\":[";
  first = true;
  for (const auto& s : older) {
    if (!first) j += ',';
    first = false;
    j += json_string(s);
  }
  // The doubled brace is fmt's escape for the single one that closes the object.
  j += fmt::format("],\"saved_at\":{},\"session\":{},\"v\":1}}", saved_at, json_string(session_member));
  return j;
}

}  // namespace

unsigned default_encoders() {
  const unsigned cores = platform::usable_cores();
  return cores > 1 ? cores - 1 : 1;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string whole_copy_extension(const std::filesystem::path& file) {
  auto ext = extension_text(file);
  if (!ext) return "wav";
  return ascii_lower(*ext);
}

std::set<std::string> older_recordings(const SessionFile& session) {
  std::vector<int64_t> times(session.recordings.size(), 0);
  int64_t newest = 0;
  for (size_t i = 0; i < session.recordings.size(); ++i) {
    const auto& r = session.recordings[i];
    if (!r.file) continue;
    // A failed stat leaves the time at 0. If that happens to every file, `newest` stays 0 too and
    // none counts as older.
    if (auto st = stat_path(*r.file); st && st->st_mtim.tv_sec > 0) times[i] = st->st_mtim.tv_sec;
    newest = std::max(newest, times[i]);
  }
  std::set<std::string> older;
  for (size_t i = 0; i < session.recordings.size(); ++i) {
    const auto& r = session.recordings[i];
    // The comparison is strict: with the newest at 100000, a file of 56800 is kept and one of
    // 56799 is older. A recording without a file is never older, so it stays listed and fails the
    // pack instead of silently dropping out.
    if (r.file && times[i] < newest - kOlderSeconds) older.insert(r.source);
  }
  return older;
}

Result<SessionPackStats> build_session_pack(const SessionFile& session, const std::string& key, int64_t saved_at,
                                            const std::filesystem::path& pack_path,
                                            const std::filesystem::path& work_folder, const PackProgress& progress,
                                            const CopyHook& copy_hook, const PackOptions& options) {
  const std::set<std::string> older = older_recordings(session);
  // Pointers into `session.recordings`, which the jobs carry as well, so the session must outlive
  // the pipeline unchanged.
  std::vector<const SessionRecording*> listed;
  for (const auto& r : session.recordings) {
    if (!older.contains(r.source)) listed.push_back(&r);
  }

  // Sums whole source files, not the parts cut from them, to match what `done` adds up below.
  uint64_t total = 0;
  for (const auto* r : listed) {
    if (!r->file) continue;
    if (auto st = stat_path(*r->file)) total += static_cast<uint64_t>(st->st_size);
  }

  auto pack_file = File::create(pack_path);
  if (!pack_file) return pack_error(pack_file.error());
  BufferedWriter out(*pack_file, kPackBuffer);
  ZipWriter zip(out);

  const std::string session_member = session.program == SessionProgram::Ardour ? "session.ardour" : "session.rpp";
  if (auto r = zip.start_member(session_member, false); !r) return pack_error(r.error());
  if (auto r = zip.write(session.bytes.data(), session.bytes.size()); !r) return pack_error(r.error());

  if (auto r = platform::create_dir_all(work_folder); !r) return pack_error(r.error());

  std::vector<CutJob> jobs;
  jobs.reserve(listed.size());
  // The same name is put together again in the loop below to find the cut's output, so the two
  // must change together.
  for (size_t n = 0; n < listed.size(); ++n) jobs.push_back(CutJob{listed[n], work_folder / fmt::format("part-{}.tmp", n)});
  const unsigned encoders = options.encoders > 0 ? options.encoders : default_encoders();
  auto pipeline = CutPipeline::start(std::move(jobs), encoders, options.idle_priority);
  if (!pipeline) return fail(pipeline.error());

  std::map<std::string, FileEntry> files;
  uint64_t done = 0;
  uint64_t source_bytes = 0;
  uint64_t reported = 0;
  auto report = [&](uint64_t value) {
    // Several recordings progress at once; the sum only ever grows, and so does the report.
    if (!progress || value < reported) return;
    reported = value;
    progress(value, total);
  };
  for (size_t n = 0; n < listed.size(); ++n) {
    const SessionRecording& rec = *listed[n];
    // Cuts may end in any order, but waiting by index fixes the order of the members and makes the
    // first failure in pack order the one returned.
    auto ready = (*pipeline)->wait(n, [&](uint64_t in_flight) { report(done + in_flight); });
    if (!ready) return fail(ready.error());
    uint64_t size = ready->size;
    const std::filesystem::path temp = work_folder / fmt::format("part-{}.tmp", n);
    // Null means that the source file itself is copied, which needs `rec.file` to be set.
    const TrackCut* cut = std::get_if<TrackCut>(&ready->prepared);
    if (!cut) {
      // Its size was read when its thread got to it, possibly well before now: the copy is
      // checked against the size just before it, as when one recording follows the other.
      auto st = stat_path(*rec.file);
      if (!st) return pack_error(st.error());
      size = static_cast<uint64_t>(st->st_size);
    }
    const std::string ext = cut ? cut->extension : whole_copy_extension(*rec.file);
    // `n` counts packed recordings only, so an older one that is left out makes no gap in the
    // numbers.
    const std::string member = fmt::format("audio/{:04}.{}", n, ext);

    if (auto r = zip.start_member(member, true); !r) return pack_error(r.error());
    auto content = File::open_read(cut ? temp : *rec.file);
    if (!content) return pack_error(content.error());
    auto copied = zip.copy_from(*content, kCopyChunk, copy_hook);
    if (!copied) return pack_error(copied.error());
    if (!cut) {
      auto again = stat_path(*rec.file);
      if (!again) return pack_error(again.error());
      // Compared with the size before and after the copy, so that a file that grew while
      // it was read is caught as well as one that grew afterwards.
      if (*copied != size || static_cast<uint64_t>(again->st_size) != *copied)
        return fail("reading chunk: " + short_file_name(rec.source) + " changed while it was being packed");
    } else {
      // The file is closed before its name is removed, because an unlinked file keeps its disk
      // space while a descriptor is open.
      content = File();
      ::unlink(temp.c_str());
    }
    (*pipeline)->taken(n);

    done += size;
    source_bytes += size;
    report(done);
    FileEntry e;
    e.member = member;
    if (cut && cut->first_frame > 0) {
      e.cut_with_offset = true;
      e.offset = cut->first_frame;
      e.rate = cut->sample_rate;
    }
    files[rec.source] = std::move(e);
  }
  pipeline->reset();  // every thread has ended before the archive is finished

  // The manifest can only come last: extensions and first frames are known once every cut is done.
  const std::string manifest = manifest_json(files, session.program, key, older, saved_at, session_member);
  if (auto r = zip.start_member("manifest.json", false); !r) return pack_error(r.error());
  if (auto r = zip.write(manifest.data(), manifest.size()); !r) return pack_error(r.error());
  // finish, flush, sync and stat must keep this order. The end of the archive may sit in the
  // buffer until the flush, so a size read earlier could be too small.
  if (auto r = zip.finish(); !r) return pack_error(r.error());
  if (auto r = out.flush(); !r) return fail("reading chunk: " + r.error().to_string());
  if (auto r = pack_file->sync(); !r) return pack_error(r.error());
  auto pst = pack_file->stat();
  if (!pst) return pack_error(pst.error());

  SessionPackStats stats;
  stats.pack_bytes = static_cast<uint64_t>(pst->st_size);
  stats.source_bytes = source_bytes;
  stats.recording_count = files.size();
  stats.older_count = older.size();
  return stats;
}

}  // namespace lk::upload
