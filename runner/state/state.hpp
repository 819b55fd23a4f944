// The state database `state.db`: every watched file (and a few pseudo paths) with its upload
// state, plus named first-seen marks.
//
// Schema (created at every open, never altered): table `files` (path TEXT PRIMARY KEY, size,
// mtime, sha256, upload_id, chunk_bytes, session_id, status, last_error, updated), index
// "files_sha" on files(sha256), table `marks` (key TEXT PRIMARY KEY, value INTEGER). `updated`
// is Unix seconds; `mtime` and mark values are whatever the caller measures (Unix nanoseconds
// for files). Statements use bound parameters only. `use_band_history` adds two tables of its
// own (`band_files`, `history_band`) the first time it runs.
//
// Pseudo paths share `files`: "session:<key>" (a native session, counted like files),
// "sessionfp:<fingerprint>" and "firstrun:done" (markers, left out of `status_counts` and
// `latest_done`).
//
// Thread-safety: a `StateDb` is a cheap copyable handle; all copies share one connection
// behind one mutex, which each operation holds only while its own statements run (so
// `upsert_file`, which reads, writes and reads again, is not atomic against other writers).
// Other processes may open the same file; SQLite's locking applies with a 5000 ms busy
// time-out. Database failures come back as errors (the database's message, and the system
// error beneath it where there is one); nothing retries by itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.hpp"

