/*
 * Builds the archive in one pass: the tracks are named and sorted, then each is checked, opened
 * and streamed through the ZIP writer, a buffer and the output file. The layers are closed in that
 * order (finish, flush, sync) before the size is read. The first step that fails ends the pack
 * with its error.
 */
#include "runner/pack/stems_pack.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "common/text/utf8.hpp"
#include "runner/pack/path_names.hpp"
#include "runner/pack/zip_writer.hpp"

namespace lk::upload {

Result<uint64_t> pack_stems(const StemSong& song, const std::filesystem::path& out, const CopyHook& copy_hook) {
  struct Member {
    std::string name;
    std::filesystem::path path;
  };
  std::vector<Member> members;
  for (const auto& t : song.tracks) members.push_back(Member{text::lossy_utf8(final_component(t).value_or("")), t});
  // The stable sort keeps tracks with equal names in the song's own order.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
  // Taken from the song's recorded total, so it is settled before the first header is written and
  // is the same for every member.
  const bool large = song.total_size >= kStemsLargeFileTotal;

  auto file = File::create(out);
  if (!file) return fail(std::move(file.error()).context(path_context("creating {}", out)));
  BufferedWriter writer(*file, 8192);
  ZipWriter zip(writer);

  for (const auto& m : members) {
    auto st = lstat_path(m.path);
    if (!st) return fail(st.error());
    // Only regular files are read; a folder, a link or anything else could not be a track.
    if (!S_ISREG(st->st_mode)) return fail(m.name + " is not a regular file");
    const uint64_t length = static_cast<uint64_t>(st->st_size);
    if (auto r = zip.start_member(m.name, large); !r) return fail(r.error());
    // Opened without following links and checked to be the file whose length was noted.
    auto track = File::open_read_nofollow(m.path);
    if (!track) return fail(std::move(track.error()).context("reading " + m.name));
    auto tst = track->stat();
    if (!tst) return fail(tst.error());
    if (!S_ISREG(tst->st_mode)) return fail(m.name + " is not a regular file");
    // Device and inode together identify a file, so this catches a path that was given another
    // file between the check and the open.
    if (tst->st_dev != st->st_dev || tst->st_ino != st->st_ino) return fail(m.name + " changed while it was being read");
    auto copied = zip.copy_from(*track, 8192, copy_hook);
    if (!copied) return fail(copied.error());
    // Catches a track that grew as well as one that was cut short.
    if (*copied != length) return fail(m.name + " changed while it was being read");
  }
  if (auto r = zip.finish(); !r) return fail(r.error());
  if (auto r = writer.flush(); !r) return fail(r.error());
  if (auto r = file->sync(); !r) return fail(r.error());
  // Read after the flush; earlier, bytes still in the buffer would be missing from the size.
  auto st = file->stat();
  if (!st) return fail(st.error());
  return static_cast<uint64_t>(st->st_size);
}

}  // namespace lk::upload
