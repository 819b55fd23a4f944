/*
 * Checks the state database by running it for real: each test opens a database file in a temp
 * directory, drives it through the public functions and reads the rows back. Rows are mostly built
 * in two steps, `upsert_file` first and then a status writer, because the writers change nothing
 * for a path without a row. Where a test needs chosen times, a lock or the view of another
 * process, it opens a second raw SQLite connection on the same file. Due tests are given `now` as
 * an argument, so waits are checked by arithmetic and not by sleeping.
 */
#include "runner/state/state.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "testing/hermetic.hpp"

namespace lk::state {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;

// The file goes in a `data` folder below the temp directory, so opening it also has to create that
// parent. `where` hands out the path to tests that open a connection of their own.
StateDb open_fresh(fs::path* where = nullptr) {
  fs::path p = make_temp_dir() / "data" / "state.db";
  if (where) *where = p;
  auto db = open_state_db(p);
  // The streamed text is evaluated only when the expectation fails, so `error()` is not asked of a
  // successful result.
  EXPECT_TRUE(db) << db.error().to_string();
  return *db;
}

// Reads a file's schema with a connection of its own, as another process would.
std::vector<std::string> query_strings(const fs::path& p, const char* sql) {
  sqlite3* db = nullptr;
  // Read-only without the create flag: a missing file is an error here and does not turn into a
  // new empty database.
  EXPECT_EQ(sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) line += "|";
      // SQLite gives a null pointer for an SQL NULL, which is written out as the word NULL. A
      // column without a default shows this way in `table_info`, as in "0|path|TEXT|0|NULL|1".
      auto t = sqlite3_column_text(st, i);
      line += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    out.push_back(line);
  }
  // The statement goes before the connection: `sqlite3_close` refuses with a busy result, and
  // leaves the connection open, while a statement is still unfinalized.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Pins the exact schema as SQLite reports it, so a renamed, reordered or retyped column fails here
// before it meets a database that already exists.
TEST(StateDb, FreshFileHasTheSchemaAndIndex) {
  fs::path p;
  open_fresh(&p);
  struct stat st {};
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The fields are position, name, type, NOT NULL flag, default and primary key position. `path`
  // shows 0 for NOT NULL although it is the key, because SQLite does not imply NOT NULL for a TEXT
  // primary key.
  EXPECT_EQ(query_strings(p, "PRAGMA table_info(files)"),
            (std::vector<std::string>{
                "0|path|TEXT|0|NULL|1", "1|size|INTEGER|1|NULL|0", "2|mtime|INTEGER|1|NULL|0",
                "3|sha256|TEXT|0|NULL|0", "4|upload_id|TEXT|0|NULL|0", "5|chunk_bytes|INTEGER|0|NULL|0",
                "6|session_id|TEXT|0|NULL|0", "7|status|TEXT|1|NULL|0", "8|last_error|TEXT|0|NULL|0",
                "9|updated|INTEGER|1|NULL|0"}));
  EXPECT_EQ(query_strings(p, "PRAGMA table_info(marks)"),
            (std::vector<std::string>{"0|key|TEXT|0|NULL|1", "1|value|INTEGER|1|NULL|0"}));
  EXPECT_EQ(query_strings(p, "SELECT sql FROM sqlite_master WHERE name='files_sha'"),
            (std::vector<std::string>{"CREATE INDEX files_sha ON files(sha256)"}));
  // Names beginning with `sqlite_` are left out because SQLite makes an index of its own for each
  // TEXT primary key. The list also shows that the per-band tables do not exist before
  // `use_band_history` runs.
  EXPECT_EQ(query_strings(p, "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"files", "files_sha", "marks"}));

  // The content-hash lookup goes through the index.
  auto plan = query_strings(p, "EXPLAIN QUERY PLAN SELECT session_id FROM files WHERE sha256=?1 AND status=?2 LIMIT 1");
  // One plan row means a single search step; the text then has to name the index, since a full
  // table scan would also be one row.
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0].find("USING INDEX files_sha (sha256=?)"), std::string::npos) << plan[0];

  // Opening again keeps the data.
  auto db = open_state_db(p);
  ASSERT_TRUE(db);
  ASSERT_TRUE(upsert_file(*db, "/a.wav", 1, 2));
  auto again = open_state_db(p);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*get_file_row(*again, "/a.wav"));
}

// Three refusals at different depths: the path text itself, the parent folder, and the content of
// a file that exists.
TEST(StateDb, OpenRefusesBadPaths) {
  fs::path dir = make_temp_dir();
  // The byte 0xFF occurs nowhere in valid UTF-8, so this name cannot be passed on as text.
  EXPECT_EQ(open_state_db(dir / "bad\xff.db").error().to_string(), "database path is not valid Unicode");
  lk::testing::write_file(dir / "file", "x");
  // `file` is a regular file, so using it as a folder gives ENOTDIR, and the error has to keep
  // that system code.
  auto r = open_state_db(dir / "file" / "state.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), ENOTDIR);
  // The content must be non-empty and lack SQLite's header. An empty file would not do, because
  // SQLite accepts one as a new database.
  lk::testing::write_file(dir / "garbage.db", std::string(4096, 'g'));
  auto g = open_state_db(dir / "garbage.db");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(), "file is not a database (sqlite error 26)");
}

