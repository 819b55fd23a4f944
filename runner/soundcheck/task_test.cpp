/*
 * Runs the real task on a thread of its own against a fake web service, a fake link and a clock
 * that moves only when a test advances it. Rig owns these parts and steps the task: a test waits
 * until the task has armed a timer, advances the clock by that wait, and looks at the requests,
 * the hub's snapshot or the files. Replies are scripted per route and may be changed while the
 * task runs. Setup such as the capabilities mostly comes before start(), because the first round
 * may begin at once.
 */
#include "runner/soundcheck/task.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "runner/api/session.hpp"
#include "runner/setup/checklist.hpp"
#include "runner/soundcheck/engine_testing.hpp"
#include "runner/state/keystore.hpp"
#include "runner/status/status.hpp"
#include "testing/async.hpp"
#include "testing/deadline_clock.hpp"
#include "testing/fake_service.hpp"
#include "testing/log_capture.hpp"
#include "testing/hermetic.hpp"

namespace lk::soundcheck {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Duration = async::Clock::duration;
using lk::testing::Fault;
using lk::testing::FakeService;
using lk::testing::LoggedRequest;
using lk::testing::Reply;
using lk::testing::eventually;
using testing::FakeLink;
using testing::audio_tracks;

constexpr const char* kDeviceId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr std::int64_t kSecond = 1'000'000'000;
// The fixed file time, in nanoseconds, that the task gets through file_now. The template test
// stamps its files from one second later onwards.
constexpr std::int64_t kWall = 1'700'000'000 * kSecond;

// Only the capabilities differ between tests; the other fields are filler.
api::Meta meta_with(std::vector<std::string> capabilities) {
  api::Meta m;
  m.server_version = "2.4.0";
  m.api_version = 3;
  m.min_runner_version = "0.1.0";
  m.capabilities = std::move(capabilities);
  return m;
}

// The fake service's scripted replies to one route: the queued ones first, then the default.
class Script {
 public:
  explicit Script(Reply fallback) : fallback_(std::move(fallback)) {}
  void push(Reply r) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(r));
  }
  void set_default(Reply r) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(r);
  }
  Reply next() {
    std::lock_guard lock(mu_);
    // The default is copied, not used up, so it answers any number of requests once the queue is
    // empty.
    if (queued_.empty()) return fallback_;
    Reply r = std::move(queued_.front());
    queued_.pop_front();
    return r;
  }

 private:
  // Guards the replies, as a test may change them while a route handler takes the next one.
  std::mutex mu_;
  std::deque<Reply> queued_;
  Reply fallback_;
};

// The test side of one running task. The route handlers and the completion handler keep a pointer
// to the Rig, so it must stay in place and outlive the thread, which the destructor sees to.
struct Rig {
  explicit Rig(bool with_home = true) : key(*state::generate_device_key()) {
    svc.register_device(kDeviceId, key.public_key());
    client = std::make_shared<api::DeviceClient>(*api::new_api_client(svc.url()), kDeviceId, key);
    hub = status::new_status_hub(svc.url());
    svc.route_authed("POST", kSyncPath, [this](const LoggedRequest&) { return sync.next(); });
    svc.route_authed("POST", kBackupPath, [this](const LoggedRequest&) { return backup.next(); });
    if (with_home) home = lk::testing::sandbox().home;
    // The link starts disconnected; a test that needs tracks sets its own state before start().
    link->set({.connected = false});
  }
  ~Rig() {
    // A Rig that was never started has no thread to stop.
    if (!thread_.joinable()) return;
    // The order matters: the stop ends the task, and only then is the guard dropped so that run()
    // can return and the join can finish. Joining with the guard still held would block for good.
    async::raise_stop(*stop.sender);
    EXPECT_TRUE(eventually([&] { return done_.load(); }));
    guard_.reset();
    thread_.join();
  }

