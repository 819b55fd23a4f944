#include "runner/daemon/settling.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <spdlog/spdlog.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>

#include "common/text/path_key.hpp"
#include "runner/daemon/daemon_log.hpp"
#include "runner/daemon/native_step.hpp"
#include "runner/daemon/options.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/pack/pack_fixtures_testing.hpp"
#include "runner/status/event_drain_testing.hpp"
#include "runner/status/status.hpp"
#include "runner/upload/upload_item.hpp"
#include "runner/upload/upload_rig_testing.hpp"
#include "testing/eventually.hpp"
#include "testing/hermetic.hpp"

namespace lk::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lk::testing::make_temp_dir;
using lk::testing::write_file;
using upload::UploadJob;
using upload::testing::LogCapture;

// A complete export: a zip whose top level holds project.xml.
void write_export(const fs::path& p, const std::string& padding = "") {
  upload::test::write_zip(p, {{"project.xml", "<Project/>"}, {"pad.bin", padding}});
}

void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  timespec ts[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// The settle state of one run over a temporary Practice folder, with a real state.db and hub,
// a ManualClock, Unix time that moves with it, and the queue's receiving end.
struct SettleRig {
  fs::path dir = make_temp_dir("settle");
  fs::path watched = dir / "Practice";
  fs::path db_path = dir / "data" / "state.db";
  async::ManualClock clock;
  async::Clock::time_point t0 = clock.now();
  std::int64_t unix0 = state::unix_now();
  state::StateDb db;
  std::shared_ptr<status::StatusHub> hub;
  std::shared_ptr<upload::InFlightSet> in_flight = std::make_shared<upload::InFlightSet>();
  std::optional<async::MpscReceiver<UploadJob>> rx;
  std::optional<SettleState> settle;
  std::vector<state::Watch> watch;
  std::optional<fs::path> move_folder;
  std::shared_ptr<NativeSessionStep> native;  // the run's detector, when a test builds one
  std::optional<ServiceTimings> timings;        // the run's options, when a test sets them
  int refreshes = 0;
  LogCapture log;

  SettleRig() {
    fs::create_directories(watched);
    auto opened = state::open_state_db(db_path);
    EXPECT_TRUE(opened) << opened.error().to_string();
    db = *opened;
    hub = status::new_status_hub("https://band.example", status::HubClocks{&clock, [this] { return unix_now(); }});
    hub->set_paired("Band");
    watch = {{watched.string(), "dawproject", false}};
    daemon_log().set_level(spdlog::level::debug);
  }

  std::int64_t elapsed_s() const { return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - t0).count(); }
  std::int64_t unix_now() const { return unix0 + elapsed_s(); }

  void start() {
    auto [tx, r] = async::mpsc_channel<UploadJob>();
    rx.emplace(std::move(r));
    SettleInputs s{.queue = std::move(tx)};
    for (const auto& w : watch) s.watched.push_back(w.path);
    s.config.watch = watch;
    s.move_folder = move_folder;
    s.db = db;
    s.hub = hub;
    s.in_flight = in_flight;
    s.clock = &clock;
    s.unix_seconds = [this] { return unix_now(); };
    s.unix_nanos = [this] { return unix_now() * 1'000'000'000; };
    s.refresh_meta = [this] { ++refreshes; };
    s.native = native;
    if (timings) s.timings = &*timings;
    settle.emplace(std::move(s));
    settle->rescan();
  }
  void pass() { settle->settle_pass(); }
  // The settle tick: 2 s later, one pass.
  void tick() {
    clock.advance(2s);
    pass();
  }
  // Ticks until a job arrives or `limit` has passed; the job with the seconds since t0.
  std::optional<std::pair<UploadJob, std::int64_t>> tick_until_job(std::chrono::seconds limit) {
    const auto until = clock.now() + limit;
    while (clock.now() < until) {
      tick();
      if (auto j = take()) return std::pair{std::move(*j), elapsed_s()};
    }
    return std::nullopt;
  }
  std::optional<UploadJob> take() {
    std::optional<UploadJob> out;
    rx->try_recv(out);
    return out;
  }
  std::vector<UploadJob> take_all() {
    std::vector<UploadJob> out;
    while (auto j = take()) out.push_back(std::move(*j));
    return out;
  }
  std::optional<state::FileRow> row(const std::string& key) const {
    auto r = state::get_file_row(db, key);
    return r ? *r : std::nullopt;
  }
  void set_row(const fs::path& p, std::string_view status) {
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    ASSERT_TRUE(state::upsert_file(db, p.string(), st.st_size, static_cast<std::int64_t>(upload::modified_ns(st))));
    ASSERT_TRUE(state::set_file_status(db, p.string(), status, std::nullopt));
  }
  // The hub's settling record, when there is one.
  std::optional<std::string> detected() const {
    auto snap = hub->get_snapshot();
    if (!snap.current || snap.current->phase != status::UploadPhase::Settle) return std::nullopt;
    return snap.current->file;
  }
};

fs::path job_path(const UploadJob& j) { return std::get<upload::FileJob>(j).path; }

TEST(Settling, AGrowingFileIsQueuedOnlyOnceItHasStoppedFor15Seconds) {
  SettleRig rig;
  const fs::path take = rig.watched / "take.dawproject";
  write_file(take, "");
  rig.start();
  rig.pass();
  // It grows every second for 40 s: never queued.
  for (int s = 1; s <= 40; ++s) {
    rig.clock.advance(1s);
    std::ofstream(take, std::ios::app) << "more bytes";
    if (s % 2 == 0) rig.pass();
    ASSERT_FALSE(rig.take()) << "queued while growing, at " << s << " s";
  }
  EXPECT_EQ(rig.detected(), "take.dawproject");
  // It is completed in one last write and then left alone.
  rig.clock.advance(1s);
  write_export(take);
  const std::int64_t last_change = rig.elapsed_s();
  // The first pass after the change (at most one tick later) starts the 15 s; the job comes at
  // the first pass after they are over.
  const std::int64_t first_seen = last_change + 2;
  auto job = rig.tick_until_job(30s);
  ASSERT_TRUE(job);
  EXPECT_EQ(job_path(job->first), take);
  EXPECT_GE(job->second - first_seen, 15);
  EXPECT_LE(job->second - first_seen, 15 + 2);
  EXPECT_TRUE(rig.log.contains("info larkspire::daemon: ready: take.dawproject"));
}

// The run's options decide how long an export settles and how long a waiting row waits.
TEST(Settling, TheRunsOwnTimesAreTheOnesUsed) {
  SettleRig rig;
  rig.timings.emplace();
  rig.timings->settle_dawproject = 6s;
  rig.timings->waiting_retry_secs = 20;
  const fs::path fresh = rig.watched / "fresh.dawproject";
  const fs::path waiting = rig.watched / "waiting.dawproject";
  write_export(fresh);
  write_export(waiting);
  rig.set_row(waiting, state::kStatusWaiting);
  rig.start();
  rig.pass();
  auto job = rig.tick_until_job(30s);
  ASSERT_TRUE(job);
  EXPECT_EQ(job_path(job->first), fresh);
  EXPECT_GE(job->second, 6);
  EXPECT_LE(job->second, 6 + 2);
  // Due once its row is 20 s old, then settled for 6 s.
  job = rig.tick_until_job(60s);
  ASSERT_TRUE(job);
  EXPECT_EQ(job_path(job->first), waiting);
  EXPECT_GE(job->second, 20 + 6);
  EXPECT_LE(job->second, 20 + 6 + 2);
}

TEST(Settling, ATouchWithTheSameSizeRestartsTheSettleTime) {
  SettleRig rig;
  const fs::path take = rig.watched / "take.dawproject";
  write_export(take);
  set_mtime(take, 1'700'000'000);
  rig.start();
  rig.pass();
  for (int i = 0; i < 4; ++i) rig.tick();
  rig.clock.advance(2s);
  set_mtime(take, 1'700'000'100);  // 10 s in: same size, new time, seen at once
  rig.pass();
  auto job = rig.tick_until_job(30s);
  ASSERT_TRUE(job);
  EXPECT_GE(job->second, 10 + 15);
  EXPECT_LE(job->second, 10 + 15 + 2);
}

// Candidates as the pass sees them, by listing and by the watcher's reports.
TEST(Settling, OnlyRegularExportsDirectlyInAWatchedFolderAreQueued) {
  SettleRig rig;
  const fs::path real = rig.dir / "Elsewhere";
  fs::create_directories(real);
  fs::create_directory_symlink(real, rig.dir / "Alias");
  rig.watch.push_back({(rig.dir / "Alias").string(), "dawproject", false});
  write_export(rig.watched / "x.DAWPROJECT");
  write_export(real / "through-link.dawproject");
  fs::create_directories(rig.watched / "sub");
  write_export(rig.watched / "sub" / "deep.dawproject");
  write_export(rig.watched / ".dawproject");
  fs::create_directories(rig.watched / "folder.dawproject");
  write_export(rig.dir / "outside.dawproject");
  fs::create_symlink(rig.dir / "outside.dawproject", rig.watched / "link.dawproject");
  ASSERT_EQ(::mkfifo((rig.watched / "fifo.dawproject").c_str(), 0600), 0);
  rig.start();
  for (const char* name : {"x.DAWPROJECT", "sub/deep.dawproject", ".dawproject", "folder.dawproject",
                           "link.dawproject", "fifo.dawproject"})
    rig.settle->path_reported(rig.watched / name);
  rig.settle->path_reported(rig.dir / "Alias" / "through-link.dawproject");

  std::set<fs::path> queued;
  for (int i = 0; i < 12; ++i) {
    rig.tick();
    for (auto& j : rig.take_all()) queued.insert(job_path(j));
  }
  EXPECT_EQ(queued, (std::set<fs::path>{rig.watched / "x.DAWPROJECT", rig.dir / "Alias" / "through-link.dawproject"}));
}

// The mend: an entry that turns into a link while pending counts as vanished, its detected
// record is withdrawn, and it is never queued (the upload would refuse it without a row).
TEST(Settling, AnExportReplacedByALinkVanishes) {
  SettleRig rig;
  const fs::path take = rig.watched / "take.dawproject";
  write_export(take);
  write_export(rig.dir / "other.dawproject");
  rig.start();
  rig.pass();
  EXPECT_EQ(rig.detected(), "take.dawproject");
  fs::remove(take);
  fs::create_symlink(rig.dir / "other.dawproject", take);
  rig.tick();
  EXPECT_EQ(rig.detected(), std::nullopt);
  EXPECT_TRUE(rig.settle->pending().empty());
  rig.settle->rescan();  // a listing does not take it back either
  EXPECT_TRUE(rig.settle->pending().empty());
  EXPECT_FALSE(rig.tick_until_job(20s));
  EXPECT_FALSE(rig.row(take.string()));
}

std::string couldnt_read(const std::string& name) {
  return "Larkspire couldn't read '" + name +
         "'. Make sure your music program has finished saving it and it is still where you saved it, then press Try "
         "again.";
}

// A file that has settled and still is not a complete export is reported once for that
// version, as the problem the user sees, and left alone (not announced, read or reported
// again) until it changes; then it settles afresh, its problem goes, and it is sent once whole.
TEST(Settling, AnIncompleteExportIsReportedOncePerVersionAndSentOnceComplete) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::string error;
  } cases[] = {
      {"truncated",
       [](const fs::path& p) {
         write_export(p, std::string(4000, 'x'));
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       "not a readable zip: "},
      {"capital", [](const fs::path& p) { upload::test::write_zip(p, {{"Project.xml", "p"}}); },
       "zip has no project.xml"},
      {"nested", [](const fs::path& p) { upload::test::write_zip(p, {{"sub/project.xml", "p"}}); },
       "zip has no project.xml"},
      {"noise", [](const fs::path& p) { write_file(p, std::string(3000, '\x5a')); }, "not a readable zip: "},
  };
  for (const auto& c : cases) {
    SettleRig rig;
    const fs::path p = rig.watched / (c.name + ".dawproject");
    const std::string file = c.name + ".dawproject";
    c.write(p);
    set_mtime(p, 1'700'000'000);
    rig.start();
    rig.pass();
    EXPECT_EQ(rig.detected(), file) << c.name;
    const std::string line = "debug larkspire::daemon: " + file + " not ready: " + c.error;
    const std::string warn = "warning larkspire::daemon: " + file + " not sent: " + c.error;
    for (int i = 0; i < 8; ++i) rig.tick();  // 16 s: the first check
    EXPECT_EQ(rig.log.count(line), 1u) << c.name;
    EXPECT_EQ(rig.log.count(warn), 1u) << c.name;
    EXPECT_EQ(rig.detected(), std::nullopt) << c.name;
    auto problem = rig.hub->get_snapshot().problem;
    ASSERT_TRUE(problem) << c.name;
    EXPECT_EQ(problem->kind, "file");
    EXPECT_EQ(problem->message, couldnt_read(file));
    EXPECT_EQ(problem->action, "check_folder");
    EXPECT_EQ(problem->retry_at, std::nullopt);

    // Unchanged: never announced, read or reported again; the user's dismissal holds.
    rig.hub->clear_problem();
    auto [snap, events] = rig.hub->subscribe_events();
    for (int i = 0; i < 40; ++i) rig.tick();
    EXPECT_EQ(rig.log.count(line), 1u) << c.name;
    EXPECT_TRUE(status::testing::drain_events(events).empty()) << c.name;
    EXPECT_TRUE(rig.take_all().empty()) << c.name;
    EXPECT_FALSE(rig.row(p.string())) << c.name;

    // Touched (a new version) and still broken: reported again, once.
    set_mtime(p, 1'700'000'100);
    for (int i = 0; i < 9; ++i) rig.tick();
    EXPECT_EQ(rig.log.count(line), 2u) << c.name;
    EXPECT_EQ(rig.hub->get_snapshot().problem, problem) << c.name;

    // Completed: the problem goes at once, and it is sent after a fresh settle time.
    write_export(p);
    rig.tick();
    EXPECT_EQ(rig.hub->get_snapshot().problem, std::nullopt) << c.name;
    EXPECT_EQ(rig.detected(), file) << c.name;
    const std::int64_t changed = rig.elapsed_s();
    auto job = rig.tick_until_job(20s);
    ASSERT_TRUE(job) << c.name;
    EXPECT_EQ(job_path(job->first), p);
    EXPECT_GE(job->second, changed + 15);
    EXPECT_EQ(rig.log.count(line), 2u) << c.name;
    EXPECT_EQ(rig.in_flight->size(), 1u) << c.name;
  }
}

// The mend of the torn export: rewritten in place and paused half way, the file keeps its
// size, and its old directory (at the end) still lists project.xml. It is never queued while
// torn, however long the pause, and is queued once, whole, when the rewrite ends.
TEST(Settling, AnExportTornInPlaceIsNeverQueuedWhileTornAndOnceWhenWhole) {
  const auto bytes = [](const std::vector<upload::test::ZipMember>& members) {
    const fs::path z = make_temp_dir("z") / "a.zip";
    upload::test::write_zip(z, members);
    return lk::testing::read_file(z);
  };
  const std::string old_take = bytes({{"project.xml", "<Project take=\"1\"/>"}, {"audio/a.wav", std::string(8000, 'o')}});
  const std::string new_take = bytes({{"project.xml", "<Project take=\"2\"/>"}, {"audio/a.wav", std::string(8000, 'n')}});
  ASSERT_EQ(old_take.size(), new_take.size());
  const std::string torn = new_take.substr(0, new_take.size() / 2) + old_take.substr(new_take.size() / 2);

  SettleRig rig;
  const fs::path take = rig.watched / "take.dawproject";
  write_file(take, old_take);
  rig.set_row(take, "done");  // last night's take, sent
  rig.start();
  rig.pass();

  // The rewrite pauses half way for 60 s.
  rig.clock.advance(1s);
  write_file(take, torn);
  set_mtime(take, 1'700'000'000);
  for (int i = 0; i < 30; ++i) {
    rig.tick();
    ASSERT_TRUE(rig.take_all().empty()) << "queued while torn, " << rig.elapsed_s() << " s";
  }
  EXPECT_EQ(rig.log.count("debug larkspire::daemon: take.dawproject not ready: "), 1u) << "read once per version";
  EXPECT_EQ(rig.hub->get_snapshot().problem->message, couldnt_read("take.dawproject"));

  // The rewrite ends: same size, new time.
  write_file(take, new_take);
  set_mtime(take, 1'700'000'060);
  auto job = rig.tick_until_job(20s);
  ASSERT_TRUE(job);
  EXPECT_EQ(job_path(job->first), take);
  EXPECT_EQ(lk::testing::read_file(take), new_take);
  EXPECT_EQ(rig.log.count("ready: take.dawproject"), 1u);
  EXPECT_EQ(rig.hub->get_snapshot().problem, std::nullopt);
}

// Try again looks at a failed file afresh: it settles, is read and is reported again.
TEST(Settling, RetryNowChecksAFailedFileAgain) {
  SettleRig rig;
  const fs::path p = rig.watched / "take.dawproject";
  write_file(p, "not a zip");
  rig.start();
  for (int i = 0; i < 9; ++i) rig.tick();
  EXPECT_EQ(rig.log.count("take.dawproject not ready"), 1u);
  rig.hub->clear_problem();  // what the loop does on retry when nothing is in flight
  rig.settle->retry_now();
  rig.tick();
  EXPECT_EQ(rig.detected(), "take.dawproject");
  for (int i = 0; i < 8; ++i) rig.tick();
  EXPECT_EQ(rig.log.count("take.dawproject not ready"), 2u);
  EXPECT_EQ(rig.hub->get_snapshot().problem->message, couldnt_read("take.dawproject"));
}

// Runs file-system calls of this thread as user nobody (root reads everything otherwise).
struct AsNobody {
  bool switched;
  explicit AsNobody(bool wanted = true) : switched(wanted && ::geteuid() == 0) {
    if (switched) ::setfsuid(65534);
  }
  ~AsNobody() {
    if (switched) ::setfsuid(0);
  }
};

// A file the service may not read is reported with the not-allowed words, naming its folder.
TEST(Settling, AnExportThatCannotBeOpenedIsReportedAsNotAllowed) {
  SettleRig rig;
  const fs::path p = rig.watched / "take.dawproject";
  write_export(p);
  ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  rig.start();
  std::vector<ExportToCheck> exports;
  for (int i = 0; i < 9 && exports.empty(); ++i) {
    rig.clock.advance(2s);
    exports = rig.settle->begin_pass();
    if (exports.empty()) rig.settle->finish_pass({});
  }
  ASSERT_EQ(exports.size(), 1u);
  std::vector<ExportCheck> checks;
  {
    AsNobody nobody;
    checks = check_exports(exports);
  }
  rig.settle->finish_pass(std::move(checks));
  EXPECT_TRUE(rig.log.contains("take.dawproject not sent: Permission denied (os error 13)"));
  auto problem = rig.hub->get_snapshot().problem;
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->kind, "file");
  EXPECT_EQ(problem->message,
            "Larkspire isn't allowed to open the folder 'Practice'. Allow access to it in your file manager, or save "
            "the session in your Practice folder instead, then press Try again.");
  EXPECT_TRUE(rig.take_all().empty());

  // Access given back (the change time moves): read again and sent.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  auto job = rig.tick_until_job(20s);
  ASSERT_TRUE(job);
  EXPECT_EQ(rig.hub->get_snapshot().problem, std::nullopt);
}

// A watched folder that cannot be listed is a problem naming it for as long as that lasts,
// shown again after the user clears it; once it can be read the problem goes and its exports
// are found.
TEST(Settling, AWatchedFolderThatCannotBeReadIsAProblemUntilItCanBe) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::function<void(const fs::path&)> mend;
    bool as_nobody;
    std::string message;
  } cases[] = {
      {"unreadable", [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0), 0); },
       [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0755), 0); }, true,
       "Larkspire isn't allowed to open the folder 'Practice'. Allow access to it in your file manager, or save the "
       "session in your Practice folder instead, then press Try again."},
      {"moved away", [](const fs::path& f) { fs::rename(f, f.parent_path() / "Elsewhere"); },
       [](const fs::path& f) { fs::rename(f.parent_path() / "Elsewhere", f); }, false, couldnt_read("Practice")},
  };
  for (const auto& c : cases) {
    SettleRig rig;
    write_export(rig.watched / "take.dawproject");
    rig.start();
    rig.pass();
    rig.settle.reset();
    c.spoil(rig.watched);
    {
      AsNobody nobody(c.as_nobody);
      rig.start();  // lists the folder
    }
    auto problem = rig.hub->get_snapshot().problem;
    ASSERT_TRUE(problem) << c.name;
    EXPECT_EQ(problem->kind, "file") << c.name;
    EXPECT_EQ(problem->message, c.message) << c.name;
    EXPECT_EQ(rig.log.count("warning larkspire::daemon: cannot read the watched folder " + rig.watched.string()), 1u)
        << c.name;

    // Cleared by the user while the folder is still unreadable: shown again at the next pass.
    rig.hub->clear_problem();
    {
      AsNobody nobody(c.as_nobody);
      rig.settle->rescan();
      rig.tick();
    }
    EXPECT_EQ(rig.hub->get_snapshot().problem, problem) << c.name;
    EXPECT_EQ(rig.log.count("cannot read the watched folder"), 1u) << c.name;

    // Readable again: the problem goes at the next pass and its export is found and sent.
    c.mend(rig.watched);
    rig.tick();
    EXPECT_EQ(rig.hub->get_snapshot().problem, std::nullopt) << c.name;
    EXPECT_TRUE(rig.log.contains("info larkspire::daemon: can read the watched folder " + rig.watched.string() + " again"))
        << c.name;
    auto job = rig.tick_until_job(20s);
    ASSERT_TRUE(job) << c.name;
    EXPECT_EQ(job_path(job->first), rig.watched / "take.dawproject");
  }
}

