/*
 * Runs the upload worker to its end against a test rig, then reads back what it left behind:
 * database rows, the hub's snapshot and events, log lines, files on disk and the requests the
 * service received. Each test queues its jobs and finishes the settings in `in` before the run,
 * because the inputs are moved into the worker. A run ends either because the test gave up its
 * sender, which closes the queue, or because a refused device raises the rig's stop. State needed
 * afterwards is reached through handles shared with the worker.
 */
#include "runner/upload/upload_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/async/mpsc.hpp"
#include "runner/state/device.hpp"
#include "runner/status/problems.hpp"
#include "runner/status/status.hpp"
#include "runner/upload/upload_rig_testing.hpp"
#include "runner/pack/pack_fixtures_testing.hpp"
#include "testing/async.hpp"
#include "testing/hermetic.hpp"

namespace lk::upload {
namespace {

namespace fs = std::filesystem;
using lk::testing::Fault;
using lk::testing::run_async;
using testing::LogCapture;
using testing::Rig;

// Member order matters: `tx` copies the sender out of `channel`, and the constructor then moves
// the receiver from `channel` into `in`, so `channel` has to be declared first.
struct Worker {
  Rig& rig;
  std::pair<async::MpscSender<UploadJob>, async::MpscReceiver<UploadJob>> channel = async::mpsc_channel<UploadJob>();
  async::MpscSender<UploadJob> tx = channel.first;
  UploadWorkerInputs in;
  std::shared_ptr<InFlightSet> in_flight = std::make_shared<InFlightSet>();
  async::ExitCodeCell exit_code = async::make_exit_code_cell();

