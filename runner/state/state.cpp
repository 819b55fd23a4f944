/*
 * Keeps upload progress in a SQLite database: a row per path holding size, modification time,
 * digest, upload id, session and status, plus a table of first-seen marks. Callers open a StateDb
 * once and pass it to free functions, which share one connection and take its mutex for their
 * database work. A path is typically registered, tested for being due, marked as uploading and
 * then done, on hold, waiting or failed; a changed size or time starts it over. Histories of other
 * bands are parked in a second table and swapped in within a single transaction.
 */
#include "runner/state/state.hpp"

#include <sqlite3.h>

#include <chrono>
#include <initializer_list>
#include <limits>
#include <mutex>

#include "common/platform/files.hpp"
#include "common/text/unicode.hpp"
#include "common/text/path_key.hpp"
#include "common/text/utf8.hpp"

namespace lk::state {

// Shared by copies of a StateDb through a shared_ptr, so the handle closes with the last copy. The
// mutex is not recursive: code already holding it must use the raw handle, not a function that
// locks again.
struct StateDbConnection {
  std::mutex mu;
  sqlite3* db = nullptr;
  ~StateDbConnection() { sqlite3_close_v2(db); }
};

namespace {

// A file's row after its key: the same in the current band's table and in the other bands'.
#define LK_FILE_ROW_COLUMNS                                                                         \
  "size INTEGER NOT NULL, mtime INTEGER NOT NULL, sha256 TEXT, upload_id TEXT, chunk_bytes INTEGER, " \
  "session_id TEXT, status TEXT NOT NULL, last_error TEXT, updated INTEGER NOT NULL"

// Run at each open, so every statement has to be harmless on a database that already has the
// tables. The primary key on path is what the upsert's ON CONFLICT(path) depends on, and the
// digest index serves the lookup in `find_uploaded_session`.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY, " LK_FILE_ROW_COLUMNS ");\n"
    "CREATE INDEX IF NOT EXISTS files_sha ON files(sha256);\n"
    "CREATE TABLE IF NOT EXISTS marks (key TEXT PRIMARY KEY, value INTEGER NOT NULL);";

// The database's message; where the engine saw a system error (disk full, I/O), that error
// is kept beneath it so callers can classify it like any other system error.
Error db_error(sqlite3* db) {
  // The code and message belong to the most recent call on the connection, so this must run before
  // any other call on it, a ROLLBACK included.
  int code = sqlite3_extended_errcode(db);
  std::string msg = sqlite3_errmsg(db);
  int primary = code & 0xff;
  int os = sqlite3_system_errno(db);
  // The engine's code stays in the text in both forms: callers tell a full or failing disk
  // from other failures by it (`db_storage_fault`).
  std::string line = msg + " (sqlite error " + std::to_string(code) + ")";
  // The system error number is used only for these three primary codes, since it may be left over
  // from an earlier call when the failure is of another kind.
  if (os != 0 && (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN))
    return Error::os(os).context(std::move(line));
  return Error(std::move(line));
}

// Owns one prepared statement. It keeps the raw connection only for error texts, and must not
// outlive the lock under which it was made.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  // A failed prepare leaves s_ null, and finalizing null does nothing, so no check is needed here.
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  // Ready for the next set of parameters.
  void reset() {
    // The reset has to come first: SQLite refuses new parameters on a statement that is still in
    // the middle of its rows. A reset alone keeps the old values, hence the second call.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the view may die before the statement
  // is stepped.
  void bind(int i, std::string_view v) { sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(s_, i, v); }
  void bind(int i, std::optional<std::string_view> v) {
    if (v)
      bind(i, *v);
    else
      sqlite3_bind_null(s_, i);
  }

  // true: a row is ready; false: done.
  Result<bool> step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(db_error(db_));
  }

