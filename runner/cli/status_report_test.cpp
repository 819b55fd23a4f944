/*
 * Compares the text of `print_status` with files that each test first writes into the runner's
 * folders. Device and settings files go through the real save functions, while database rows are
 * inserted with plain SQL so their times can be chosen. Tests that care about the whole report
 * compare it exactly; the others look for single lines or the ending. Each test counts on starting
 * with folders that hold nothing from another test.
 */
#include "runner/cli/status_report.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/state/state.hpp"
#include "testing/hermetic.hpp"

namespace lk::cli {
namespace {

namespace fs = std::filesystem;

// Looks the folders up anew on each call and unwraps the result unchecked, so a failed lookup is
// not reported as a normal test failure.
state::RunnerDirs dirs() { return *state::dirs_for_name(state::kProgramName); }

// The values are positional and must follow the field order of `DeviceState`: the band's id comes
// before its name, and the last three are paired, confirmed and revoked. Swapping two flags would
// still compile.
state::DeviceState device(bool paired, bool confirmed, bool revoked) {
  return {"https://dev.example", "Rehearsal PC", "dev-1", "band-9", "The Wrens", paired, confirmed, revoked};
}

// An ASSERT in a void helper leaves only the helper, so after a failure here the calling test
// still runs on.
void save_device(const state::DeviceState& d) { ASSERT_TRUE(state::save_device_state(d, state::device_state_path(dirs()))); }

// Writes 32 bytes, which the key check accepts, as the "ok" line in the paired test shows.
void put_key() { lk::testing::write_file(state::device_key_path(dirs()), std::string(32, 'k')); }

// Rows written straight into the table, each with its own `updated`.
void add_rows(const std::vector<std::tuple<std::string, std::string, std::optional<std::string>, int>>& rows) {
  // Opening through the runner's own code first creates the database with its `files` table; the
  // raw connection below only inserts.
  ASSERT_TRUE(state::open_state_db(state::state_db_path(dirs())));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(state::state_db_path(dirs()).c_str(), &db), SQLITE_OK);
  for (const auto& [path, status, error, updated] : rows) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO files(path,size,mtime,status,last_error,updated) VALUES(?,1,1,?,?,?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, status.c_str(), -1, SQLITE_TRANSIENT);
    // A row without an error must hold SQL NULL, not an empty text, to stand for a file that never
    // failed.
    if (error)
      sqlite3_bind_text(st, 3, error->c_str(), -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(st, 3);
    sqlite3_bind_int(st, 4, updated);
    // An INSERT yields no rows, so one step must already report SQLITE_DONE.
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

// With no files at all the report still succeeds with its defaults, and it has no "files:" line
// because there is no database. The checks on the folders after the call guard the promise that
// reading the status leaves the disk as it was.
TEST(StatusReport, FreshHomeGivesFourLinesAndCreatesNothing) {
  auto report = print_status(dirs());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(*report,
            "paired:     no\n"
            "key file:   missing\n"
            "after_upload: leave   bandwidth_kbps: 0\n"
            "watching:   (nothing; `larkspire watch add <dir>`)\n");
  EXPECT_FALSE(fs::exists(dirs().config));
  EXPECT_FALSE(fs::exists(dirs().data));
}

TEST(StatusReport, PairedConfirmedWithKeyAndSettings) {
  save_device(device(true, true, false));
  put_key();
  state::RunnerConfig c;
  // Differs from the server in the device file, so the expected text proves that the settings win.
  c.server = "https://own.example";
  c.bandwidth_kbps = 512;
  c.after_upload = "move";
  // The two entries differ in the last flag, which adds ", track folders" to the second line.
  c.watch = {{"/music/a", "dawproject", false}, {"/music/b", "dawproject", true}};
  ASSERT_TRUE(state::save_runner_config(c, state::runner_config_path(dirs())));
  auto report = print_status(dirs());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(*report,
            "server:     https://own.example\n"
            "device:     Rehearsal PC (dev-1)\n"
            "band:       The Wrens (band-9)\n"
            "paired:     yes\n"
            "confirmed:  yes\n"
            "uploads:    enabled\n"
            "key file:   ok (in your user profile)\n"
            "after_upload: move   bandwidth_kbps: 512\n"
            "watching:   /music/a [dawproject]\n"
            "watching:   /music/b [dawproject, track folders]\n");
}

// Each case sets more than one possible cause or the last one alone, to fix which reason is named
// first: not paired comes before revoked, and revoked before not confirmed.
TEST(StatusReport, RefusalReasonsInOrder) {
  struct Case {
    state::DeviceState d;
    std::string uploads;
  };
  const Case cases[] = {
      {device(false, true, true), "uploads:    REFUSED - not paired; run `larkspire pair --server <url>`\n"},
      {device(true, false, true),
       "uploads:    REFUSED - revoked or key replaced - this device may be compromised; re-pair\n"},
      {device(true, false, false),
       "uploads:    REFUSED - pairing not confirmed by the local user; run `larkspire confirm`\n"},
  };
  for (const Case& c : cases) {
    // Overwrites the device file of the case before. No settings file exists here, so the server
    // line falls back to the device's own server.
    save_device(c.d);
    auto report = print_status(dirs());
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("server:     https://dev.example\n"), std::string::npos);
    EXPECT_NE(report->find(c.uploads), std::string::npos) << *report;
  }
}

// Both things that are not a regular file must be reported as a problem, not as "ok" or "missing".
TEST(StatusReport, KeyFileThatIsALinkOrAFolder) {
  save_device(device(true, true, false));
  const auto key = state::device_key_path(dirs());
  const auto target = lk::testing::sandbox().root / "real.key";
  // The target is a well-formed key of 32 bytes, so the link itself is the only thing left to
  // object to.
  lk::testing::write_file(target, std::string(32, 'k'));
  fs::create_symlink(target, key);
  auto report = print_status(dirs());
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("key file:   PROBLEM - key file " + key.string() + " is not a regular file\n"),
            std::string::npos)
      << *report;
  // Removes the link and leaves its target, which frees the name for the folder.
  fs::remove(key);
  fs::create_directory(key);
  report = print_status(dirs());
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("key file:   PROBLEM - key file " + key.string() + " is not a regular file\n"),
            std::string::npos);
}