TEST(Settling, RowsDecideWhatIsDue) {
  SettleRig rig;
  const fs::path done = rig.watched / "done.dawproject";
  const fs::path resized = rig.watched / "resized.dawproject";
  const fs::path retimed = rig.watched / "retimed.dawproject";
  const fs::path uploading = rig.watched / "uploading.dawproject";
  const fs::path waiting = rig.watched / "waiting.dawproject";
  for (const auto& p : {done, resized, retimed, uploading, waiting}) write_export(p);
  rig.set_row(done, "done");
  rig.set_row(resized, "done");
  rig.set_row(retimed, "done");
  rig.set_row(uploading, "uploading");
  rig.set_row(waiting, "waiting");
  write_export(resized, "now longer");
  set_mtime(retimed, 1'600'000'000);
  auto [snap, events] = rig.hub->subscribe_events();

  rig.start();
  rig.pass();
  std::set<std::string> announced;
  for (const auto& e : status::testing::drain_events(events))
    if (auto* d = std::get_if<status::DetectedEvent>(&e)) announced.insert(d->file);
  EXPECT_EQ(announced, (std::set<std::string>{"resized.dawproject", "retimed.dawproject", "uploading.dawproject"}));

  std::set<fs::path> queued;
  for (int i = 0; i < 9; ++i)
    for (auto& j : (rig.tick(), rig.take_all())) queued.insert(job_path(j));
  EXPECT_EQ(queued, (std::set<fs::path>{resized, retimed, uploading}));

  // "waiting" is due once its row is 300 s old.
  while (rig.elapsed_s() < 298) {
    rig.tick();
    ASSERT_TRUE(rig.take_all().empty()) << rig.elapsed_s();
  }
  auto job = rig.tick_until_job(30s);
  ASSERT_TRUE(job);
  EXPECT_EQ(job_path(job->first), waiting);
  EXPECT_GE(job->second, 300 + 15);
}

TEST(Settling, RetryNowMakesAWaitingRowDueAtTheNextPassOnly) {
  SettleRig rig;
  const fs::path waiting = rig.watched / "waiting.dawproject";
  write_export(waiting);
  rig.set_row(waiting, "waiting");
  rig.start();
  rig.pass();
  EXPECT_EQ(rig.detected(), std::nullopt);

  // The flag is used up by a pass held for an update, too.
  rig.hub->set_update_required(std::nullopt);
  rig.settle->retry_now();
  rig.tick();
  rig.hub->clear_update_required();
  rig.tick();
  EXPECT_EQ(rig.detected(), std::nullopt);

  rig.settle->retry_now();
  rig.tick();
  EXPECT_EQ(rig.detected(), "waiting.dawproject");
  const std::int64_t retried = rig.elapsed_s();
  // Announced and settling, it stays due although its row is far from 300 s old.
  auto job = rig.tick_until_job(20s);
  ASSERT_TRUE(job);
  EXPECT_EQ(job_path(job->first), waiting);
  EXPECT_GE(job->second, retried + 15);
  EXPECT_LE(job->second, retried + 15 + 2);
}

TEST(Settling, NothingIsAnnouncedOrQueuedWhileAnUpdateIsRequired) {
  SettleRig rig;
  const fs::path take = rig.watched / "take.dawproject";
  write_export(take);
  rig.hub->set_update_required(std::string("9.0.0"));
  auto [snap, events] = rig.hub->subscribe_events();
  rig.start();
  rig.pass();
  for (int i = 0; i < 15; ++i) rig.tick();
  for (const auto& e : status::testing::drain_events(events))
    EXPECT_FALSE(std::holds_alternative<status::DetectedEvent>(e));
  EXPECT_TRUE(rig.take_all().empty());

  rig.hub->clear_update_required();
  rig.tick();
  EXPECT_EQ(rig.detected(), "take.dawproject");
  auto job = rig.tick_until_job(20s);
  ASSERT_TRUE(job);
  EXPECT_GE(job->second, 32 + 15);
}

TEST(Settling, AnAnnouncedFileThatVanishesIsWithdrawn) {
  SettleRig rig;
  const fs::path take = rig.watched / "take.dawproject";
  write_export(take);
  rig.start();
  rig.pass();
  EXPECT_EQ(rig.detected(), "take.dawproject");
  fs::remove(take);
  rig.tick();
  EXPECT_EQ(rig.detected(), std::nullopt);
  EXPECT_TRUE(rig.settle->pending().empty());
  // Back under the same name, it settles from the start.
  write_export(take);
  rig.settle->path_reported(take);
  auto job = rig.tick_until_job(20s);
  ASSERT_TRUE(job);
  EXPECT_GE(job->second, 2 + 2 + 15);
}

// Runs one SQL statement through a connection of its own, as another process would.
void exec_elsewhere(const fs::path& db_path, const std::string& sql) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
  sqlite3_close(other);
}