  void start() {
    SoundcheckTaskInputs in(stop.receiver);
    in.home = home;
    in.client = [c = client] { return c; };
    in.hub = hub;
    in.link = link;
    // No capture is ever made here, so levels can come only from the fake link's meters.
    in.factory = {};
    in.clock = &clock;
    // The first callable answers false, and the take-key tests expect the outcome "file" with it.
    in.desktop = setup::DesktopShortcuts{[] { return false; }, {}, {}};
    in.file_now = [] { return kWall; };
    asio::co_spawn(ctx_, run_soundcheck_task(std::move(in)), [this](std::exception_ptr e) {
      // Stored before done_, so a thread that sees done_ true can read failed_ without a lock.
      failed_ = e;
      done_ = true;
    });
    thread_ = std::thread([this] { ctx_.run(); });
  }
  // Waits until the task sleeps (how long) or has ended (none).
  std::optional<Duration> next_wait() {
    EXPECT_TRUE(eventually([&] { return done_.load() || clock.pending_timers() > 0; }));
    if (done_) {
      // An ended task must have returned normally; an exception that escaped it fails the test
      // here.
      EXPECT_FALSE(failed_);
      return std::nullopt;
    }
    return clock.armed_wait();
  }
  // Lets the present sleep pass; the next one.
  std::optional<Duration> cycle() {
    auto w = next_wait();
    if (!w) return w;
    // Advancing by exactly the armed wait makes it due without skipping past the following one, so
    // one call covers one round.
    clock.advance(*w);
    return next_wait();
  }
  // Cycles until `pred` holds (at most `n` times).
  template <class P>
  bool cycle_until(P pred, int n = 2000) {
    // The condition is checked before each cycle and once more after the last. The default of 2000
    // cycles at 100 ms is 200 s on the fake clock, though far less in real time. An ended task
    // gives up at once.
    for (int k = 0; k < n; ++k) {
      if (pred()) return true;
      if (!cycle()) return false;
    }
    return pred();
  }
  std::optional<status::SoundInfo> record() const { return hub->get_snapshot().sound_check; }
  std::vector<json::Value> sync_bodies() const {
    std::vector<json::Value> out;
    for (const auto& r : svc.requests_to("POST", kSyncPath)) out.push_back(*json::parse_strict(r.body));
    return out;
  }
  bool done() const { return done_; }

  lk::testing::LoggerCapture log{kSoundcheckTarget};
  FakeService svc;
  state::DeviceKey key;
  std::shared_ptr<api::DeviceClient> client;
  std::shared_ptr<status::StatusHub> hub;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::optional<fs::path> home;
  lk::testing::DeadlineClock clock;
  async::StopSignal stop = async::make_stop_signal();
  Script sync{Reply::json("{}")};
  Script backup{Reply::json(R"({"ok":true,"version":1})")};

 private:
  asio::io_context ctx_;
  // Keeps run() going while no handler is ready. It has to be declared after ctx_, which its
  // initializer uses.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ctx_);
  std::atomic<bool> done_{false};
  std::exception_ptr failed_;
  std::thread thread_;
};

TEST(SoundcheckTask, WithoutAHomeFolderItEndsAtOnce) {
  Rig rig(false);
  rig.hub->set_server_meta(meta_with({"soundcheck"}));
  rig.start();
  // No wait means that the task has ended, not that it is still busy.
  EXPECT_EQ(rig.next_wait(), std::nullopt);
  EXPECT_EQ(rig.record(), std::nullopt);
  EXPECT_EQ(rig.svc.count("POST", kSyncPath), 0u);
}