  std::string text(int i) {
    // The text is fetched before its byte count, because fetching may convert the value and change
    // its length. SQL NULL comes back as an empty string; `opt_text` keeps the two apart.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, i))) : std::string();
  }
  std::optional<std::string> opt_text(int i) {
    // The type is asked before the value is read, as a conversion by a read would make the type
    // answer unreliable.
    if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
    return text(i);
  }
  std::int64_t int64(int i) { return sqlite3_column_int64(s_, i); }
  std::optional<std::int64_t> opt_int64(int i) {
    if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
    return int64(i);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// Runs one statement under the connection's lock, handing every result row to `on_row`.
template <class Bind, class OnRow>
Result<> query(const StateDb& db, const char* sql, Bind bind, OnRow on_row) {
  // The lock stays held while `bind` and `on_row` run, so neither may call back into a function
  // that takes it, or the thread would deadlock. If a later step fails, rows already handed over
  // remain with the caller, who should drop them and pass on the error.
  std::lock_guard lock(db.conn->mu);
  Stmt st(db.conn->db, sql);
  if (!st.ok()) return fail(db_error(db.conn->db));
  bind(st);
  for (;;) {
    auto row = st.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    on_row(st);
  }
}

// Success means the statement ran, not that it touched a row: an UPDATE for a path without a row
// succeeds and changes nothing.
template <class Bind>
Result<> exec(const StateDb& db, const char* sql, Bind bind) {
  return query(db, sql, bind, [](Stmt&) {});
}

void no_params(Stmt&) {}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // Subtraction can overflow upwards only with a negative b, so the sign of b picks the limit: 5
  // minus the smallest int64 gives the largest int64. This keeps an extreme stored time from
  // wrapping into an age of the wrong sign.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // The mirror case: overflow with a negative b went below the range, otherwise above it, so the
  // largest int64 plus 1 stays the largest.
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

// Spreads the release of held files over up to a tenth of the hold time, always the same
// amount for the same path.
std::int64_t hold_jitter(std::string_view path, std::int64_t hold) {
  // Below 10 a tenth rounds down to nothing, and this also keeps a negative hold out of the
  // unsigned arithmetic below.
  if (hold < 10) return 0;
  std::uint64_t h = 0;
  // Unsigned overflow simply wraps, so long paths are fine. The hash uses nothing random, which
  // keeps the delay stable across restarts.
  for (unsigned char b : path) h = h * 31 + b;
  // The extra 1 makes the full tenth reachable. With a hold of 3600 the modulus is 361, so delays
  // run from 0 to 360; the path "ab" hashes to 97 * 31 + 98 = 3105 and gets 3105 % 361 = 217.
  auto modulus = static_cast<std::uint64_t>(hold / 10 + 1);
  return static_cast<std::int64_t>(h % modulus);
}

// The last component's name before its last "." ("\" and "/" both separate); absent when
// the path ends in a separator or is empty.
std::optional<std::string> file_stem(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  // Without this case the last dot, at index 1, would cut ".." down to ".".
  if (name == "..") return std::string(name);
  size_t dot = name.rfind('.');
  // A leading dot is part of the name, so ".profile" stays whole, while "a/b.tar.gz" loses only
  // its last suffix and gives "b.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace

std::int64_t unix_now() {
  // Whole seconds since 1970; a clock set earlier than that yields 0 instead of a negative time.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Creates the parent directory and the database as needed. Each failure returns an error, and
// dropping `conn` on the way out closes whatever handle exists.
Result<StateDb> open_state_db(const std::filesystem::path& path) {
  if (path.has_parent_path())
    if (auto r = platform::create_private_dir_all(path.parent_path()); !r) return fail(std::move(r.error()));
  const std::string& native = path.native();
  // SQLite takes file names as UTF-8 C strings. Other bytes are refused here, and an embedded NUL
  // would silently cut the name short and open a different file.
  if (!text::is_valid_utf8(native)) return fail("database path is not valid Unicode");
  if (native.find('\0') != std::string::npos) return fail("database path contains a NUL character");

  auto conn = std::make_shared<StateDbConnection>();
  // No per-connection mutex inside SQLite: StateDbConnection::mu serialises every use.
  int rc = sqlite3_open_v2(native.c_str(), &conn->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails, and the error text is read from
  // it. A null handle means it could not be allocated.
  if (rc != SQLITE_OK) {
    if (!conn->db) return fail("out of memory opening the database");
    return fail(db_error(conn->db));
  }
  // Another process may hold the database lock; SQLite then retries for up to 5000 ms before
  // reporting it as busy.
  if (sqlite3_busy_timeout(conn->db, 5000) != SQLITE_OK) return fail(db_error(conn->db));
  if (sqlite3_exec(conn->db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(conn->db));
  return StateDb{std::move(conn)};
}

// A path without a row is not an error: the result succeeds and holds an empty optional.
Result<std::optional<FileRow>> get_file_row(const StateDb& db, std::string_view path) {
  std::optional<FileRow> out;
  auto r = query(
      db,
      "SELECT path,size,mtime,sha256,upload_id,session_id,status,last_error,updated,chunk_bytes "
      "FROM files WHERE path=?1",
      [&](Stmt& st) { st.bind(1, path); },
      [&](Stmt& st) {
        // The column numbers follow the SELECT list, where chunk_bytes comes last as column 9.
        // Changing one order requires changing the other.
        out = FileRow{st.text(0),     st.int64(1), st.int64(2),     st.opt_text(3), st.opt_text(4),
                      st.opt_text(5), st.text(6),  st.opt_text(7), st.int64(8),   st.opt_int64(9)};
      });
  if (!r) return fail(std::move(r.error()));
  return out;
}

Result<FileRow> upsert_file(const StateDb& db, std::string_view path, std::int64_t size, std::int64_t mtime) {
  auto existing = get_file_row(db, path);
  if (!existing) return fail(std::move(existing.error()));
  // An unchanged file keeps its status, digest and upload id. A row with size 100 and mtime 50 is
  // returned as it stands for (100, 50), while (120, 50) goes on to the reset below.
  if (*existing && (*existing)->size == size && (*existing)->mtime == mtime) return std::move(**existing);

  // A changed file is new content, so the conflict branch clears everything learned about the old
  // bytes along with setting the new status. A stale digest or upload id would otherwise be
  // applied to the wrong content.
  auto written = exec(db,
                      "INSERT INTO files(path,size,mtime,status,updated) VALUES(?1,?2,?3,?4,?5) "
                      "ON CONFLICT(path) DO UPDATE SET size=?2,mtime=?3,status=?4,updated=?5,"
                      "sha256=NULL,upload_id=NULL,chunk_bytes=NULL,session_id=NULL,last_error=NULL",
                      [&](Stmt& st) {
                        st.bind(1, path);
                        st.bind(2, size);
                        st.bind(3, mtime);
                        st.bind(4, kStatusNew);
                        st.bind(5, unix_now());
                      });
  if (!written) return fail(std::move(written.error()));

  auto back = get_file_row(db, path);
  if (!back) return fail(std::move(back.error()));
  if (!*back) return fail("row just written");
  return std::move(**back);
}

namespace {

// The due test's answer for a path that has a row.
Due row_due(std::string_view path, std::int64_t row_size, std::int64_t row_mtime, std::string_view status,
            std::int64_t updated, std::int64_t size, std::int64_t mtime, std::int64_t now, std::int64_t retry_wait,
            std::int64_t hold) {
  // Tested before any status, so a changed file is due even if it was done, failed or on hold.
  if (row_size != size || row_mtime != mtime) return Due::Yes;
  std::int64_t age = sat_sub(now, updated);
  // With updated at 1000 and a retry wait of 300, the path is not due at 1299 and is due at 1300.
  if (status == kStatusWaiting) return age >= retry_wait ? Due::Yes : Due::NotYet;
  // Time alone does not change these, so they get an answer distinct from NotYet.
  if (status == kStatusDone || status == kStatusFailed) return Due::Lasting;
  // The per-path delay is added to the hold: with a hold of 3600 and a delay of 217, release comes
  // at an age of 3817.
  if (status == kStatusOnHold) return age >= sat_add(hold, hold_jitter(path, hold)) ? Due::Yes : Due::NotYet;
  // Remaining statuses are due at once, including kStatusUploading, so an upload that was left
  // midway is picked up again.
  return Due::Yes;
}

}  // namespace

// Folds the three answers into a bool: NotYet and Lasting both become false, and a path without a
// row is true.
Result<bool> should_consider_path(const StateDb& db, std::string_view path, std::int64_t size, std::int64_t mtime,
                                  std::int64_t now, std::int64_t retry_wait, std::int64_t hold) {
  auto row = get_file_row(db, path);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return true;
  const FileRow& r = **row;
  return row_due(path, r.size, r.mtime, r.status, r.updated, size, mtime, now, retry_wait, hold) == Due::Yes;
}

// Answers many paths with one prepared statement in one read transaction, so they all describe the
// same state of the table. The result has one entry per query, in query order.
std::vector<Result<Due>> due_answers(const StateDb& db, std::span<const DueQuery> queries, std::int64_t now,
                                     std::int64_t retry_wait, std::int64_t hold) {
  std::vector<Result<Due>> out;
  if (queries.empty()) return out;
  out.reserve(queries.size());
  std::lock_guard lock(db.conn->mu);
  sqlite3* h = db.conn->db;
  // Fills the slots still open with the same error, so the result keeps its one-to-one match with
  // the queries even when nothing could be read.
  auto fail_all = [&](const Error& e) {
    while (out.size() < queries.size()) out.push_back(fail(e));
    // `out` is captured by reference, so a plain return would copy the vector.
    return std::move(out);
  };
  if (sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail_all(db_error(h));
  {
    // The surrounding block finalizes the statement before COMMIT, so no unfinished read outlasts
    // the transaction.
    Stmt st(h, "SELECT size,mtime,status,updated FROM files WHERE path=?1");
    if (!st.ok()) {
      // Copied before the ROLLBACK, which replaces the connection's error message.
      Error e = db_error(h);
      sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
      return fail_all(e);
    }
    // An error fills only its own slot and the loop goes on. With ignore_retry_wait the wait
    // becomes 0, so a waiting path is due unless its updated time lies in the future.
    for (const DueQuery& q : queries) {
      st.reset();
      st.bind(1, q.path);
      auto row = st.step();
      if (!row)
        out.push_back(fail(std::move(row.error())));
      else if (!*row)
        out.push_back(Due::Yes);
      else
        out.push_back(row_due(q.path, st.int64(0), st.int64(1), st.text(2), st.int64(3), q.size, q.mtime, now,
                              q.ignore_retry_wait ? 0 : retry_wait, hold));
    }
  }
  // Only read: a failed commit loses nothing, and the rollback ends the transaction for sure.
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  return out;
}

std::vector<Result<bool>> should_consider_paths(const StateDb& db, std::span<const DueQuery> queries,
                                                std::int64_t now, std::int64_t retry_wait, std::int64_t hold) {
  std::vector<Result<bool>> out;
  out.reserve(queries.size());
  for (auto& answer : due_answers(db, queries, now, retry_wait, hold)) {
    if (answer)
      out.push_back(*answer == Due::Yes);
    else
      out.push_back(fail(std::move(answer.error())));
  }
  return out;
}

// A number to compare for equality with an earlier one from the same open connection; SQLite gives
// data_version no meaning across connections. With a data version of 3 and 5 rows written here,
// the stamp is 3 * 2^40 + 5.
Result<std::uint64_t> change_stamp(const StateDb& db) {
  std::lock_guard lock(db.conn->mu);
  sqlite3* h = db.conn->db;
  // data_version moves with every commit of another connection; total_changes counts the rows
  // this connection wrote. Both only grow while the connection is open.
  Stmt st(h, "PRAGMA data_version");
  if (!st.ok()) return fail(db_error(h));
  auto row = st.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail("no data version");
  const auto other = static_cast<std::uint64_t>(st.int64(0));
  const auto own = static_cast<std::uint64_t>(sqlite3_total_changes64(h));
  // Other connections' commits in the high bits: this connection never writes 2^40 rows.
  return (other << 40) ^ (own & ((std::uint64_t{1} << 40) - 1));
}

// The id and its chunk size are stored by one statement, so a reader cannot see a new id beside an
// old size. The digest is left alone.
Result<> mark_uploading(const StateDb& db, std::string_view path, std::string_view upload_id, std::int64_t chunk_bytes) {
  return exec(db, "UPDATE files SET upload_id=?2,status=?3,last_error=NULL,updated=?4,chunk_bytes=?5 WHERE path=?1",
              [&](Stmt& st) {
                st.bind(1, path);
                st.bind(2, upload_id);
                st.bind(3, kStatusUploading);
                st.bind(4, unix_now());
                st.bind(5, chunk_bytes);
              });
}

// Leaves status and updated as they are, so the waits measured by `row_due` do not restart.
Result<> forget_upload_id(const StateDb& db, std::string_view path) {
  return exec(db, "UPDATE files SET upload_id=NULL WHERE path=?1", [&](Stmt& st) { st.bind(1, path); });
}

// Also drops the digest, which takes the row out of what `find_uploaded_session` can match until a
// digest is stored again.
Result<> forget_digest_and_upload(const StateDb& db, std::string_view path) {
  return exec(db, "UPDATE files SET sha256=NULL,upload_id=NULL WHERE path=?1", [&](Stmt& st) { st.bind(1, path); });
}

Result<> set_file_sha256(const StateDb& db, std::string_view path, std::string_view digest) {
  return exec(db, "UPDATE files SET sha256=?2 WHERE path=?1", [&](Stmt& st) {
    st.bind(1, path);
    st.bind(2, digest);
  });
}

// Writing updated restarts the retry wait or hold for this path. An absent error clears the
// earlier one.
Result<> set_file_status(const StateDb& db, std::string_view path, std::string_view status,
                         std::optional<std::string_view> error) {
  return exec(db, "UPDATE files SET status=?2,last_error=?3,updated=?4 WHERE path=?1", [&](Stmt& st) {
    st.bind(1, path);
    st.bind(2, status);
    st.bind(3, error);
    st.bind(4, unix_now());
  });
}

// Keeps sha256, which together with the done status lets `find_uploaded_session` match later files
// of equal content. An absent session id overwrites a stored one with NULL.
Result<> mark_done(const StateDb& db, std::string_view path, std::optional<std::string_view> session_id) {
  return exec(db, "UPDATE files SET session_id=?2,status=?3,last_error=NULL,updated=?4 WHERE path=?1", [&](Stmt& st) {
    st.bind(1, path);
    st.bind(2, session_id);
    st.bind(3, kStatusDone);
    st.bind(4, unix_now());
  });
}

// Touches only rows on hold and makes them new, which `row_due` treats as due at once whatever
// their age. Rows in other states stay put.
Result<> move_all_status(const StateDb& db) {
  return exec(db, "UPDATE files SET status=?1 WHERE status=?2", [&](Stmt& st) {
    st.bind(1, kStatusNew);
    st.bind(2, kStatusOnHold);
  });
}

// The two optionals mean different things: an empty outer one says no done row has this digest,
// while an empty inner one says such a row exists without a session id. If several rows match,
// which one answers is left open.
Result<std::optional<std::optional<std::string>>> find_uploaded_session(const StateDb& db, std::string_view digest) {
  std::optional<std::optional<std::string>> out;
  auto r = query(
      db, "SELECT session_id FROM files WHERE sha256=?1 AND status=?2 LIMIT 1",
      [&](Stmt& st) {
        st.bind(1, digest);
        st.bind(2, kStatusDone);
      },
      [&](Stmt& st) { out = st.opt_text(0); });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// Newest first by updated, whatever the row's status; last_error cannot be NULL here because the
// WHERE clause excludes it.
Result<std::vector<std::pair<std::string, std::string>>> recent_errors(const StateDb& db, std::int64_t limit) {
  std::vector<std::pair<std::string, std::string>> out;
  auto r = query(
      db, "SELECT path,last_error FROM files WHERE last_error IS NOT NULL ORDER BY updated DESC LIMIT ?1",
      [&](Stmt& st) { st.bind(1, limit); }, [&](Stmt& st) { out.emplace_back(st.text(0), st.text(1)); });
  if (!r) return fail(std::move(r.error()));
  return out;
}

Result<std::vector<std::string>> done_paths_with_prefix(const StateDb& db, std::string_view prefix) {
  std::vector<std::string> out;
  // Compared with substr and not LIKE, so "%" and "_" in a prefix are ordinary characters and case
  // matters.
  auto r = query(
      db, "SELECT path FROM files WHERE status=?1 AND substr(path,1,?2)=?3",
      [&](Stmt& st) {
        st.bind(1, kStatusDone);
        st.bind(2, static_cast<std::int64_t>(prefix.size()));
        st.bind(3, prefix);
      },
      [&](Stmt& st) {
        std::string path = st.text(0);
        // std::string::substr throws if the start lies past the end, hence the clamp to the path's
        // length.
        out.push_back(path.substr(std::min(prefix.size(), path.size())));
      });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// A database error gives an empty list, the same as having nothing done. Stems are lower-cased so
// callers can compare without regard to case, and duplicates are kept.
std::vector<std::string> done_file_stems(const StateDb& db) {
  auto paths = done_paths_with_prefix(db, "");
  std::vector<std::string> out;
  if (!paths) return out;
  for (const auto& p : *paths)
    if (auto stem = file_stem(text::key_display(p))) out.push_back(text::unicode_lower(*stem));
  return out;
}

Result<std::vector<std::pair<std::string, std::int64_t>>> status_counts(const StateDb& db) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  // The numbers 10 and 9 are the lengths of the two prefixes and must change with them. Rows under
  // these prefixes are bookkeeping entries, so they are left out of the counts.
  auto r = query(
      db,
      "SELECT status, COUNT(*) FROM files WHERE substr(path,1,10)<>'sessionfp:' AND "
      "substr(path,1,9)<>'firstrun:' GROUP BY status ORDER BY status",
      no_params, [&](Stmt& st) { out.emplace_back(st.text(0), st.int64(1)); });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// Leaves out the same prefixed rows as `status_counts`. Empty when no other row is done.
Result<std::optional<LatestDone>> latest_done(const StateDb& db) {
  std::optional<LatestDone> out;
  auto r = query(
      db,
      "SELECT path,session_id,updated FROM files WHERE status=?1 AND substr(path,1,10)<>'sessionfp:' AND "
      "substr(path,1,9)<>'firstrun:' ORDER BY updated DESC LIMIT 1",
      [&](Stmt& st) { st.bind(1, kStatusDone); },
      [&](Stmt& st) { out = LatestDone{st.text(0), st.opt_text(1), st.int64(2)}; });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// Nothing deletes marks, so the value read back is the first one ever stored.
Result<std::int64_t> first_seen_mark(const StateDb& db, std::string_view key, std::int64_t value) {
  // OR IGNORE leaves an existing key untouched, so the database settles which of two competing
  // writers was first and both read that value. Storing 1000 and later offering 2000 returns 1000
  // both times.
  auto ins = exec(db, "INSERT OR IGNORE INTO marks(key,value) VALUES(?1,?2)", [&](Stmt& st) {
    st.bind(1, key);
    st.bind(2, value);
  });
  if (!ins) return fail(std::move(ins.error()));
  std::optional<std::int64_t> stored;
  auto sel = query(
      db, "SELECT value FROM marks WHERE key=?1", [&](Stmt& st) { st.bind(1, key); },
      [&](Stmt& st) { stored = st.int64(0); });
  if (!sel) return fail(std::move(sel.error()));
  if (!stored) return fail("mark just written");
  return *stored;
}

namespace {

// Keying on band and path together lets the same path be parked for several bands. The CHECK on
// the primary key limits history_band to a single row, the band that `files` currently belongs to.
constexpr const char* kBandSchema =
    "CREATE TABLE IF NOT EXISTS band_files (band TEXT NOT NULL, path TEXT NOT NULL, " LK_FILE_ROW_COLUMNS
    ", PRIMARY KEY(band, path));\n"
    "CREATE TABLE IF NOT EXISTS history_band (one INTEGER PRIMARY KEY CHECK (one = 1), band TEXT NOT NULL);";

// Rows that describe this computer rather than what a band has received.
constexpr const char* kNotComputerRow = "substr(path,1,9)<>'firstrun:'";

// Runs one statement with text parameters ?1, ?2 ... on a connection whose lock is held.
Result<> run_locked(sqlite3* h, const char* sql, std::initializer_list<std::string_view> params) {
  // Used in place of `exec`, which would lock the mutex a second time and hang.
  Stmt st(h, sql);
  if (!st.ok()) return fail(db_error(h));
  int i = 1;
  for (auto p : params) st.bind(i++, p);
  for (;;) {
    auto row = st.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
  }
}

}  // namespace

// Makes `files` hold the history of the given band. It returns true only when rows were swapped,
// and false when the band was already current or has just been recorded for the first time. Going
// from A to B parks A's rows, brings B's back and records B, or on any failure changes nothing.
Result<bool> use_band_history(const StateDb& db, std::string_view band_id) {
  std::lock_guard lock(db.conn->mu);
  sqlite3* h = db.conn->db;
  // Taken for writing at once, so no other process changes `files` between the read of the
  // recorded band and the swap.
  if (sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(h));
  // A lambda, so that every early return inside it reaches the single rollback below.
  auto body = [&]() -> Result<bool> {
    if (sqlite3_exec(h, kBandSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(h));
    std::optional<std::string> recorded;
    {
      // The inner block finalizes this read before the tables are changed.
      Stmt st(h, "SELECT band FROM history_band WHERE one=1");
      if (!st.ok()) return fail(db_error(h));
      auto row = st.step();
      if (!row) return fail(std::move(row.error()));
      if (*row) recorded = st.text(0);
    }
    if (recorded && *recorded == band_id) return false;
    if (!recorded) {
      // A database from before histories were kept per band: what it holds was sent to the
      // band this computer is paired with now.
      if (auto r = run_locked(h, "INSERT INTO history_band(one,band) VALUES(1,?1)", {band_id}); !r)
        return fail(std::move(r.error()));
      return false;
    }
    // Both statements use the same condition, so exactly the rows copied are the rows deleted. The
    // copy has to run first, and it is filed under the recorded band, not the new one.
    const std::string put_away = std::string(
        "INSERT OR REPLACE INTO band_files(band,path,size,mtime,sha256,upload_id,chunk_bytes,session_id,status,"
        "last_error,updated) SELECT ?1,path,size,mtime,sha256,upload_id,chunk_bytes,session_id,status,last_error,"
        "updated FROM files WHERE ") + kNotComputerRow;
    const std::string clear = std::string("DELETE FROM files WHERE ") + kNotComputerRow;
    if (auto r = run_locked(h, put_away.c_str(), {*recorded}); !r) return fail(std::move(r.error()));
    if (auto r = run_locked(h, clear.c_str(), {}); !r) return fail(std::move(r.error()));
    if (auto r = run_locked(h,
                            "INSERT OR REPLACE INTO files(path,size,mtime,sha256,upload_id,chunk_bytes,session_id,"
                            "status,last_error,updated) SELECT path,size,mtime,sha256,upload_id,chunk_bytes,"
                            "session_id,status,last_error,updated FROM band_files WHERE band=?1",
                            {band_id});
        !r)
      return fail(std::move(r.error()));
    // Once restored, the rows live only in `files`; a parked copy left behind would go stale as
    // uploads proceed.
    if (auto r = run_locked(h, "DELETE FROM band_files WHERE band=?1", {band_id}); !r)
      return fail(std::move(r.error()));
    if (auto r = run_locked(h, "UPDATE history_band SET band=?1 WHERE one=1", {band_id}); !r)
      return fail(std::move(r.error()));
    return true;
  };
  auto done = body();
  if (!done) {
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    return done;
  }
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A failed COMMIT can leave the transaction open, so it is rolled back to free the connection
    // for the next BEGIN. The error is saved first because the rollback replaces it.
    Error e = db_error(h);
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::move(e));
  }
  return done;
}

// Recovers the SQLite code from the text that `db_error` builds, so the wording of the mark must
// match in both places. Text without a readable code gives no fault.
std::optional<DbStorageFault> db_storage_fault(std::string_view error_text) {
  constexpr std::string_view kMark = "(sqlite error ";
  // Searches from the end, so the last mark counts if the text holds more than one.
  const std::size_t at = error_text.rfind(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = error_text.substr(at + kMark.size());
  const std::size_t close = digits.find(')');
  // Nine digits at most, as 999999999 still fits an int and the sum below cannot overflow; an
  // empty number is refused too.
  if (close == std::string_view::npos || close == 0 || close > 9) return std::nullopt;
  digits = digits.substr(0, close);
  int code = 0;
  for (char c : digits) {
    // Signs and spaces are refused as well, so a negative code yields no fault.
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  // The primary code is the low byte of an extended one (SQLITE_IOERR_WRITE is 778 = 10 | 3 << 8).
  switch (code & 0xff) {
    case SQLITE_FULL: return DbStorageFault::Full;
    // A file that cannot be opened is reported in the same class as a read-only one. For example,
    // 1032 & 0xff is 8, which is SQLITE_READONLY.
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN: return DbStorageFault::ReadOnly;
    case SQLITE_IOERR: return DbStorageFault::Io;
    default: return std::nullopt;
  }
}

bool session_mark_skip(const StateDb& db, std::string_view session_key, std::pair<std::int64_t, std::int64_t> size_mtime,
                       const std::function<bool(std::string_view)>& already_handled, std::int64_t now,
                       std::int64_t retry_wait, std::int64_t hold) {
  // The prefix gives sessions their own keys in `files`, so the ordinary due test works on them
  // with the given size and time.
  std::string pseudo = "session:" + std::string(session_key);
  // An empty function is allowed and means no such check; calling it untested would throw.
  if (already_handled && already_handled(pseudo)) return true;
  auto due = should_consider_path(db, pseudo, size_mtime.first, size_mtime.second, now, retry_wait, hold);
  // A failed lookup gives false, so a database error leads to the session being handled, not
  // skipped. NotYet and Lasting both count as a reason to skip.
  return due && !*due;
}

}  // namespace lk::state