  explicit Worker(Rig& r) : rig(r), in(std::move(channel.second), r.stop) {
    // Overwrites the pair's own copy of the sender, leaving `tx` as the last one. With a second
    // copy alive, giving up `tx` would not close the queue and the run would wait for more jobs.
    channel.first = nullptr_sender();
    in.send = device_sender(rig.client);
    in.db = rig.db;
    in.hub = rig.hub;
    in.exit_code = exit_code;
    in.in_flight = in_flight;
    in.known_sessions = std::make_shared<KnownSessions>();
    // With a zero interval, `wait_for_ingest` asks for the status again without a real pause.
    in.policy.ingest_poll = std::chrono::nanoseconds(0);
    in.data_dir = rig.dir / "data";
    in.device_state_path = rig.dir / "device.toml";
    // A constant draw keeps retry timing the same from run to run.
    in.jitter = [](std::uint64_t) { return std::uint64_t{0}; };
  }
  // Not a null object: a working sender of a fresh channel whose receiver is already gone.
  // Assigning it to `tx` releases the worker's queue.
  static async::MpscSender<UploadJob> nullptr_sender() { return async::mpsc_channel<UploadJob>().first; }
  // Enters the key before sending, so the worker has a key to remove when the job ends. The key
  // must be taken first, as the send moves the job away.
  void queue(UploadJob job) {
    in_flight->insert(in_flight_key(job));
    tx.send(std::move(job));
  }
};

TEST(UploadWorker, FileStemsAndSessionJobsEndToEnd) {
  Rig rig;
  rig.hub->set_paired("Band");
  const fs::path watched = rig.dir / "watched";
  const auto take = rig.make_file("watched/take.dawproject", 5 << 20, 1);

  StemSong song;
  const fs::path song_dir = watched / "Song";
  fs::create_directories(song_dir);
  test::write_wav(song_dir / "a.wav", test::int_spec(1, 8000, 16), test::signal(800, 1, 16, 2));
  test::write_wav(song_dir / "b.wav", test::int_spec(1, 8000, 16), test::signal(800, 1, 16, 3));
  // A real scan supplies the song, so the row looked up below is under the scanner's own key.
  auto songs = scan_stems_folder(watched, {});
  ASSERT_EQ(songs.size(), 1u);
  song = songs[0];

  const fs::path rec = rig.dir / "rec" / "Bass.wav";
  fs::create_directories(rec.parent_path());
  test::write_wav(rec, test::int_spec(1, 8000, 16), test::signal(8000, 1, 16, 4));
  auto session = std::make_shared<SessionFile>();
  session->name = "Tuesday";
  session->program = SessionProgram::Ardour;
  session->bytes = "<Session/>";
  // This key is the content fingerprint, expected in the "sessionfp:" row and the "fingerprint"
  // field. The job's "skey1" is separate and goes out as "key".
  session->key = std::string(64, 'b');
  SessionRecording r;
  r.source = "Bass.wav";
  r.track = "Bass";
  r.file = rec;
  r.start = 0;
  r.end = 0.5;
  session->recordings = {r};
  SessionJob sjob{"sid1", SessionProgram::Ardour, "skey1", session, 123, 456, 0};

  Worker w(rig);
  w.in.after_upload = rig.dir / "sent";
  // Subscribed before the run, so the events of all three jobs can be read from `rx` afterwards.
  auto [snap, rx] = rig.hub->subscribe_events();
  w.queue(FileJob{take});
  w.queue(StemsJob{song});
  w.queue(sjob);
  w.tx = Worker::nullptr_sender();  // close the queue: the worker ends after the three jobs
  LogCapture log;
  run_async(run_upload_worker(std::move(w.in)));

  EXPECT_EQ(rig.row(take.string())->status, "done");
  EXPECT_EQ(rig.row(song.key)->status, "done");
  EXPECT_EQ(rig.row("session:sid1")->status, "done");
  EXPECT_EQ(w.in_flight->size(), 0u);
  // `is_empty` throws for a missing path, so these two checks also require that the pack folders
  // were created.
  EXPECT_TRUE(fs::is_empty(rig.dir / "data" / "session-tmp"));
  EXPECT_TRUE(fs::is_empty(rig.dir / "data" / "stems-tmp"));
  EXPECT_TRUE(fs::exists(rig.dir / "sent" / "take.dawproject"));
  EXPECT_TRUE(fs::exists(rig.dir / "sent" / "Song" / "a.wav"));
  // The song folder is moved as a whole, not copied.
  EXPECT_FALSE(fs::exists(song_dir));
  EXPECT_EQ(rig.row("sessionfp:" + std::string(64, 'b'))->status, "done");

  const auto uploads = rig.uploads.uploads();
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[1].kind, "stems");
  EXPECT_NE(uploads[1].create_body.find(R"("title":"Song")"), std::string::npos);
  EXPECT_EQ(uploads[2].kind, "session");
  EXPECT_NE(uploads[2].create_body.find(R"("key":"skey1")"), std::string::npos);
  EXPECT_NE(uploads[2].create_body.find(R"("fingerprint":")" + std::string(64, 'b')), std::string::npos);

  // Per job: the state goes to uploading, then the done event, then back to idle; the done
  // events come in queue order.
  std::vector<std::string> order;
  // The worker has ended, so draining without waiting sees everything. Entries that carry no value
  // are skipped.
  while (auto e = rx.try_recv()) {
    if (!e->value) continue;
    if (auto* d = std::get_if<status::DoneEvent>(&*e->value)) order.push_back("done " + d->file);
    if (auto* st = std::get_if<status::StateEvent>(&*e->value)) order.push_back(std::string(status::state_word(st->state)));
  }
  std::vector<std::string> dones;
  for (const auto& x : order)
    if (x.starts_with("done ")) dones.push_back(x);
  EXPECT_EQ(dones, (std::vector<std::string>{"done take.dawproject", "done Song", "done Tuesday"}));
  for (const auto& name : {"take.dawproject", "Song", "Tuesday"}) {
    auto at = std::find(order.begin(), order.end(), std::string("done ") + name);
    ASSERT_NE(at, order.end());
    ASSERT_NE(at, order.begin());
    // `find` returns its end, here `at`, when no "uploading" comes before the done event.
    EXPECT_NE(std::find(order.begin(), at, "uploading"), at) << name;
    ASSERT_NE(at + 1, order.end());
    EXPECT_EQ(*(at + 1), "idle") << name;
  }
  EXPECT_TRUE(log.contains("info larkspire::daemon: take.dawproject: Done { session_id: Some(\"session-up1\")"));
  EXPECT_TRUE(log.contains("info larkspire::daemon: Tuesday: packed 1 recordings"));
  EXPECT_EQ(rig.hub->get_snapshot().state, status::RunnerState::Idle);
}

// The queue stays open here, so the run can end only through the stop that follows the revocation.
TEST(UploadWorker, RevocationMarksTheDeviceStoresTheCodeAndStopsLater) {
  Rig rig;
  rig.hub->set_paired("Band");
  state::DeviceState device;
  device.device_id = testing::kDeviceId;
  device.server = rig.service.url();
  ASSERT_TRUE(state::save_device_state(device, rig.dir / "device.toml"));
  rig.service.inject("POST", "/api/v1/uploads", Fault{.status = 403});
  async::ManualClock clock;
  Worker w(rig);
  w.in.clock = &clock;
  const auto a = rig.make_file("a.dawproject", 10, 1);
  const auto b = rig.make_file("b.dawproject", 10, 2);
  w.queue(FileJob{a});
  w.queue(FileJob{b});
  LogCapture log;
  // `run_async` blocks the test's thread, so another one must move the manual clock. It waits for
  // both the problem and a pending timer: time advanced before the timer exists would not count
  // towards the 300 ms. After 299 ms the stop must still be down; one more millisecond completes
  // the wait.
  std::thread time([&] {
    while (!rig.hub->get_snapshot().problem || clock.pending_timers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(w.exit_code->load(), 3u);
    EXPECT_EQ(rig.hub->get_snapshot().problem->kind, "revoked");
    clock.advance(std::chrono::milliseconds(299));
    // Real time, giving the worker a chance to show a stop raised too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(rig.stop.receiver.get());
    clock.advance(std::chrono::milliseconds(1));
  });
  run_async(run_upload_worker(std::move(w.in)));
  time.join();
  EXPECT_TRUE(rig.stop.receiver.get());
  EXPECT_TRUE((*state::load_device_state(rig.dir / "device.toml"))->revoked);
  EXPECT_EQ(log.count("server refused this device (403)"), 1u);
  EXPECT_EQ(rig.service.count("POST", "/api/v1/uploads"), 1u);  // the second job is never taken
  // After a revocation the key of the current job is kept, unlike after an ordinary failure.
  EXPECT_TRUE(w.in_flight->contains(a.string()));
  EXPECT_EQ(rig.hub->get_snapshot().state, status::RunnerState::Revoked);
}

// A directory is a permanent failure and its row becomes "failed"; a missing path is temporary and
// gets a retry time.
TEST(UploadWorker, TemporaryAndPermanentFailuresOfFileJobs) {
  Rig rig;
  Worker w(rig);
  const fs::path folder = rig.dir / "music" / "folder.dawproject";
  fs::create_directories(folder);
  // `upload_recording` rejects a directory before reaching its own `upsert_file`, so it would not
  // create this row.
  ASSERT_TRUE(state::upsert_file(rig.db, folder.string(), 0, 0));  // as the main loop left it
  w.queue(FileJob{folder});
  w.queue(FileJob{rig.dir / "music" / "gone.dawproject"});
  w.tx = Worker::nullptr_sender();
  w.in.unix_seconds = [] { return std::int64_t{1000}; };
  LogCapture log;
  run_async(run_upload_worker(std::move(w.in)));
  auto row = *rig.row(folder.string());
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.last_error, "not a regular file");
  EXPECT_TRUE(log.contains("error larkspire::daemon: folder.dawproject: upload aborted: not a regular file"));
  // The failed `lstat_path` returns before the row is written, so none exists.
  EXPECT_FALSE(rig.row((rig.dir / "music" / "gone.dawproject").string()));
  EXPECT_TRUE(log.contains("error larkspire::daemon: gone.dawproject: temporary failure: stat: No such file"));
  auto problem = rig.hub->get_snapshot().problem;
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->action, "check_folder");
  // The fixed time 1000 plus the default `waiting_retry_secs` of 300.
  EXPECT_EQ(problem->retry_at, status::timestamp_text(1300));
  EXPECT_EQ(w.in_flight->size(), 0u);
}

TEST(UploadWorker, HoldsAndRefusalsMapToRowsAndProblems) {
  struct Case {
    Fault fault;
    const char* status;
    const char* problem_kind;  // "" for none
  };
  const Case cases[] = {
      {Fault{.status = 402, .body = std::string(R"({"message":"Plan full"})")}, "onhold", "plan"},
      {Fault{.status = 413, .body = std::string(R"({"error":"quota_exceeded"})")}, "onhold", "storage"},
      {Fault{.status = 426, .body = std::string("{}")}, "onhold", "update"},
      {Fault{.status = 400, .body = std::string("bad thing")}, "failed", ""},
  };
  for (const Case& c : cases) {
    // A new rig per case keeps rows, problems and injected faults from carrying over.
    Rig rig;
    rig.hub->set_paired("Band");
    rig.service.inject("POST", "/api/v1/uploads", c.fault);
    Worker w(rig);
    const auto file = rig.make_file("x.dawproject", 10);
    w.queue(FileJob{file});
    w.tx = Worker::nullptr_sender();
    run_async(run_upload_worker(std::move(w.in)));
    EXPECT_EQ(rig.row(file.string())->status, c.status) << c.fault.status;
    auto problem = rig.hub->get_snapshot().problem;
    // False for the empty string, so the 400 case makes no check of the problem.
    if (*c.problem_kind) {
      ASSERT_TRUE(problem) << c.fault.status;
      EXPECT_EQ(problem->kind, c.problem_kind);
    }
    if (c.fault.status == 400) {
      // The server's plain text "bad thing" is shown with a capital and a full stop.
      EXPECT_EQ(rig.hub->get_snapshot().last->message, "Bad thing.");
    }
  }
}

// The state database fails under the worker (its disk gives I/O errors): the user is told
// about this computer's disk, not sent to wait for the internet, and nothing goes out without
// its record.
TEST(UploadWorker, AFailingStateDatabaseIsThisComputersProblem) {
  Rig rig;
  rig.hub->set_paired("Band");
  Worker w(rig);
  const auto file = rig.make_file("x.dawproject", 10);
  // A directory now occupies the path of SQLite's rollback journal. It is made after the rig and
  // the test file are ready.
  fs::create_directory(rig.dir / "state.db-journal");  // every statement now fails with an I/O error
  w.queue(FileJob{file});
  w.tx = Worker::nullptr_sender();
  w.in.unix_seconds = [] { return std::int64_t{1000}; };
  run_async(run_upload_worker(std::move(w.in)));
  const auto snap = rig.hub->get_snapshot();
  ASSERT_TRUE(snap.problem);
  EXPECT_EQ(snap.problem->kind, "file");
  EXPECT_EQ(snap.problem->message,
            "Larkspire can't save its upload records on this computer: the disk is read-only or not working. Your "
            "recordings are safe and are sent once the disk works again.");
  EXPECT_EQ(snap.problem->action, "retry");
  EXPECT_EQ(snap.problem->retry_at, status::timestamp_text(1300));
  EXPECT_NE(snap.state, status::RunnerState::WaitingNetwork);
  // `upsert_file` fails before the create request is built, so the service hears nothing.
  EXPECT_TRUE(rig.upload_requests().empty());
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace lk::upload