namespace lk::state {

// The words stored in `status`.
inline constexpr std::string_view kStatusNew = "new";              // due now
inline constexpr std::string_view kStatusOnHold = "onhold";        // due after hold + per-path jitter
inline constexpr std::string_view kStatusUploading = "uploading";  // due now
inline constexpr std::string_view kStatusWaiting = "waiting";      // due after the retry wait
inline constexpr std::string_view kStatusFailed = "failed";        // not due until the file changes
inline constexpr std::string_view kStatusDone = "done";            // not due until the file changes

struct FileRow {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> upload_id;
  std::optional<std::string> session_id;
  std::string status;
  std::optional<std::string> last_error;
  std::int64_t updated = 0;
  std::optional<std::int64_t> chunk_bytes;
  friend bool operator==(const FileRow&, const FileRow&) = default;
};

struct LatestDone {
  std::string path;
  std::optional<std::string> session_id;
  std::int64_t updated = 0;
  friend bool operator==(const LatestDone&, const LatestDone&) = default;
};

struct StateDbConnection;  // the connection and its mutex

struct StateDb {
  std::shared_ptr<StateDbConnection> conn;
};

// The system clock in Unix seconds; 0 before 1970.
std::int64_t unix_now();

// Creates the parent folder (0700 when new), opens or creates the file, sets the busy
// time-out and creates the schema. A path that is not valid UTF-8 or holds a NUL fails.
Result<StateDb> open_state_db(const std::filesystem::path& path);

Result<std::optional<FileRow>> get_file_row(const StateDb& db, std::string_view path);

// An unknown path becomes a "new" row; a known one with the same size and mtime is returned
// untouched; a changed one gets the new size and mtime, "new", updated = now, and loses its
// digest, upload, session and error.
Result<FileRow> upsert_file(const StateDb& db, std::string_view path, std::int64_t size, std::int64_t mtime);

// The due test: whether the path needs work at `now` (Unix seconds). `retry_wait` applies
// to "waiting" rows, `hold` (plus a jitter of up to a tenth of it, fixed per path) to
// "onhold" rows.
Result<bool> should_consider_path(const StateDb& db, std::string_view path, std::int64_t size,
                                  std::int64_t mtime, std::int64_t now, std::int64_t retry_wait,
                                  std::int64_t hold);

// One path of a batched due test.
struct DueQuery {
  std::string_view path;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  bool ignore_retry_wait = false;  // a "waiting" row is due whatever its age
};

// `should_consider_path` for many paths under one hold of the connection, in one read
// transaction with the statement prepared once (a lookup then costs about as much as a file's
// metadata read; an autocommit lookup several times more). One result per query, in order.
// Holds the connection's mutex for the whole batch: keep other locks out of the caller's way.
std::vector<Result<bool>> should_consider_paths(const StateDb& db, std::span<const DueQuery> queries,
                                                std::int64_t now, std::int64_t retry_wait, std::int64_t hold);

// The due test's answer with how long it holds: `Lasting` is "not due" that only a change of
// the row or of the file's size or mtime can turn ("done", "failed"); `NotYet` is "not due"
// that time may turn ("waiting", "onhold").
enum class Due { Yes, NotYet, Lasting };
// `should_consider_paths` with that distinction; the same locking and transaction.
std::vector<Result<Due>> due_answers(const StateDb& db, std::span<const DueQuery> queries, std::int64_t now,
                                     std::int64_t retry_wait, std::int64_t hold);

// A value that differs whenever the database may have been written since it was last read:
// by this connection (any row inserted, changed or deleted) or by another one, in this
// process or another. Equal values mean no row changed in between. Holds the connection's
// mutex briefly.
Result<std::uint64_t> change_stamp(const StateDb& db);

// Writers by path: a path without a row changes nothing and is no error.
Result<> mark_uploading(const StateDb& db, std::string_view path, std::string_view upload_id,
                        std::int64_t chunk_bytes);
Result<> forget_upload_id(const StateDb& db, std::string_view path);
// Forgets the stored digest and upload id together: the next attempt hashes the file again
// and creates a fresh upload.
Result<> forget_digest_and_upload(const StateDb& db, std::string_view path);
Result<> set_file_sha256(const StateDb& db, std::string_view path, std::string_view digest);
Result<> set_file_status(const StateDb& db, std::string_view path, std::string_view status,
                         std::optional<std::string_view> error);
Result<> mark_done(const StateDb& db, std::string_view path, std::optional<std::string_view> session_id);

// Every "onhold" row becomes "new" (`updated` untouched).
Result<> move_all_status(const StateDb& db);

// Absent when no "done" row has the digest; otherwise that row's session id (itself absent
// when the row has none).
Result<std::optional<std::optional<std::string>>> find_uploaded_session(const StateDb& db, std::string_view digest);

// (path, last_error) of rows with an error, newest first, at most `limit`.
Result<std::vector<std::pair<std::string, std::string>>> recent_errors(const StateDb& db, std::int64_t limit);

// Paths of "done" rows that begin with the (ASCII) prefix, the prefix cut off.
Result<std::vector<std::string>> done_paths_with_prefix(const StateDb& db, std::string_view prefix);

// Lower-cased file names without their last extension of every "done" row; empty on a
// database error.
std::vector<std::string> done_file_stems(const StateDb& db);

// (status, rows) ordered by status, marker rows left out.
Result<std::vector<std::pair<std::string, std::int64_t>>> status_counts(const StateDb& db);

// The "done" row with the largest `updated`, marker rows left out.
Result<std::optional<LatestDone>> latest_done(const StateDb& db);

// Stores `value` under `key` unless the key has one already; gives the stored value.
Result<std::int64_t> first_seen_mark(const StateDb& db, std::string_view key, std::int64_t value);

// The upload history is kept per band: `files` holds the history of the band the service
// uploads to now, and the histories of other bands this computer was paired with wait in
// `band_files` (the same columns plus `band`) until it is paired with that band again. This
// makes `files` the history of `band_id`: when the history in `files` belongs to another band,
// it is put away under that band and the one kept for `band_id` (none for a band never paired
// with) takes its place, in one transaction, so a failure changes nothing. The first call on a
// database without a recorded band claims the rows it holds for `band_id`. The
// "firstrun:done" marker is about this computer and stays. Creates its two tables
// (`band_files`, `history_band`) when missing. Gives whether the history was swapped.
Result<bool> use_band_history(const StateDb& db, std::string_view band_id);

// What a database failure says about this computer's storage, read from an error text that
// holds the engine's "(sqlite error N)" (N the extended result code): the disk is full, the
// database cannot be written (read-only file, folder or disk, or a file it cannot open), or
// the disk failed while reading or writing. Absent for every other text.
enum class DbStorageFault { Full, ReadOnly, Io };
std::optional<DbStorageFault> db_storage_fault(std::string_view error_text);

// Whether native-session detection skips the saved session now: true when `already_handled`
// says so for "session:<key>", else true when that pseudo path is not due; false when it is
// due or the database fails.
bool session_mark_skip(const StateDb& db, std::string_view session_key, std::pair<std::int64_t, std::int64_t> size_mtime,
                       const std::function<bool(std::string_view)>& already_handled, std::int64_t now,
                       std::int64_t retry_wait, std::int64_t hold);

}  // namespace lk::state