TEST(StatusReport, CountsAndTheFiveNewestErrors) {
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>, int>> rows;
  // Times run from 101 to 107, so the five newest are e7 down to e3, and e1 and e2 must not
  // appear.
  for (int i = 1; i <= 7; ++i) rows.push_back({"/m/e" + std::to_string(i), "failed", "bad " + std::to_string(i), 100 + i});
  // Four rows are "done" but the expected count is 2: `status_counts` leaves two of them out, and
  // the keys with prefixes such as "firstrun:" are there to exercise that. Their times are older
  // than the failures and they have no error text.
  rows.push_back({"/m/ok", "done", std::nullopt, 50});
  rows.push_back({"session:abc", "done", std::nullopt, 51});
  rows.push_back({"sessionfp:123", "done", std::nullopt, 52});
  rows.push_back({"firstrun:done", "done", std::nullopt, 53});
  add_rows(rows);
  auto report = print_status(dirs());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->ends_with("files:      done=2 failed=7\n"
                                "  last error: /m/e7: bad 7\n"
                                "  last error: /m/e6: bad 6\n"
                                "  last error: /m/e5: bad 5\n"
                                "  last error: /m/e4: bad 4\n"
                                "  last error: /m/e3: bad 3\n"))
      << *report;
}

// Adding no rows still creates the database, which separates "files: none" from the missing line
// of a fresh home.
TEST(StatusReport, EmptyDatabaseSaysNone) {
  add_rows({});
  auto report = print_status(dirs());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ends_with("watching:   (nothing; `larkspire watch add <dir>`)\nfiles:      none\n")) << *report;
}

TEST(StatusReport, TerminalControlsInFileTextsAreNotPrinted) {
  auto d = device(true, true, false);
  // Holds a window-title sequence closed by BEL and a clear-screen sequence. Each must vanish
  // whole, including the title text "pwned", which leaves "The Wrens".
  d.band_name = "The \x1b]0;pwned\x07Wrens\x1b[2J";
  save_device(d);
  // The same for texts from the database: a colour code in the path, and a reset code and carriage
  // return in the error.
  add_rows({{"/m/\x1b[31mred", "failed", "oops\x1b[0m\r", 5}});
  auto report = print_status(dirs());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->find('\x1b'), std::string::npos);
  EXPECT_EQ(report->find('\r'), std::string::npos);
  EXPECT_NE(report->find("band:       The Wrens (band-9)\n"), std::string::npos) << *report;
  EXPECT_NE(report->find("  last error: /m/red: oops\n"), std::string::npos) << *report;
}

// The broken file is the device state: `paired` is a string where a flag is needed. The missing
// settings file loads with defaults, so the report fails at the second load, and the error must
// begin with the path of the file that could not be parsed.
TEST(StatusReport, BrokenSettingsFailTheReport) {
  lk::testing::write_file(state::device_state_path(dirs()), "paired = \"not a flag\"\n");
  auto report = print_status(dirs());
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().to_string().starts_with("parsing " + state::device_state_path(dirs()).string()))
      << report.error().to_string();
}

}  // namespace
}  // namespace lk::cli
