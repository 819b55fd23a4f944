// "done" rows for the idle benchmarks: every file recorded as sent, written in one transaction
// through a connection of the benchmark's own, so a run starts with a history to re-check; and
// the small export files those rows stand for. Header-only.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runner/state/state.hpp"
#include "runner/pack/file_io.hpp"

namespace lk::bench {

// Writes `count` small exports "rehearsal-00000.dawproject"… into `folder` (which exists) and
// returns their paths in that order.
inline std::vector<std::filesystem::path> write_exports(const std::filesystem::path& folder, int count) {
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "rehearsal-%05d.dawproject", i);
    files.push_back(folder / name);
    std::ofstream(files.back()) << "an export " << i;
  }
  return files;
}

// Creates the database's schema when missing; false when any row could not be written.
inline bool write_done_rows(const std::filesystem::path& db_path, const std::vector<std::filesystem::path>& files) {
  if (!state::open_state_db(db_path)) return false;  // the schema
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO files(path,size,mtime,status,updated) VALUES(?1,?2,?3,'done',?4)",
                     -1, &st, nullptr);
  bool ok = st != nullptr;
  for (const auto& f : files) {
    struct stat s {};
    if (::lstat(f.c_str(), &s) != 0) ok = false;
    const std::string p = f.string();
    sqlite3_bind_text(st, 1, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, s.st_size);
    sqlite3_bind_int64(st, 3, static_cast<std::int64_t>(upload::modified_ns(s)));
    sqlite3_bind_int64(st, 4, state::unix_now());
    ok = ok && sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace lk::bench