TEST(StateDb, UpsertCreatesKeepsAndResets) {
  StateDb db = open_fresh();
  // Taken before the call so that the row's `updated` can be bracketed between two clock readings;
  // its exact second cannot be predicted.
  std::int64_t before = unix_now();
  auto row = upsert_file(db, "/m/take.wav", 100, 5'000'000'000);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "new");
  EXPECT_EQ(row->size, 100);
  EXPECT_EQ(row->mtime, 5'000'000'000);
  EXPECT_GE(row->updated, before);
  EXPECT_LE(row->updated, unix_now());

  // These four writers fill every optional column, so the comparisons below would notice any one
  // of them being lost or wrongly kept.
  ASSERT_TRUE(set_file_sha256(db, "/m/take.wav", "ab12"));
  ASSERT_TRUE(mark_uploading(db, "/m/take.wav", "up-1", 8 << 20));
  ASSERT_TRUE(mark_done(db, "/m/take.wav", "s-9"));
  ASSERT_TRUE(set_file_status(db, "/m/take.wav", "done", "late error"));
  auto done = get_file_row(db, "/m/take.wav");
  ASSERT_TRUE(done && *done);

  // Same size and mtime: returned untouched.
  auto same = upsert_file(db, "/m/take.wav", 100, 5'000'000'000);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, **done);

  // New mtime: everything about the old content is dropped.
  auto changed = upsert_file(db, "/m/take.wav", 100, 6'000'000'000);
  ASSERT_TRUE(changed);
  // The fields follow the order of `FileRow`, where `chunk_bytes` comes last, after `updated`. The
  // final empty value therefore says that the chunk size is dropped along with the upload id.
  // `updated` is copied from the result because only the other fields are in question.
  FileRow want{"/m/take.wav", 100, 6'000'000'000, {}, {}, {}, "new", {}, changed->updated, {}};
  EXPECT_EQ(*changed, want);
}

// Each writer is checked for the columns it leaves alone as well as for those it sets, since
// callers build a row up through several of them.
TEST(StateDb, WritersSetExactlyTheirColumns) {
  StateDb db = open_fresh();
  ASSERT_TRUE(upsert_file(db, "/f", 1, 1));
  ASSERT_TRUE(set_file_status(db, "/f", "waiting", "network down"));
  // Starting an upload also clears the error left by the earlier "waiting" state.
  ASSERT_TRUE(mark_uploading(db, "/f", "u1", 1024));
  auto r = *get_file_row(db, "/f");
  EXPECT_EQ(r->upload_id, "u1");
  EXPECT_EQ(r->chunk_bytes, 1024);
  EXPECT_EQ(r->status, "uploading");
  EXPECT_EQ(r->last_error, std::nullopt);

  // Only the id goes: the chunk size and the "uploading" status stay, so the row is still due.
  ASSERT_TRUE(forget_upload_id(db, "/f"));
  r = *get_file_row(db, "/f");
  EXPECT_EQ(r->upload_id, std::nullopt);
  EXPECT_EQ(r->chunk_bytes, 1024);
  EXPECT_EQ(r->status, "uploading");

  // The error is already absent after `mark_uploading`; this checks that an absent error is stored
  // as NULL and not as an empty string.
  ASSERT_TRUE(set_file_status(db, "/f", "failed", std::nullopt));
  EXPECT_EQ((*get_file_row(db, "/f"))->last_error, std::nullopt);
  ASSERT_TRUE(mark_done(db, "/f", std::nullopt));
  r = *get_file_row(db, "/f");
  EXPECT_EQ(r->status, "done");
  EXPECT_EQ(r->session_id, std::nullopt);

  // Updates of unknown paths are no error and create nothing.
  EXPECT_TRUE(set_file_status(db, "/nope", "done", std::nullopt));
  EXPECT_TRUE(mark_done(db, "/nope", "s"));
  // The outer `*` opens the Result and leaves the optional, which is empty when no row exists.
  EXPECT_FALSE(*get_file_row(db, "/nope"));
}

TEST(StateDb, ValuesAreBoundNeverSpliced) {
  StateDb db = open_fresh();
  // Spliced into a statement, this text would close the string literal and drop the table. Bound
  // as a parameter it is an ordinary key.
  std::string evil = "x'); DROP TABLE files; --";
  ASSERT_TRUE(upsert_file(db, evil, 1, 1));
  ASSERT_TRUE(set_file_status(db, evil, "failed", "it's \"quoted\""));
  auto r = get_file_row(db, evil);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->last_error, "it's \"quoted\"");
  EXPECT_EQ(first_seen_mark(db, evil, 7), 7);
}

// The due test at the exact boundaries of its waits.
TEST(StateDb, DueTestBoundariesAndJitter) {
  StateDb db = open_fresh();
  // Waits count from the row's stored `updated`, so each expected time is built from that value
  // and not from the clock of the test.
  auto updated_of = [&](std::string_view p) { return (*get_file_row(db, p))->updated; };

  ASSERT_TRUE(upsert_file(db, "w", 1, 1));
  ASSERT_TRUE(set_file_status(db, "w", "waiting", "x"));
  std::int64_t u = updated_of("w");
  // The boundary is inclusive: with a wait of 60 the row is not due at 59 seconds and due at
  // exactly 60.
  EXPECT_FALSE(*should_consider_path(db, "w", 1, 1, u + 59, 60, 0));
  EXPECT_TRUE(*should_consider_path(db, "w", 1, 1, u + 60, 60, 0));

  // `due_after` is the hold plus the path's hash modulo (hold / 10 + 1). The hash multiplies by 31
  // and adds the next byte: "abc" gives (97 * 31 + 98) * 31 + 99 = 96354. A hold of 600 has
  // modulus 61 and jitter 35, so the row is due after 635 seconds. A hold of 9 has modulus 1,
  // which leaves nothing to add.
  struct Hold {
    std::string path;
    std::int64_t hold, due_after;
  } holds[] = {
      {"abc", 600, 635},  // 96354 mod 61 = 35
      {"abc", 9, 9},      // under 10: no jitter
      {"abc", 10, 10},    // 96354 mod 2 = 0
      {"b", 10, 10},      // 98 mod 2 = 0
      {"a", 10, 11},      // 97 mod 2 = 1
      {"abc", -5, -5},
  };
  for (const auto& h : holds) {
    // "abc" appears several times; with the same size and mtime this returns the existing row, and
    // the status write after it starts the next case.
    ASSERT_TRUE(upsert_file(db, h.path, 1, 1));
    ASSERT_TRUE(set_file_status(db, h.path, "onhold", std::nullopt));
    std::int64_t t = updated_of(h.path);
    // The last second before the limit and the limit itself are both tested, so a jitter wrong by
    // one fails. `retry_wait` is 0 to show that it has no say over held rows.
    EXPECT_FALSE(*should_consider_path(db, h.path, 1, 1, t + h.due_after - 1, 0, h.hold)) << h.path << " " << h.hold;
    EXPECT_TRUE(*should_consider_path(db, h.path, 1, 1, t + h.due_after, 0, h.hold)) << h.path << " " << h.hold;
  }

  // A path whose hash passes 2^64 wraps and still gets a jitter below hold/10 + 1.
  std::string long_path(200, 'z');
  // The expected jitter is not worked out here, only its range: for a hold of 600 it lies between
  // 0 and 60. So 599 seconds is too early for any jitter and 660 is late enough for every one.
  ASSERT_TRUE(upsert_file(db, long_path, 1, 1));
  ASSERT_TRUE(set_file_status(db, long_path, "onhold", std::nullopt));
  std::int64_t t = updated_of(long_path);
  EXPECT_FALSE(*should_consider_path(db, long_path, 1, 1, t + 599, 0, 600));
  EXPECT_TRUE(*should_consider_path(db, long_path, 1, 1, t + 660, 0, 600));
  // Extreme inputs neither overflow nor make a held row due.
  EXPECT_FALSE(*should_consider_path(db, long_path, 1, 1, t, 0, INT64_MAX));
  EXPECT_TRUE(*should_consider_path(db, long_path, 1, 1, INT64_MAX, 0, 600));
}

TEST(StateDb, DueTestByStatus) {
  StateDb db = open_fresh();
  // A path without a row is due even with time and waits at zero, since nothing is known of it.
  EXPECT_TRUE(*should_consider_path(db, "unknown", 1, 1, 0, 0, 0));
  // An unrecognised word counts as due, and the comparison is case-sensitive, so "Done" is not
  // "done". "waiting" and "onhold" are absent here because their answer depends on time.
  struct Case {
    std::string status;
    bool due;
  } cases[] = {{"new", true},    {"uploading", true}, {"done", false}, {"failed", false},
               {"Done", true},   {"weird", true},     {"", true}};
  for (const auto& c : cases) {
    std::string p = "/p/" + c.status;
    ASSERT_TRUE(upsert_file(db, p, 10, 20));
    ASSERT_TRUE(set_file_status(db, p, c.status, std::nullopt));
    // Both waits are ten times longer than the time that has passed, so a status wrongly treated
    // as a waiting one would come out as not due.
    EXPECT_EQ(*should_consider_path(db, p, 10, 20, unix_now() + 100000, 1'000'000, 1'000'000), c.due) << c.status;
    // A changed file is due whatever its status.
    EXPECT_TRUE(*should_consider_path(db, p, 10, 21, 0, 0, 0));
    EXPECT_TRUE(*should_consider_path(db, p, 11, 20, 0, 0, 0));
  }
}

// The batched due test answers as the single one does, path by path, and leaves no
// transaction behind; a database it cannot read gives every path the error.
TEST(StateDb, BatchedDueTestMatchesTheSingleOne) {
  fs::path file;
  StateDb db = open_fresh(&file);
  for (std::string s : {"new", "uploading", "waiting", "onhold", "done", "failed"}) {
    ASSERT_TRUE(upsert_file(db, "/p/" + s, 10, 20));
    ASSERT_TRUE(set_file_status(db, "/p/" + s, s, std::nullopt));
  }
  // One clock reading serves both the batch and the single calls, so the two cannot disagree
  // because a second went by between them.
  const std::int64_t now = unix_now();
  std::vector<std::string> paths = {"/p/new", "/p/uploading", "/p/waiting", "/p/onhold", "/p/done",
                                    "/p/failed", "/p/none"};
  // A wait of 0 makes the "waiting" row due and 100 keeps it back, so both answers are compared.
  for (std::int64_t wait : {0, 100}) {
    std::vector<DueQuery> qs;
    // `DueQuery` holds only a view of the path. The strings in `paths` must stay alive and unmoved
    // until the batch has run.
    for (const auto& p : paths) qs.push_back({p, 10, 20});
    qs.push_back({"/p/done", 10, 21});  // changed since it was sent
    qs.push_back({"/p/waiting", 10, 20, true});
    auto got = should_consider_paths(db, qs, now, wait, 1000);
    ASSERT_EQ(got.size(), qs.size());
    for (size_t i = 0; i < qs.size(); ++i) {
      ASSERT_TRUE(got[i]) << qs[i].path;
      // The single call has no flag for ignoring the retry wait; passing a wait of 0 is its
      // equivalent.
      EXPECT_EQ(*got[i], *should_consider_path(db, qs[i].path, qs[i].size, qs[i].mtime, now,
                                               qs[i].ignore_retry_wait ? 0 : wait, 1000))
          << qs[i].path << " wait " << wait;
    }
    // The indexes follow the order in which the queries were added: 2 is "waiting", 4 "done", 7
    // the "done" file with a new mtime, and 8 the "waiting" one that ignores its wait.
    EXPECT_EQ(*got[2], wait == 0);
    EXPECT_FALSE(*got[4]);
    EXPECT_TRUE(*got[7]);
    EXPECT_TRUE(*got[8]);
  }
  EXPECT_TRUE(should_consider_paths(db, {}, now, 0, 0).empty());

  // No transaction is left open: another connection can write at once.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // This connection sets no busy time-out, so a read lock left over from the batch would make the
  // DROP fail immediately.
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE files", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  std::vector<DueQuery> qs = {{"/p/new", 10, 20}, {"/p/done", 10, 20}};
  auto got = should_consider_paths(db, qs, now, 0, 0);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    // The statement serves the whole batch, so its failure has to be given to each query; the
    // result keeps one entry per query even then.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("no such table"), std::string::npos) << r.error().to_string();
  }
  // And the connection still works afterwards.
  EXPECT_TRUE(first_seen_mark(db, "k", 1));
}

// "Not due" comes in two kinds: for good (until the row or the file changes) and for now.
TEST(StateDb, DueAnswersTellWhetherANoLasts) {
  StateDb db = open_fresh();
  for (std::string s : {"new", "uploading", "waiting", "onhold", "done", "failed"}) {
    ASSERT_TRUE(upsert_file(db, "/p/" + s, 10, 20));
    ASSERT_TRUE(set_file_status(db, "/p/" + s, s, std::nullopt));
  }
  // The last two cases mark the limits of `Lasting`: a "done" row with another mtime is due, and
  // so is a path without a row.
  struct Case {
    std::string path;
    std::int64_t mtime;
    Due want;
  } cases[] = {{"/p/new", 20, Due::Yes},        {"/p/uploading", 20, Due::Yes}, {"/p/waiting", 20, Due::NotYet},
               {"/p/onhold", 20, Due::NotYet},  {"/p/done", 20, Due::Lasting},  {"/p/failed", 20, Due::Lasting},
               {"/p/done", 21, Due::Yes},       {"/p/none", 20, Due::Yes}};
  std::vector<DueQuery> qs;
  for (const auto& c : cases) qs.push_back({c.path, 10, c.mtime});
  // Both waits are 1000 seconds and the statuses were set a moment ago, so the "waiting" and
  // "onhold" rows are still inside them.
  auto got = due_answers(db, qs, unix_now(), 1000, 1000);
  ASSERT_EQ(got.size(), qs.size());
  for (size_t i = 0; i < qs.size(); ++i) {
    ASSERT_TRUE(got[i]) << cases[i].path;
    EXPECT_EQ(*got[i], cases[i].want) << cases[i].path << " " << cases[i].mtime;
  }
}

// The stamp stays while nothing is written, and moves with a write of this connection (also one
// made through another handle of it) or of another connection.
TEST(StateDb, ChangeStampMovesWithEveryWrite) {
  fs::path file;
  StateDb db = open_fresh(&file);
  // Copying the handle shares the connection, so a write through `same` has to move the stamp read
  // through `db`.
  StateDb same = db;
  auto stamp = [&] {
    auto s = change_stamp(db);
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? *s : 0;
  };
  std::uint64_t last = stamp();
  struct Case {
    const char* name;
    std::function<void()> act;
    bool moves;
  };
  // The cases run in order and build on each other: the row written in the second is updated in
  // the third and deleted in the fifth. Reordered, the delete would find no row and change
  // nothing.
  const std::vector<Case> cases = {
      {"reads only", [&] { (void)get_file_row(db, "/a"); (void)should_consider_path(db, "/a", 1, 1, 0, 0, 0); }, false},
      {"a row written here", [&] { ASSERT_TRUE(upsert_file(db, "/a", 1, 1)); }, true},
      {"a status set through another handle", [&] { ASSERT_TRUE(set_file_status(same, "/a", "done", std::nullopt)); },
       true},
      {"nothing", [] {}, false},
      {"a row deleted by another connection",
       [&] {
         // SQLite's change counters belong to one connection and do not include this delete, so
         // the stamp must also notice commits made elsewhere.
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open_v2(file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(other, "DELETE FROM files", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(other);
       },
       true},
      {"nothing again", [] {}, false},
  };
  for (const Case& c : cases) {
    c.act();
    const std::uint64_t now = stamp();
    // Only equality is tested, because the stamp promises to differ after a write, not to grow.
    EXPECT_EQ(now != last, c.moves) << c.name;
    last = now;
  }
}

TEST(StateDb, MoveAllStatusReleasesOnlyHeldRows) {
  StateDb db = open_fresh();
  // Each status word doubles as the path, which lets the final loop look a row up and know its
  // expected status from one string.
  for (std::string s : {"onhold", "waiting", "done", "failed"}) {
    ASSERT_TRUE(upsert_file(db, s, 1, 1));
    ASSERT_TRUE(set_file_status(db, s, s, std::nullopt));
  }
  // A second held row shows that every one is released, not just the first found.
  ASSERT_TRUE(upsert_file(db, "onhold2", 1, 1));
  ASSERT_TRUE(set_file_status(db, "onhold2", "onhold", std::nullopt));
  auto held_updated = (*get_file_row(db, "onhold"))->updated;
  ASSERT_TRUE(move_all_status(db));
  EXPECT_EQ((*get_file_row(db, "onhold"))->status, "new");
  EXPECT_EQ((*get_file_row(db, "onhold"))->updated, held_updated);
  EXPECT_EQ((*get_file_row(db, "onhold2"))->status, "new");
  for (std::string s : {"waiting", "done", "failed"}) EXPECT_EQ((*get_file_row(db, s))->status, s);
}

TEST(StateDb, FindUploadedSessionOnlyFromDoneRows) {
  StateDb db = open_fresh();
  EXPECT_EQ(*find_uploaded_session(db, "d1"), std::nullopt);
  ASSERT_TRUE(upsert_file(db, "/a", 1, 1));
  ASSERT_TRUE(set_file_sha256(db, "/a", "d1"));
  // The digest is stored but the upload is unfinished, so it must not be reported as already
  // uploaded.
  ASSERT_TRUE(mark_uploading(db, "/a", "u", 1));
  EXPECT_EQ(*find_uploaded_session(db, "d1"), std::nullopt);
  ASSERT_TRUE(mark_done(db, "/a", std::nullopt));
  // There are three layers: the Result for database failure, the outer optional for whether a
  // "done" row has the digest, and the inner one for its session id. Merging the last two would
  // make a file sent without a session id look unsent.
  auto found = find_uploaded_session(db, "d1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, std::nullopt);  // done, but without a session id
  ASSERT_TRUE(mark_done(db, "/a", "sess"));
  EXPECT_EQ(**find_uploaded_session(db, "d1"), "sess");
}

TEST(StateDb, CountsAndLatestLeaveMarkersOut) {
  StateDb db = open_fresh();
  EXPECT_EQ(*latest_done(db), std::nullopt);
  // All five become "done", but only the two files and the "session:" row count, which gives 3;
  // the "sessionfp:" and "firstrun:" rows are markers.
  for (std::string p : {"/x.wav", "session:ardour-1", "sessionfp:abcd", "firstrun:done", "/y.wav"}) {
    ASSERT_TRUE(upsert_file(db, p, 1, 1));
    ASSERT_TRUE(mark_done(db, p, "s-" + p));
  }
  ASSERT_TRUE(upsert_file(db, "/z.wav", 1, 1));
  ASSERT_TRUE(set_file_status(db, "/z.wav", "failed", "bad"));
  EXPECT_EQ(*status_counts(db), (std::vector<std::pair<std::string, std::int64_t>>{{"done", 3}, {"failed", 1}}));

  auto latest = latest_done(db);
  ASSERT_TRUE(latest && *latest);
  // The rows may all carry the same second, so the newest is not determined here; the test only
  // says which rows it cannot be.
  EXPECT_FALSE((*latest)->path.starts_with("sessionfp:"));
  EXPECT_FALSE((*latest)->path.starts_with("firstrun:"));

  auto fps = done_paths_with_prefix(db, "sessionfp:");
  ASSERT_TRUE(fps);
  EXPECT_EQ(*fps, std::vector<std::string>{"abcd"});
  // The colon is part of the prefix, so "sessionfp:abcd" does not match "session:".
  auto sessions = done_paths_with_prefix(db, "session:");
  EXPECT_EQ(*sessions, std::vector<std::string>{"ardour-1"});
}

TEST(StateDb, LatestDoneIsTheNewestRealRow) {
  fs::path p;
  StateDb db = open_fresh(&p);
  for (std::string path : {"/old.wav", "/new.wav", "sessionfp:ff", "firstrun:done"}) {
    ASSERT_TRUE(upsert_file(db, path, 1, 1));
    ASSERT_TRUE(mark_done(db, path, std::nullopt));
  }
  // Spread the times out with another connection, as if written at different moments.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &raw), SQLITE_OK);
  // The markers get the two latest times on purpose. They have to be filtered out before the
  // largest is picked, or the answer would be 400 and not 200.
  ASSERT_EQ(sqlite3_exec(raw,
                         "UPDATE files SET updated=100 WHERE path='/old.wav';"
                         "UPDATE files SET updated=200 WHERE path='/new.wav';"
                         "UPDATE files SET updated=300 WHERE path='sessionfp:ff';"
                         "UPDATE files SET updated=400 WHERE path='firstrun:done';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_EQ(**latest_done(db), (LatestDone{"/new.wav", std::nullopt, 200}));
}

TEST(StateDb, DoneFileStems) {
  StateDb db = open_fresh();
  // Both kinds of slash separate folders, only the last extension is cut ("Song.Final.dawproject"
  // gives "song.final"), and a leading dot starts no extension. A path ending in a slash has no
  // file name and gives no stem. The last literal is split in two because the B after \x9C would
  // otherwise be read as another hex digit.
  struct Case {
    std::string path;
    std::optional<std::string> stem;
  } cases[] = {
      {"/music/Take 1.WAV", "take 1"},
      {"C:\\Users\\Band\\Song.Final.dawproject", "song.final"},
      {"/music/.hidden", ".hidden"},
      {"/music/noext", "noext"},
      {"/music/..", ".."},
      {"/music/dir/", std::nullopt},
      {"/music/\xC3\x9C" "BUNG.flac", "\xC3\xBC" "bung"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    ASSERT_TRUE(upsert_file(db, c.path, 1, 1));
    ASSERT_TRUE(mark_done(db, c.path, std::nullopt));
    if (c.stem) want.push_back(*c.stem);
  }
  ASSERT_TRUE(upsert_file(db, "/music/notdone.wav", 1, 1));
  auto got = done_file_stems(db);
  // Both lists are sorted because no row order is promised.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Keys of paths whose names are not valid text carry escapes after a NUL: they are stored,
// found and returned whole, each its own row.
TEST(StateDb, EscapedPathKeysAreRowsOfTheirOwn) {
  using namespace std::string_literals;
  StateDb db = open_fresh();
  // The `s` suffix keeps the text after the NUL; a plain literal converted to a string would end
  // at "/m/Take". What follows the NUL is a backslash, an x and two hex digits as ordinary
  // characters.
  const std::string ff = "/m/Take\0\\xFF.wav"s, fe = "/m/Take\0\\xFE.wav"s, session = "session:/s/Jam\0\\xE9.rpp"s;
  ASSERT_TRUE(upsert_file(db, ff, 1, 10));
  ASSERT_TRUE(upsert_file(db, fe, 2, 20));
  ASSERT_TRUE(upsert_file(db, session, 3, 30));
  EXPECT_EQ((*get_file_row(db, ff))->size, 1);
  EXPECT_EQ((*get_file_row(db, fe))->size, 2);
  // If keys were cut at the NUL, the first two would both be "/m/Take" and share a row.
  EXPECT_FALSE(*get_file_row(db, "/m/Take"));
  for (const auto& k : {ff, fe, session}) ASSERT_TRUE(mark_done(db, k, std::nullopt));
  EXPECT_EQ(*should_consider_path(db, ff, 1, 10, 0, 300, 1800), false);
  EXPECT_EQ(*should_consider_path(db, fe, 1, 10, 0, 300, 1800), true) << "its own size and stamp";
  EXPECT_EQ(*done_paths_with_prefix(db, "session:"), std::vector<std::string>{"/s/Jam\0\\xE9.rpp"s});
  // Stems are shown text: the lossy form of the name.
  auto stems = done_file_stems(db);
  std::sort(stems.begin(), stems.end());
  // Both files end up with the same stem, the bad byte shown as U+FFFD, and both stay in the list:
  // duplicates are not merged.
  EXPECT_EQ(stems, (std::vector<std::string>{"jam\xEF\xBF\xBD", "take\xEF\xBF\xBD", "take\xEF\xBF\xBD"}));
}

TEST(StateDb, FirstSeenMarkKeepsTheFirstValue) {
  StateDb db = open_fresh();
  EXPECT_EQ(*first_seen_mark(db, "sessions-since-ns", 111), 111);
  // The second value is ignored and the stored 111 comes back, so a caller can offer the current
  // time on every start and still get the first one.
  EXPECT_EQ(*first_seen_mark(db, "sessions-since-ns", 222), 111);
  EXPECT_EQ(*first_seen_mark(db, "stems-since-ns:/m/stems", 333), 333);
}

TEST(StateDb, RecentErrorsNewestFirstAndLimited) {
  fs::path p;
  StateDb db = open_fresh(&p);
  for (int i = 0; i < 7; ++i) {
    std::string path = "/e" + std::to_string(i);
    ASSERT_TRUE(upsert_file(db, path, 1, 1));
    ASSERT_TRUE(set_file_status(db, path, "waiting", "err " + std::to_string(i)));
  }
  // This row keeps its real `updated`, far later than the small times set below, so it would head
  // the list if rows without an error were not left out.
  ASSERT_TRUE(upsert_file(db, "/ok", 1, 1));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &raw), SQLITE_OK);
  // Rows written within one second cannot be ordered by time, so each gets its own. `substr`
  // counts from 1: "/e6" gives 6 and the time 1006. With seven rows and a limit of 5, the list
  // runs from "/e6" to "/e2".
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE files SET updated=1000+CAST(substr(path,3) AS INTEGER) WHERE path LIKE '/e%'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto errs = recent_errors(db, 5);
  ASSERT_TRUE(errs);
  ASSERT_EQ(errs->size(), 5u);
  EXPECT_EQ((*errs)[0], (std::pair<std::string, std::string>{"/e6", "err 6"}));
  EXPECT_EQ((*errs)[4], (std::pair<std::string, std::string>{"/e2", "err 2"}));
}

TEST(StateDb, SessionMarkSkip) {
  StateDb db = open_fresh();
  auto never = [](std::string_view) { return false; };
  std::string seen;
  auto handled = [&](std::string_view p) {
    // Copies the text, since a view could outlive the string it points into once the call has
    // returned.
    seen = p;
    return true;
  };
  // The callback is asked first: its yes means skip, although the missing row would by itself make
  // the session due.
  EXPECT_TRUE(session_mark_skip(db, "k1", {1, 2}, handled, 0, 0, 0));
  EXPECT_EQ(seen, "session:k1");
  EXPECT_FALSE(session_mark_skip(db, "k1", {1, 2}, never, 0, 0, 0));  // no row: due
  ASSERT_TRUE(upsert_file(db, "session:k1", 1, 2));
  ASSERT_TRUE(mark_done(db, "session:k1", "s"));
  EXPECT_TRUE(session_mark_skip(db, "k1", {1, 2}, never, 0, 0, 0));
  // Only the mtime differs from the "done" row, which is enough to make the session due again.
  EXPECT_FALSE(session_mark_skip(db, "k1", {1, 3}, never, 0, 0, 0));
}

TEST(StateDb, SharedHandleAcrossThreads) {
  StateDb db = open_fresh();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread takes its own copy of the handle, and all of them go through one connection and
    // its mutex. Failures are counted in an atomic and checked after the joins.
    threads.emplace_back([db, t, &failures] {
      for (int i = 0; i < 50; ++i) {
        std::string p = "/t" + std::to_string(t) + "/" + std::to_string(i);
        if (!upsert_file(db, p, i, i)) ++failures;
        if (!set_file_status(db, p, "done", std::nullopt)) ++failures;
        // Counts only a failed call; the due answer itself is not looked at.
        if (!should_consider_path(db, p, i, i, 0, 0, 0)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 50 paths each make 200 rows, none lost or doubled.
  EXPECT_EQ(*status_counts(db), (std::vector<std::pair<std::string, std::int64_t>>{{"done", 200}}));
}

// Another process holding the write lock briefly: the busy time-out waits instead of failing.
TEST(StateDb, WaitsForAnotherWriter) {
  fs::path p;
  StateDb db = open_fresh(&p);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &other), SQLITE_OK);
  // An exclusive transaction keeps other connections from writing, so `upsert_file` meets the lock
  // as soon as it starts.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([other] {
    // Long enough for the main thread to run into the lock, and far below the 5000 ms the database
    // waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto r = upsert_file(db, "/late", 1, 1);
  // The thread still uses `other` until it has committed, so it is joined before that connection
  // is closed.
  release.join();
  sqlite3_close(other);
  EXPECT_TRUE(r) << r.error().to_string();
}

}  // namespace
}  // namespace lk::state

namespace lk::state {
namespace {

// Rows come in the order of the given paths. One without a row is left out, so the result can be
// shorter than the list, and empty when none exists.
std::vector<FileRow> rows_of(const StateDb& db, std::initializer_list<std::string_view> paths) {
  std::vector<FileRow> out;
  for (auto p : paths)
    if (auto r = get_file_row(db, p); r && *r) out.push_back(**r);
  return out;
}

TEST(StateDb, UploadHistoryIsKeptPerBand) {
  fs::path where;
  StateDb db = open_fresh(&where);
  // Rows from before histories were kept per band, one of them mid-upload.
  ASSERT_TRUE(upsert_file(db, "/m/a.dawproject", 10, 1));
  ASSERT_TRUE(set_file_sha256(db, "/m/a.dawproject", "aa"));
  ASSERT_TRUE(mark_done(db, "/m/a.dawproject", "s-1"));
  ASSERT_TRUE(upsert_file(db, "/m/b.dawproject", 20, 2));
  ASSERT_TRUE(mark_uploading(db, "/m/b.dawproject", "up-1", 4096));
  // A session fingerprint belongs to the band's history and moves with it, unlike "firstrun:done",
  // which is therefore kept out of `paths` and compared separately.
  ASSERT_TRUE(upsert_file(db, "sessionfp:f1", 0, 0));
  ASSERT_TRUE(mark_done(db, "sessionfp:f1", std::nullopt));
  ASSERT_TRUE(upsert_file(db, "firstrun:done", 0, 0));
  ASSERT_TRUE(mark_done(db, "firstrun:done", std::nullopt));
  const auto paths = {std::string_view("/m/a.dawproject"), std::string_view("/m/b.dawproject"),
                      std::string_view("sessionfp:f1")};
  // The full rows are kept so that the later comparison covers every column, including `updated`,
  // the upload id and the chunk size.
  const std::vector<FileRow> band_a = rows_of(db, paths);
  ASSERT_EQ(band_a.size(), 3u);
  const FileRow first_run = **get_file_row(db, "firstrun:done");

  // The first call claims the rows for the band paired with now.
  EXPECT_EQ(use_band_history(db, "band-a"), false);
  EXPECT_EQ(rows_of(db, paths), band_a);
  EXPECT_EQ(use_band_history(db, "band-a"), false);

  // Another band has received nothing: every file is due again, no digest counts as sent.
  EXPECT_EQ(use_band_history(db, "band-b"), true);
  EXPECT_TRUE(rows_of(db, paths).empty());
  EXPECT_EQ(*should_consider_path(db, "/m/a.dawproject", 10, 1, unix_now(), 300, 1800), true);
  EXPECT_FALSE(*find_uploaded_session(db, "aa"));
  EXPECT_EQ(**get_file_row(db, "firstrun:done"), first_run);
  // The same path now has a row in both histories, so the kept rows must be told apart by band as
  // well as by path.
  ASSERT_TRUE(upsert_file(db, "/m/a.dawproject", 10, 1));
  ASSERT_TRUE(mark_done(db, "/m/a.dawproject", "s-b"));
  const std::vector<FileRow> band_b = rows_of(db, paths);

  // Back to the first band: its history holds as it was, the upload in progress included.
  EXPECT_EQ(use_band_history(db, "band-a"), true);
  EXPECT_EQ(rows_of(db, paths), band_a);
  // The file counts as sent again for the first band, so switching back does not upload it a
  // second time.
  EXPECT_EQ(*should_consider_path(db, "/m/a.dawproject", 10, 1, unix_now(), 300, 1800), false);
  EXPECT_EQ(**get_file_row(db, "firstrun:done"), first_run);

  // And it survives a new connection, as the next start of the service sees it.
  StateDb again = *open_state_db(where);
  EXPECT_EQ(use_band_history(again, "band-b"), true);
  EXPECT_EQ(rows_of(again, paths), band_b);
  // The table holds a single row, naming the band whose history is in `files` at the moment.
  EXPECT_EQ(query_strings(where, "SELECT band FROM history_band"), std::vector<std::string>{"band-b"});
}

TEST(StateDb, StorageFaultsAreToldByTheEnginesCode) {
  struct Case {
    std::string text;
    std::optional<DbStorageFault> fault;
  };
  // The low byte of an extended code is the primary one: 1032 = 4 * 256 + 8 is read-only, 778 = 3
  // * 256 + 10 is I/O, and 517 = 2 * 256 + 5 is busy, which is no storage fault. The last texts
  // have a broken or missing code and must give nothing, even where a 13 can be seen in them.
  const Case cases[] = {
      {"state db: database or disk is full (sqlite error 13)", DbStorageFault::Full},
      {"attempt to write a readonly database (sqlite error 8)", DbStorageFault::ReadOnly},
      {"attempt to write a readonly database (sqlite error 1032)", DbStorageFault::ReadOnly},  // moved file
      {"unable to open database file (sqlite error 14): Is a directory (os error 21)", DbStorageFault::ReadOnly},
      {"disk I/O error (sqlite error 778): Input/output error (os error 5)", DbStorageFault::Io},  // IOERR_WRITE
      {"disk I/O error (sqlite error 10)", DbStorageFault::Io},
      {"database is locked (sqlite error 5)", std::nullopt},
      {"database is locked (sqlite error 517)", std::nullopt},  // BUSY_SNAPSHOT: 5 in the low byte
      {"file is not a database (sqlite error 26)", std::nullopt},
      {"No space left on device (os error 28)", std::nullopt},  // the system's own texts are classified elsewhere
      {"HTTP 500: (sqlite error 13", std::nullopt},
      {"(sqlite error x13)", std::nullopt},
      {"(sqlite error )", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(db_storage_fault(c.text), c.fault) << c.text;
}

TEST(StateDb, AFailingDiskKeepsTheEnginesCodeInTheError) {
  fs::path where;
  StateDb db = open_fresh(&where);
  ASSERT_TRUE(upsert_file(db, "/m/a.dawproject", 10, 1));
  // A journal that cannot be opened: the engine reports an I/O error, with the system's error
  // beneath it.
  fs::create_directory(fs::path(where.string() + "-journal"));
  // SQLite opens the rollback journal, named after the database plus "-journal", before it changes
  // the file. A folder of that name makes the open fail without needing a full or faulty disk.
  auto failed = upsert_file(db, "/m/b.dawproject", 10, 1);
  ASSERT_FALSE(failed);
  // Asks only that some fault is recognised, not which one, so the test does not depend on the
  // code the engine chooses.
  EXPECT_TRUE(db_storage_fault(failed.error().to_string())) << failed.error().to_string();
  fs::remove(fs::path(where.string() + "-journal"));
  // The same handle works again once the obstacle is gone, so a failed write leaves no transaction
  // that blocks later ones. The row written before the failure is still there.
  EXPECT_TRUE(upsert_file(db, "/m/b.dawproject", 10, 1));
  EXPECT_EQ(get_file_row(db, "/m/a.dawproject")->value().size, 10);
}

}  // namespace
}  // namespace lk::state