TEST(SoundcheckTask, NothingHappensWithoutTheCapability) {
  Rig rig;
  rig.sync.set_default(Reply::json(R"({"active":true,"check_id":7})"));
  rig.start();
  EXPECT_EQ(rig.next_wait(), Duration(60s));  // no version document yet
  rig.hub->set_server_meta(meta_with({"setup_check"}));
  EXPECT_EQ(rig.cycle(), Duration(60s));
  EXPECT_EQ(rig.svc.count("POST", kSyncPath), 0u);
  EXPECT_EQ(rig.record(), std::nullopt);
  // Once the word is listed, the first pass syncs at once.
  rig.hub->set_server_meta(meta_with({"soundcheck"}));
  EXPECT_EQ(rig.cycle(), Duration(100ms));  // the reply started a check
  EXPECT_EQ(rig.svc.count("POST", kSyncPath), 1u);
  // The report was built before the reply created the check, so it shows the engine without a
  // wizard.
  EXPECT_EQ(rig.sync_bodies().at(0).find("link")->boolean, false);
  // The link is down: the check is blocked.
  rig.cycle();
  auto rec = rig.record();
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->active);
  EXPECT_EQ(rec->phase, "no_tracks");
  EXPECT_EQ(rec->why, "no_link");
  EXPECT_TRUE(rec->relaying);
}

TEST(SoundcheckTask, SyncEveryFiveSecondsAtMost) {
  Rig rig;
  rig.hub->set_server_meta(meta_with({"soundcheck"}));
  // The server asks for 30 s, but sync_period caps an idle engine at 5 s. With the first sync at
  // time 0, nine waits of 500 ms reach 4.5 s and the tenth makes the next one due.
  rig.sync.set_default(Reply::json(R"({"poll_ms":30000})"));
  rig.start();
  EXPECT_EQ(rig.next_wait(), Duration(500ms));
  EXPECT_EQ(rig.svc.count("POST", kSyncPath), 1u);
  for (int k = 0; k < 9; ++k) rig.cycle();  // 4.5 s
  EXPECT_EQ(rig.svc.count("POST", kSyncPath), 1u);
  rig.cycle();  // 5 s
  EXPECT_EQ(rig.svc.count("POST", kSyncPath), 2u);
}

TEST(SoundcheckTask, FailuresOfTheSync) {
  Rig rig;
  rig.hub->set_server_meta(meta_with({"soundcheck"}));
  // Set up before start(), so the very first sync meets it.
  rig.svc.inject("POST", kSyncPath, Fault{.status = 500, .body = std::string("oops")});
  rig.start();
  EXPECT_EQ(rig.next_wait(), Duration(500ms));  // the loop goes on
  EXPECT_EQ(rig.log.lines(),
            std::vector<std::string>{"debug larkspire::soundcheck: sound check sync failed: server returned HTTP 500: oops"});
  // A 404 holds the whole loop for 300 s.
  rig.sync.push(Reply::json(R"({"poll_ms":100})"));
  rig.cycle_until([&] { return rig.svc.count("POST", kSyncPath) == 2; });
  rig.svc.inject("POST", kSyncPath, Fault{.status = 404, .body = std::string("no")});
  std::optional<Duration> wait;
  for (int k = 0; k < 20 && wait != Duration(300s); ++k) wait = rig.cycle();
  EXPECT_EQ(wait, Duration(300s));
  const std::size_t syncs = rig.svc.count("POST", kSyncPath);
  rig.clock.advance(299s);
  // A short real pause gives the task's thread the chance to send a sync if it woke too early.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.svc.count("POST", kSyncPath), syncs);
  EXPECT_EQ(rig.clock.armed_wait(), Duration(1s));
  rig.clock.advance(1s);
  // After the long sleep the round goes on to its ordinary wait, so the next sync comes one round
  // later.
  EXPECT_EQ(rig.next_wait(), Duration(500ms));
  // Still the one line from the HTTP 500: a 404 is not logged.
  EXPECT_EQ(rig.log.lines().size(), 1u);
}

