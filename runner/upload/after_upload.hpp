// The after-upload move: with `after_upload = "move:<dir>"`, every file of an item that has
// reached the band moves out of the watched folder into <dir>.
//
// `move_into_folder` never replaces anything. It picks the first free name of: the file name,
// "<stamp>-<name>", "<stamp>-1-<name>", "<stamp>-2-<name>", ... (stamp = compact UTC time of
// the given clock), and renames with RENAME_NOREPLACE; a name taken between the check and the
// rename is refused by the kernel and the search goes on with the next name. A file system
// without that flag gets link + unlink, which refuses the same way. Across file systems the
// file is copied into a new file created with O_EXCL (a name that appeared meanwhile fails
// the move), flushed to disk, and only then is the source removed, so a failed copy never
// loses the recording.
//
// `apply_after_upload` moves an item's files (a stems song into one folder named after its
// title, clashes renamed as above) and logs each result under "larkspire::upload"; its
// failures never reach the caller.
//
// Blocking file-system work without shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error/error.hpp"

namespace lk::upload {

struct UploadItem;

Result<std::filesystem::path> move_into_folder(const std::filesystem::path& source,
                                               const std::filesystem::path& folder, std::int64_t clock_seconds);

void apply_after_upload(const std::optional<std::filesystem::path>& target, const UploadItem& item,
                        const std::function<std::int64_t()>& unix_seconds);

// "YYYYMMDDTHHMMSSZ" in UTC; negative times give dates before 1970.
std::string compact_utc_timestamp(std::int64_t unix_seconds);
// Today's UTC date "YYYY-MM-DD"; 1970-01-01 when the clock is before 1970.
std::string today_utc_date();

// The system clock in whole Unix seconds, 0 before 1970.
std::int64_t system_unix_seconds();

}  // namespace lk::upload