// A finished file is not looked at by idle passes, but every way it can become due again is
// still seen: a watcher report, a change in its folder nobody reported, a row written here or
// by another process, and a change no folder feed can see once the rescan has run.
TEST(Settling, AFinishedFileIsDueAgainWhateverMakesItSo) {
  struct Case {
    const char* name;
    std::function<void(SettleRig&, const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"rewritten and reported",
       [](SettleRig& rig, const fs::path& p) {
         write_export(p, "a longer take");
         rig.settle->path_reported(p);
       }},
      {"rewritten unseen", [](SettleRig&, const fs::path& p) { write_export(p, "a longer take"); }},
      {"touched unseen",
       [](SettleRig&, const fs::path& p) { set_mtime(p, 1'600'000'000); }},
      // No folder feed sees a change made through another name of the file.
      {"touched through a hard link elsewhere, then the rescan",
       [](SettleRig& rig, const fs::path& p) {
         const fs::path other = rig.dir / "elsewhere.dawproject";
         fs::create_hard_link(p, other);
         rig.tick();
         set_mtime(other, 1'600'000'000);
         rig.settle->rescan();
       }},
      {"row set to new here",
       [](SettleRig& rig, const fs::path& p) {
         ASSERT_TRUE(state::set_file_status(rig.db, p.string(), state::kStatusNew, std::nullopt));
       }},
      {"row forgotten by another process",
       [](SettleRig& rig, const fs::path&) { exec_elsewhere(rig.db_path, "DELETE FROM files"); }},
      {"row set to uploading by another process",
       [](SettleRig& rig, const fs::path&) { exec_elsewhere(rig.db_path, "UPDATE files SET status='uploading'"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettleRig rig;
    const fs::path take = rig.watched / "take.dawproject";
    write_export(take);
    rig.set_row(take, "done");
    rig.start();
    for (int i = 0; i < 3; ++i) rig.tick();  // long enough to be left alone
    ASSERT_EQ(rig.detected(), std::nullopt);
    c.change(rig, take);
    rig.tick();
    EXPECT_EQ(rig.detected(), "take.dawproject");
    auto job = rig.tick_until_job(20s);
    ASSERT_TRUE(job);
    EXPECT_EQ(job_path(job->first), take);
  }
}

TEST(Settling, AFailingDueTestIsLoggedAndTheFileComesBack) {
  SettleRig rig;
  const fs::path take = rig.watched / "take.dawproject";
  write_export(take);
  rig.start();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(rig.db_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE files", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  rig.pass();
  EXPECT_TRUE(rig.log.contains("error larkspire::daemon: state db: no such table: files"));
  EXPECT_EQ(rig.detected(), std::nullopt);
  EXPECT_EQ(rig.settle->pending().size(), 1u);

  ASSERT_TRUE(state::open_state_db(rig.db_path));  // puts the table back
  rig.tick();
  EXPECT_EQ(rig.detected(), "take.dawproject");
  EXPECT_TRUE(rig.tick_until_job(20s));
}

TEST(Settling, AJobIsQueuedOnceAndItsKeyIsInFlightBeforeItArrives) {
  SettleRig rig;
  const fs::path take = rig.watched / "take.dawproject";
  write_export(take);
  rig.start();
  rig.pass();
  auto job = rig.tick_until_job(20s);
  ASSERT_TRUE(job);
  EXPECT_TRUE(rig.in_flight->contains(upload::in_flight_key(job->first)));
  EXPECT_EQ(upload::in_flight_key(job->first), take.string());
  // The upload runs: passes skip the file, even though its row says "uploading".
  rig.set_row(take, "uploading");
  auto [snap, events] = rig.hub->subscribe_events();
  for (int i = 0; i < 20; ++i) rig.tick();
  EXPECT_TRUE(rig.take_all().empty());
  EXPECT_TRUE(status::testing::drain_events(events).empty());
  // It ends done: the worker removes the key, and the file is not due again.
  rig.set_row(take, "done");
  rig.in_flight->remove(take.string());
  EXPECT_FALSE(rig.tick_until_job(30s));

  // With the receiver gone the job is dropped and its key stays in flight.
  write_export(take, "rewritten");
  rig.rx.reset();
  for (int i = 0; i < 9; ++i) rig.tick();
  EXPECT_TRUE(rig.in_flight->contains(take.string()));
  EXPECT_TRUE(rig.log.count("ready: take.dawproject") == 2u);
}

// Two exports whose names differ only in bytes that are not valid text are two recordings: both
// are in flight at once under their own keys, each ends under its own row, and once both are
// done neither is queued again.
TEST(Settling, NamesThatDifferOnlyInInvalidBytesAreTwoRecordings) {
  SettleRig rig;
  const fs::path a = rig.watched / "take\xff.dawproject";
  const fs::path b = rig.watched / "take\xfe.dawproject";
  write_export(a);
  write_export(b, "another take");
  rig.start();
  rig.pass();
  std::set<fs::path> queued;
  for (int i = 0; i < 12 && queued.size() < 2; ++i) {
    rig.tick();
    for (const auto& j : rig.take_all()) EXPECT_TRUE(queued.insert(job_path(j)).second);
  }
  EXPECT_EQ(queued, (std::set<fs::path>{a, b}));
  EXPECT_TRUE(rig.in_flight->contains(a));
  EXPECT_TRUE(rig.in_flight->contains(b));
  EXPECT_EQ(rig.in_flight->size(), 2u);

  // The worker's part: each file's row, under the key the upload uses, ends done, and its
  // in-flight key goes.
  std::set<std::string> keys;
  for (const fs::path& p : {a, b}) {
    auto item = upload::stat_upload_item(p);
    ASSERT_TRUE(item);
    keys.insert(item->key);
    ASSERT_TRUE(state::upsert_file(rig.db, item->key, static_cast<std::int64_t>(item->size),
                                   static_cast<std::int64_t>(item->stamp)));
    ASSERT_TRUE(state::mark_done(rig.db, item->key, "s-1"));
    rig.in_flight->remove(upload::in_flight_key(upload::FileJob{p}));
  }
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(rig.in_flight->size(), 0u);
  for (int i = 0; i < 40; ++i) rig.tick();  // 80 s: several settle times
  EXPECT_TRUE(rig.take_all().empty());
  EXPECT_EQ(rig.log.count("ready: take\xEF\xBF\xBD.dawproject"), 2u);
}

// ---- native sessions ----

// A home with one saved Reaper session, a server that takes sessions (and has no known-sessions
// report, so nothing waits for it), and a detector whose first run is over.
struct NativeRig : SettleRig {
  fs::path home = dir / "home";
  NativeRig() {
    api::Meta meta;
    meta.server_version = "1";
    meta.api_version = 1;
    meta.upload_kinds = {"session"};
    hub->set_server_meta(meta);
    (void)state::upsert_file(db, "firstrun:done", 0, 0);
    (void)state::mark_done(db, "firstrun:done", std::nullopt);
  }
  fs::path add_session(const std::string& name) {
    const fs::path folder = home / "REAPER Media" / name;
    fs::create_directories(folder);
    upload::test::write_wav(folder / "vox.wav", upload::test::int_spec(1, 8000, 16), upload::test::signal(8000, 1, 16));
    write_file(folder / (name + ".rpp"),
               "<REAPER_PROJECT 0.1 \"6.0\" 1600000000\n  <TRACK\n    NAME \"" + name +
                   "\"\n    <ITEM\n      POSITION 0\n      LENGTH 1\n      <SOURCE WAVE\n        FILE \"vox.wav\"\n"
                   "      >\n    >\n  >\n>\n");
    return folder / (name + ".rpp");
  }
  void build() {
    native = build_native_step(home, {}, db, *hub, unix_now() * 1'000'000'000, [](std::vector<std::string>, ReportHolders) {
      return ADD_FAILURE() << "no report without the capability", false;
    });
  }
};

TEST(SettlingNative, ASessionIsQueuedAfterTheFilesOfTheSamePassWithItsKeyInFlight) {
  // A first run learns when the session is ready.
  std::int64_t ready_at = 0;
  {
    NativeRig rig;
    rig.add_session("Jam");
    rig.build();
    rig.start();
    auto job = rig.tick_until_job(80s);
    ASSERT_TRUE(job);
    ready_at = job->second;
  }
  NativeRig rig;
  const fs::path jam = rig.add_session("Jam");
  rig.build();
  rig.start();
  while (rig.elapsed_s() < ready_at - 18) rig.tick();
  EXPECT_TRUE(rig.take_all().empty());
  write_export(rig.watched / "take.dawproject");
  rig.settle->path_reported(rig.watched / "take.dawproject");
  while (rig.elapsed_s() < ready_at - 2) rig.tick();
  EXPECT_TRUE(rig.take_all().empty());
  rig.tick();
  const auto jobs = rig.take_all();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(job_path(jobs[0]), rig.watched / "take.dawproject");
  const auto* session = std::get_if<upload::SessionJob>(&jobs[1]);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_id, jam.string());
  EXPECT_TRUE(rig.in_flight->contains("session:" + jam.string()));
  EXPECT_TRUE(rig.log.contains("ready: Jam (Reaper, saved)"));
  // While it is in flight it is not offered again.
  for (int i = 0; i < 30; ++i) rig.tick();
  EXPECT_TRUE(rig.take_all().empty());
}

TEST(SettlingNative, NoSessionIsChosenWhileAnUpdateIsRequired) {
  NativeRig rig;
  rig.add_session("Jam");
  rig.build();
  rig.hub->set_update_required(std::string("9.0.0"));
  rig.start();
  for (int i = 0; i < 40; ++i) rig.tick();
  EXPECT_TRUE(rig.take_all().empty());
  EXPECT_TRUE(rig.native->detector.candidates.empty());  // the detector did not even look
  rig.hub->clear_update_required();
  EXPECT_TRUE(rig.tick_until_job(80s));
}

TEST(SettlingNative, ARescanRequestLooksForSessionsAgainAtTheNextPass) {
  NativeRig rig;
  rig.add_session("Jam");
  rig.build();
  rig.start();
  rig.tick();
  ASSERT_EQ(rig.native->detector.candidates.size(), 1u);
  rig.add_session("Second");
  rig.tick();
  EXPECT_EQ(rig.native->detector.candidates.size(), 1u);  // rediscovery waits for its period
  rig.settle->rescan();  // a rescan tick alone does not rediscover either
  rig.tick();
  EXPECT_EQ(rig.native->detector.candidates.size(), 1u);
  rig.settle->rediscover_sessions();
  rig.tick();
  EXPECT_EQ(rig.native->detector.candidates.size(), 2u);
}

// ---- stems folders ----

struct StemsRig : SettleRig {
  fs::path stems = watched;
  StemsRig() { watch = {{watched.string(), "dawproject", true}}; }
  // A song folder of `n` tracks of `bytes` bytes each.
  fs::path song(const std::string& name, int n, std::size_t bytes) {
    const fs::path folder = stems / name;
    fs::create_directories(folder);
    for (int i = 0; i < n; ++i) write_file(folder / ("track" + std::to_string(100 + i) + ".wav"), std::string(bytes, 'a'));
    return folder;
  }
  void accept_stems(bool yes) {
    api::Meta meta;
    meta.server_version = "1";
    meta.api_version = 1;
    if (yes) meta.upload_kinds = {"stems"};
    hub->set_server_meta(meta);
  }
  std::string key(const fs::path& folder) const { return "stems:" + fs::canonical(folder).string(); }
  // Stores the folder's first-watch mark just after every file now in it arrived, as though
  // the service had begun to watch it then; returns the mark.
  std::int64_t mark_after_its_files() {
    std::int64_t newest = 0;
    for (const auto& e : fs::recursive_directory_iterator(stems)) {
      struct stat st;
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
      newest = std::max(newest, static_cast<std::int64_t>(upload::arrived_ns(st)));
    }
    const std::string mark_key = std::string(kStemsMarkPrefix) + text::path_key(fs::canonical(stems));
    auto mark = state::first_seen_mark(db, mark_key, newest + 1);
    EXPECT_TRUE(mark) << mark.error().to_string();
    return mark ? *mark : 0;
  }
  // Files made from now on arrive after `mark`: waits until the file system's clock, which is
  // coarser than the system's, has passed it.
  bool files_arrive_after(std::int64_t mark) {
    const fs::path probe = dir / "clock-probe";
    return lk::testing::eventually([&] {
      write_file(probe, "");
      struct stat st;
      return ::lstat(probe.c_str(), &st) == 0 && static_cast<std::int64_t>(upload::arrived_ns(st)) > mark;
    });
  }
  std::string left_alone_line(const std::string& name) const {
    return "info larkspire::daemon: " + name + ": not sent; its files were in " + fs::canonical(stems).string() +
           " before that folder was watched";
  }
};

TEST(SettlingStems, SongsThatCannotBeSentFailOnceUntilTheyChange) {
  StemsRig rig;
  rig.accept_stems(true);
  const fs::path big = rig.song("Big", 65, 10);
  const fs::path empty = rig.song("Empty", 3, 0);
  auto [snap, events] = rig.hub->subscribe_events();
  rig.start();
  rig.pass();
  for (int i = 0; i < 10; ++i) rig.tick();
  EXPECT_TRUE(rig.take_all().empty());

  const std::string big_text = "Big has 65 audio files. A song can have at most 64.";
  const std::string empty_text = "The tracks for Empty are empty.";
  auto big_row = rig.row(rig.key(big));
  ASSERT_TRUE(big_row);
  EXPECT_EQ(big_row->status, "failed");
  EXPECT_EQ(big_row->last_error, big_text);
  auto empty_row = rig.row(rig.key(empty));
  ASSERT_TRUE(empty_row);
  EXPECT_EQ(empty_row->status, "failed");
  EXPECT_EQ(empty_row->last_error, empty_text);
  EXPECT_EQ(rig.log.count("warning larkspire::daemon: " + rig.key(big) + ": " + big_text), 1u);
  EXPECT_EQ(rig.log.count("warning larkspire::daemon: " + rig.key(empty) + ": " + empty_text), 1u);
  std::vector<status::FailedEvent> failed;
  for (const auto& e : status::testing::drain_events(events))
    if (auto* f = std::get_if<status::FailedEvent>(&e)) failed.push_back(*f);
  EXPECT_EQ(failed, (std::vector<status::FailedEvent>{{"Big", big_text}, {"Empty", empty_text}}));

  // A rescan finds them again, still failed.
  rig.settle->rescan();
  rig.tick();
  EXPECT_EQ(rig.log.count(big_text), 1u);

  // Changed, a song is due again: tracks with sound in them.
  write_file(empty / "track100.wav", "sound");
  rig.settle->path_reported(empty / "track100.wav");
  auto job = rig.tick_until_job(20s);
  ASSERT_TRUE(job);
  EXPECT_EQ(std::get<upload::StemsJob>(job->first).song.key, rig.key(empty));
}

TEST(SettlingStems, SongsWaitForTheServerToTakeThem) {
  StemsRig rig;
  const fs::path song = rig.song("Tuesday", 2, 100);
  auto [snap, events] = rig.hub->subscribe_events();
  rig.start();
  rig.pass();
  // No document yet: one refresh per 30 s (strictly more), one line per run, nothing else.
  for (int i = 0; i < 30; ++i) rig.tick();  // 60 s
  EXPECT_EQ(rig.refreshes, 1);
  const std::string line = "info larkspire::daemon: Tuesday: not sent yet; this server has not said it takes song folders";
  EXPECT_EQ(rig.log.count(line), 1u);
  EXPECT_FALSE(rig.row(rig.key(song)));
  EXPECT_EQ(rig.detected(), std::nullopt);
  EXPECT_TRUE(rig.take_all().empty());
  for (const auto& e : status::testing::drain_events(events))
    EXPECT_FALSE(std::holds_alternative<status::DetectedEvent>(e));

  // A document without "stems": no refresh any more, still waiting.
  rig.accept_stems(false);
  const int before = rig.refreshes;
  for (int i = 0; i < 40; ++i) rig.tick();
  EXPECT_EQ(rig.refreshes, before);
  EXPECT_EQ(rig.log.count(line), 1u);
  EXPECT_TRUE(rig.take_all().empty());

  // The server takes song folders: announced at once, settles 10 s, restarted by a new track.
  rig.accept_stems(true);
  rig.tick();
  EXPECT_EQ(rig.detected(), "Tuesday");
  const std::int64_t announced = rig.elapsed_s();
  for (int i = 0; i < 3; ++i) rig.tick();
  write_file(song / "track200.wav", std::string(100, 'b'));
  const std::int64_t changed = rig.elapsed_s();
  auto job = rig.tick_until_job(20s);
  ASSERT_TRUE(job);
  EXPECT_GE(job->second, changed + 10);
  EXPECT_LE(job->second, changed + 10 + 2);
  EXPECT_GT(job->second, announced + 10);
  const auto& sent = std::get<upload::StemsJob>(job->first).song;
  EXPECT_EQ(sent.tracks.size(), 3u);
  EXPECT_TRUE(rig.in_flight->contains(sent.key));
  EXPECT_TRUE(rig.log.contains("info larkspire::daemon: ready: Tuesday (3 tracks)"));
}

TEST(SettlingStems, RefreshesStartEveryThirtySecondsAtMostWhileNoDocumentIsStored) {
  StemsRig rig;
  rig.song("Tuesday", 2, 100);
  rig.start();
  std::vector<std::int64_t> at;
  for (int i = 0; i < 50; ++i) {
    const int before = rig.refreshes;
    rig.tick();
    if (rig.refreshes != before) at.push_back(rig.elapsed_s());
  }
  EXPECT_EQ(at, (std::vector<std::int64_t>{32, 64, 96}));
  // The waiting song is logged once per run.
  const std::string line = "Tuesday: not sent yet; this server has not said it takes song folders";
  EXPECT_EQ(rig.log.count(line), 1u);
  rig.start();
  rig.pass();
  EXPECT_EQ(rig.log.count(line), 2u);
}

TEST(SettlingStems, ASongThatIsRemovedWhileSettlingIsWithdrawn) {
  StemsRig rig;
  rig.accept_stems(true);
  const fs::path song = rig.song("Tuesday", 2, 10);
  rig.start();
  rig.pass();
  EXPECT_EQ(rig.detected(), "Tuesday");
  fs::remove_all(song);
  rig.settle->path_reported(song);
  rig.tick();
  EXPECT_EQ(rig.detected(), std::nullopt);
  EXPECT_FALSE(rig.tick_until_job(20s));
}

TEST(SettlingStems, SongsOlderThanTheFolderMarkWaitForANewerTrack) {
  StemsRig rig;
  rig.accept_stems(true);
  const fs::path old = rig.song("Old", 2, 10);
  for (const auto& e : fs::directory_iterator(old)) set_mtime(e.path(), rig.unix0 - 3600);
  // Its files were there before the folder was first watched.
  const std::int64_t mark = rig.mark_after_its_files();
  rig.start();
  ASSERT_EQ(rig.settle->stems_folders().size(), 1u);
  EXPECT_EQ(rig.settle->stems_folders()[0].since_ns, mark);
  EXPECT_FALSE(rig.tick_until_job(30s));
  rig.settle->rescan();
  EXPECT_FALSE(rig.tick_until_job(70s));
  EXPECT_FALSE(rig.row(rig.key(old)));
  // Why it is not sent is said once in a run, not at every pass or rescan.
  EXPECT_EQ(rig.log.count(rig.left_alone_line("Old")), 1u);

  // A later run keeps the first mark, and the song stays as old as it was.
  rig.clock.advance(100s);
  rig.start();
  EXPECT_EQ(rig.settle->stems_folders()[0].since_ns, mark);
  EXPECT_FALSE(rig.tick_until_job(30s));
  EXPECT_EQ(rig.log.count(rig.left_alone_line("Old")), 2u);

  ASSERT_TRUE(rig.files_arrive_after(mark));
  write_file(old / "track300.wav", "new take");
  rig.settle->path_reported(old / "track300.wav");
  auto job = rig.tick_until_job(20s);
  ASSERT_TRUE(job);
  EXPECT_EQ(std::get<upload::StemsJob>(job->first).song.tracks.size(), 3u);
}

TEST(SettlingStems, ASongFolderCopiedInWithItsOwnTimesIsSent) {
  StemsRig rig;
  rig.accept_stems(true);
  // Last week's recordings, kept elsewhere.
  const fs::path kept = rig.dir / "Desktop" / "SongOld";
  fs::create_directories(kept);
  for (const char* name : {"bass.wav", "drums.wav"}) {
    write_file(kept / name, std::string(100, 'a'));
    set_mtime(kept / name, rig.unix0 - 7 * 86400);
  }
  rig.start();
  const std::int64_t mark = rig.settle->stems_folders().at(0).since_ns;
  EXPECT_EQ(mark, rig.unix0 * 1'000'000'000);
  EXPECT_FALSE(rig.tick_until_job(20s));

  // Copied in once the folder is watched, keeping the files' times.
  ASSERT_TRUE(rig.files_arrive_after(mark));
  std::string out;
  ASSERT_EQ(upload::test::run("cp -pR " + upload::test::quote(kept) + " " + upload::test::quote(rig.stems), &out), 0)
      << out;
  struct stat st;
  ASSERT_EQ(::lstat((rig.stems / "SongOld" / "bass.wav").c_str(), &st), 0);
  ASSERT_EQ(st.st_mtim.tv_sec, rig.unix0 - 7 * 86400);
  rig.settle->path_reported(rig.stems / "SongOld" / "bass.wav");
  auto job = rig.tick_until_job(20s);
  ASSERT_TRUE(job);
  EXPECT_EQ(std::get<upload::StemsJob>(job->first).song.name, "SongOld");
  EXPECT_EQ(rig.log.count("not sent"), 0u);
}

TEST(SettlingStems, TheMoveFolderIsNotLookedInto) {
  StemsRig rig;
  rig.accept_stems(true);
  rig.move_folder = rig.stems / "Sent";
  rig.song("Sent", 2, 10);
  rig.song("Fresh", 2, 10);
  rig.start();
  EXPECT_EQ(rig.settle->exclusions(), (std::vector<fs::path>{fs::canonical(rig.stems / "Sent")}));
  std::vector<std::string> sent;
  for (int i = 0; i < 12; ++i)
    for (auto& j : (rig.tick(), rig.take_all())) sent.push_back(std::get<upload::StemsJob>(j).song.name);
  EXPECT_EQ(sent, (std::vector<std::string>{"Fresh"}));
}

TEST(SettlingStems, AFolderWhoseMarkFailsIsLeftOut) {
  StemsRig rig;
  rig.accept_stems(true);
  rig.song("Tuesday", 2, 10);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(rig.db_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE marks", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  rig.start();
  EXPECT_TRUE(rig.settle->stems_folders().empty());
  EXPECT_TRUE(rig.log.contains("error larkspire::daemon: state db: no such table: marks"));
  EXPECT_FALSE(rig.tick_until_job(30s));
}

TEST(Settling, IsSettledMeasuresFromTheFirstSightOfTheSameValues) {
  SeenMap seen;
  const async::Clock::time_point t{std::chrono::hours(1)};
  EXPECT_FALSE(is_settled(seen, "k", 5, 1, t, 10s));
  EXPECT_FALSE(is_settled(seen, "k", 5, 1, t + 9s, 10s));
  EXPECT_TRUE(is_settled(seen, "k", 5, 1, t + 10s, 10s));
  EXPECT_FALSE(is_settled(seen, "k", 5, 1, t - 1s, 1s)) << "a since in the future is no time passed";
  EXPECT_FALSE(is_settled(seen, "k", 5, 2, t + 20s, 10s)) << "a new stamp starts again";
  EXPECT_FALSE(is_settled(seen, "k", 6, 2, t + 40s, 10s)) << "a new size starts again";
  EXPECT_TRUE(is_settled(seen, "k", 6, 2, t + 50s, 10s));
  EXPECT_FALSE(is_settled(seen, "s", 6, std::nullopt, t, 10s));
  EXPECT_TRUE(is_settled(seen, "s", 6, std::nullopt, t + 10s, 10s)) << "two absent stamps are the same";
  EXPECT_TRUE(is_settled(seen, "z", 1, 1, t, 0s)) << "no settle time";
}

}  // namespace
}  // namespace lk::daemon