TEST(SoundcheckTask, TakeKeyIsInstalledOncePerKey) {
  Rig rig;
  rig.hub->set_server_meta(meta_with({"soundcheck"}));
  rig.sync.set_default(Reply::json(R"({"take_key":"F9","poll_ms":100})"));
  rig.start();
  const fs::path file = setup::take_key_file(*rig.home);
  // The first reply brings the key and the second round installs it ahead of its own sync, so two
  // syncs mean that the file has been written.
  ASSERT_TRUE(rig.cycle_until([&] { return rig.svc.count("POST", kSyncPath) >= 2; }));
  rig.cycle();
  EXPECT_EQ(lk::testing::read_file(file), "F9\nfile\n");
  ASSERT_TRUE(rig.hub->get_snapshot().take_key.has_value());
  EXPECT_EQ(*rig.hub->get_snapshot().take_key, (status::TakeKey{"F9", "file"}));
  fs::remove(file);  // the same key again is not installed again
  const std::size_t syncs = rig.svc.count("POST", kSyncPath);
  // Two more syncs give the task further replies with F9 and a full round to act on them; the file
  // has to stay away.
  ASSERT_TRUE(rig.cycle_until([&] { return rig.svc.count("POST", kSyncPath) >= syncs + 2; }));
  rig.cycle();
  EXPECT_FALSE(fs::exists(file));
  rig.sync.set_default(Reply::json(R"({"take_key":"F10","poll_ms":100})"));
  ASSERT_TRUE(rig.cycle_until([&] { return fs::exists(file); }));
  EXPECT_EQ(lk::testing::read_file(file), "F10\nfile\n");
}

// A restarted service is sent the key it saved before: the snapshot names the key again with
// the outcome the install that saved it gave, so the setup checklist and Bitwig's guide show
// it; the file is not written again.
TEST(SoundcheckTask, AKeySavedBeforeARestartIsPublishedAgain) {
  Rig rig;
  const fs::path file = setup::take_key_file(*rig.home);
  // The first line is the key and the second is the outcome of its install, the same form that a
  // fresh install leaves.
  lk::testing::write_file(file, "F9\nfile\n");
  const auto written = fs::last_write_time(file);
  rig.hub->set_server_meta(meta_with({"soundcheck"}));
  rig.sync.set_default(Reply::json(R"({"take_key":"F9","poll_ms":100})"));
  rig.start();
  ASSERT_TRUE(rig.cycle_until([&] { return rig.hub->get_snapshot().take_key.has_value(); }));
  const auto snapshot = rig.hub->get_snapshot();
  EXPECT_EQ(*snapshot.take_key, (status::TakeKey{"F9", "file"}));
  // An unchanged time shows that the file was not rewritten, which its contents alone could not
  // tell.
  EXPECT_EQ(fs::last_write_time(file), written);
  const auto item = setup::take_key_check(snapshot);
  EXPECT_EQ(item.reason, "The take key (F9) is saved, but this desktop can't set it up by itself.");
  EXPECT_EQ(item.fix, "Set the key F9 to run the command: larkspire take");
}

