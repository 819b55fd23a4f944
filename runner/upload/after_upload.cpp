/*
 * Moves uploaded files into a chosen folder without replacing what is there. Each file is renamed
 * to the first free name, and where a rename is not possible it is copied, flushed and then
 * removed at its source. Items with a title get a folder of their own, and their emptied source
 * folder is cleared away. Failed moves are logged per file and do not stop the rest, so the caller
 * gets no error back.
 */
#include "runner/upload/after_upload.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "common/platform/files.hpp"
#include "common/text/utf8.hpp"
#include "runner/status/records.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/upload/hashing.hpp"
#include "runner/pack/path_names.hpp"
#include "runner/upload/upload_item.hpp"
#include "runner/upload/upload_log.hpp"

namespace lk::upload {
namespace {

namespace fs = std::filesystem;

// A link whose target is gone counts as absent here; the rename then finds the name taken and the
// search goes on.
bool exists_following_links(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// `Taken` asks for another name, while `Other` means that renaming itself failed and a copy is
// tried.
enum class RenameEnd { Moved, Taken, Other };

// Renames without ever replacing `to`: Taken when something is there (or appeared there).
RenameEnd rename_no_replace(const fs::path& from, const fs::path& to) {
  auto renamed = platform::rename_no_replace(from, to);
  if (renamed) return RenameEnd::Moved;
  return renamed.error().os_code() == EEXIST ? RenameEnd::Taken : RenameEnd::Other;
}

Result<> copy_then_remove(const fs::path& from, const fs::path& to) {
  // `O_EXCL` makes the creation fail if the name exists, so the copy keeps the same no-replace
  // rule as the rename.
  const int out_fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out_fd < 0) return with_path_context(Result<>(fail_os(errno)), "creating {}", to);
  // Owns the descriptor from here on, so the early returns below close it.
  File out(out_fd);
  auto in = File::open_read(from);
  if (!in) return with_path_context(Result<>(std::unexpected(std::move(in.error()))), "opening {}", from);
  std::vector<unsigned char> buffer(kHashBufferBytes);
  for (;;) {
    auto n = in->read(buffer.data(), buffer.size());
    if (!n) return with_path_context(Result<>(std::unexpected(std::move(n.error()))), "reading {}", from);
    if (*n == 0) break;
    if (auto w = out.write_all(buffer.data(), *n); !w) return with_path_context(std::move(w), "writing {}", to);
  }
  // Flushed before the source is removed, as until then the source is the only copy known to be
  // complete.
  if (auto s = out.sync(); !s) return with_path_context(std::move(s), "flushing {}", to);
  if (::unlink(from.c_str()) != 0) return with_path_context(Result<>(fail_os(errno)), "removing {}", from);
  return {};
}

// 0 for the name itself, then 1: "<stamp>-<name>", n >= 2: "<stamp>-<n-1>-<name>".
fs::path clash_name(const fs::path& folder, const std::string& stamp, const std::string& name, std::uint64_t n) {
  if (n == 0) return folder / name;
  if (n == 1) return folder / fmt::format("{}-{}", stamp, name);
  return folder / fmt::format("{}-{}-{}", stamp, n - 1, name);
}

}  // namespace

// A clock set before 1970 gives 0, so timestamps are not built from negative seconds.
std::int64_t system_unix_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Returns the path the file ended up at. For "a.txt" at second 0 it tries "a.txt", then
// "19700101T000000Z-a.txt", then "19700101T000000Z-1-a.txt".
Result<fs::path> move_into_folder(const fs::path& source, const fs::path& folder, std::int64_t clock_seconds) {
  if (auto made = platform::create_dir_all(folder); !made) return std::unexpected(std::move(made.error()));
  auto name = final_component(source);
  if (!name) return fail("no file name");
  const std::string stamp = compact_utc_timestamp(clock_seconds);
  for (std::uint64_t n = 0;; ++n) {
    fs::path candidate = clash_name(folder, stamp, *name, n);
    if (exists_following_links(candidate)) continue;
    // `continue` goes on with the loop and the next name, while `break` only leaves the switch and
    // falls to the copy under the same name.
    switch (rename_no_replace(source, candidate)) {
      case RenameEnd::Moved: return candidate;
      case RenameEnd::Taken: continue;  // appeared since the check: never replace it
      case RenameEnd::Other: break;
    }
    if (auto copied = copy_then_remove(source, candidate); !copied) return std::unexpected(std::move(copied.error()));
    return candidate;
  }
}

void apply_after_upload(const std::optional<fs::path>& target, const UploadItem& item,
                        const std::function<std::int64_t()>& unix_seconds) {
  if (!target) return;
  if (!item.title) {
    for (const auto& file : item.files) {
      // Without a title each file is moved on its own, with a fresh clock reading for its stamp.
      const std::int64_t now = unix_seconds();
      auto moved = move_into_folder(file, *target, now);
      if (moved) {
        upload_log().info("moved {} -> {}", file_name_text(file), text::path_lossy(*moved));
      } else {
        upload_log().warn("could not move {} to {}: {}", file_name_text(file), text::path_lossy(*target),
                          moved.error().to_string());
      }
    }
    return;
  }
  // One reading serves the folder and its files, so their stamps agree.
  const std::int64_t now = unix_seconds();
  const std::string stamp = compact_utc_timestamp(now);
  fs::path candidate = *target / *item.title;
  // With "Trip" taken, the next names are "<stamp>-Trip" and then "<stamp>-Trip-1". The folder is
  // only chosen here; `move_into_folder` creates it with the first file.
  for (std::uint32_t n = 0; exists_following_links(candidate); ++n) {
    const std::string suffix = n == 0 ? std::string() : fmt::format("-{}", n);
    candidate = *target / fmt::format("{}-{}{}", stamp, *item.title, suffix);
  }
  for (const auto& file : item.files) {
    auto moved = move_into_folder(file, candidate, now);
    if (!moved)
      upload_log().warn("could not move {} to {}: {}", file_name_text(file), text::path_lossy(candidate),
                        moved.error().to_string());
  }
  if (!item.files.empty()) {
    const fs::path source_folder = item.files.front().parent_path();
    // Only a folder named like the title is removed, so files picked from some other folder leave
    // it in place.
    if (auto folder_name = final_component(source_folder); folder_name && text::lossy_utf8(*folder_name) == *item.title)
      ::rmdir(source_folder.c_str());  // only an empty folder goes; anything else stays
  }
}

std::string compact_utc_timestamp(std::int64_t t) {
  // The RFC 3339 text without its separators: "1970-01-01T00:00:00Z" -> "19700101T000000Z".
  std::string text = status::timestamp_text(t);
  std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
  return text;
}

std::string today_utc_date() {
  // The first ten characters are the date, as in "1970-01-01".
  return status::timestamp_text(system_unix_seconds()).substr(0, 10);
}

}  // namespace lk::upload