void set_mtime(const fs::path& p, std::int64_t nanos) {
  // Splits the nanoseconds into the two fields of timespec: kWall plus one second gives 1700000001
  // s and 0 ns. The value must not be negative, or the remainder would be no valid tv_nsec.
  const timespec t{static_cast<time_t>(nanos / kSecond), static_cast<long>(nanos % kSecond)};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(SoundcheckTask, CheckWalksTracksAndBacksUpTheTemplate) {
  Rig rig;
  rig.hub->set_server_meta(meta_with({"soundcheck"}));
  rig.link->set({.connected = true,
                 .busy = {true, false},
                 .inputs = audio_tracks({{0, "Vocals"}, {1, "Guitar"}}),
                 .meters = proglink::Meters{true, {{0, 106, 100, true}, {1, 106, 100, true}}}});
  // This reply repeats for each sync, so the task is told to rename track 1 again and again; the
  // test expects a single rename on the link.
  rig.sync.set_default(Reply::json(R"({"active":true,"check_id":7,"assign":[{"i":1,"rename_to":"Lead"}]})"));
  // One reply for each save below, in the order of wants: too big, refused without a text, refused
  // with an empty text, and accepted.
  rig.backup.push(Reply::json("", 413));
  rig.backup.push(Reply::json(R"({"ok":false})"));
  rig.backup.push(Reply::json(R"({"ok":false,"error":""})"));
  rig.backup.push(Reply::json(R"({})"));
  rig.start();

  ASSERT_TRUE(rig.cycle_until([&] { return rig.record() && rig.record()->phase == "all_done"; }));
  EXPECT_EQ(rig.link->calls().renames,
            (std::vector<std::tuple<std::uint32_t, std::string, std::string>>{{1, "Guitar", "Lead"}}));
  // The engine stays at all_done until it is confirmed, and only then asks for the template.
  rig.hub->queue_sound_check_command(status::SoundCommand::Confirm, 0);
  ASSERT_TRUE(rig.cycle_until([&] { return rig.record()->phase == "save_template"; }));

  const fs::path folder = bitwig_templates_folder(*rig.home) / "Band.bwtemplate";
  std::int64_t saved = kWall;
  auto save = [&] {
    // Each save is one second newer than the last, starting after kWall, so every retry has a
    // fresh change to find.
    saved += kSecond;
    lk::testing::write_file(folder / "template.bwproject", "PRJ");
    set_mtime(folder / "template.bwproject", saved);
  };
  struct Want {
    std::string phase;
    std::optional<std::string> error;
  };
  const std::vector<Want> wants = {
      {"upload_failed", "the server says the template is too big"},
      {"upload_failed", "the server refused it"},
      {"upload_failed", ""},
      {"uploaded", std::nullopt},
  };
  for (std::size_t k = 0; k < wants.size(); ++k) {
    SCOPED_TRACE(k);
    save();
    ASSERT_TRUE(rig.cycle_until([&] { return rig.record()->phase == wants[k].phase; }));
    auto rec = rig.record();
    EXPECT_EQ(rec->error, wants[k].error);
    if (wants[k].phase == "uploaded") {
      // The reply was an empty object, so version and unchanged take their defaults.
      EXPECT_EQ(rec->version, 0u);
      EXPECT_EQ(rec->unchanged, false);
      EXPECT_EQ(rec->template_name, "Band");
    } else {
      rig.hub->queue_sound_check_command(status::SoundCommand::Retry, 0);
      // Waits for the retry to take effect before the next save, so that this save is made while
      // the engine is looking for one.
      ASSERT_TRUE(rig.cycle_until([&] { return rig.record()->phase == "save_template"; }));
    }
  }
  const auto uploads = rig.svc.requests_to("POST", kBackupPath);
  // Four saves make four uploads: a failed one is not sent again by itself.
  ASSERT_EQ(uploads.size(), 4u);
  // The three bytes "PRJ" become the four base64 characters "UFJK", without padding.
  EXPECT_EQ(uploads.back().body,
            R"({"files":[{"b64":"UFJK","name":"template.bwproject"}],"interface":"","program":"bitwig",)"
            R"("program_version":"","template":"Band"})");
  // Every sync while relaying carried the levels gathered since the one before, once.
  std::size_t with_levels = 0;
  for (const auto& body : rig.sync_bodies()) {
    if (const auto* levels = body.find("levels")) {
      ++with_levels;
      EXPECT_LE(levels->items.size(), 80u);
    }
  }
  // Keeps the loop above from passing merely because no body carried levels.
  EXPECT_GT(with_levels, 0u);
}

TEST(SoundcheckTask, ACommandWakesTheTask) {
  Rig rig;
  rig.hub->set_server_meta(meta_with({"soundcheck"}));
  rig.start();
  EXPECT_EQ(rig.next_wait(), Duration(500ms));
  const auto before = rig.clock.now();
  const std::size_t timers = rig.clock.pending_timers();
  // A single timer shows that the task is in its wait, so the command meets it asleep.
  ASSERT_EQ(timers, 1u);
  rig.hub->queue_sound_check_command(status::SoundCommand::Confirm, 0);
  // The task runs a pass without any time passing, and sleeps again.
  EXPECT_TRUE(eventually([&] { return rig.hub->take_sound_commands().empty() && rig.clock.pending_timers() == 1; }));
  // The clock stood still, so it was the command and not the timer that ended the 500 ms wait.
  EXPECT_EQ(rig.clock.now(), before);
}

}  // namespace
}  // namespace lk::soundcheck
