/*
 * Drives the task, or its step directly, with a fake extension on the other end of the link and a
 * clock that moves only when a test advances it. The fixture runs the coroutine on its own thread;
 * tests queue commands in the hub, let one pass run and then compare the published records, the
 * requests the extension received and what a recording care was told. A pending timer is the sign
 * that the task is idle, so tests wait for one before they change shared state. Log checks go
 * through a sink attached to the task's logger.
 */
#include "runner/proglink/task.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

#include "common/async/blocking.hpp"
#include "runner/state/dirs.hpp"
#include <openssl/crypto.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "common/log/log.hpp"
#include "testing/async.hpp"
#include "testing/fake_extension.hpp"
#include "testing/hermetic.hpp"

namespace lk::proglink {
namespace {

using lk::testing::eventually;

using namespace std::chrono_literals;
using testing::ExtensionReply;
using testing::FakeExtension;

// The lines of the "larkspire::proglink" logger while it lives, as "level target: message".
class ProglinkLog {
 public:
  // The pattern gives lines such as "info larkspire::proglink: program link file: Installed".
  // Create the object before the task starts, or the first pass's lines are missed.
  ProglinkLog() {
    sink_->set_pattern("%l %n: %v");
    log::logger(kProglinkTarget).sinks().push_back(sink_);
  }
  // The logger outlives this object, so the sink is taken out again and later tests do not write
  // into it.
  ~ProglinkLog() {
    auto& sinks = log::logger(kProglinkTarget).sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // Counts exact matches of the whole line; the line end that the formatter appends is cut off
  // first.
  std::size_t count(const std::string& line) const {
    auto lines = sink_->last_formatted();
    std::size_t n = 0;
    for (auto& l : lines) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      n += l == line;
    }
    return n;
  }

 private:
  // The ring keeps the last 64 lines and drops older ones, so counts hold only for tests that log
  // less than that.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

constexpr const char* kToday = "2024-05-01";

std::string status_json(std::string_view project, bool managed, bool take_active = false) {
  nlohmann::json j{{"ok", true},    {"project", project},         {"managed", managed},
                   {"takes", 0},    {"take_active", take_active}, {"recording", false}};
  return j.dump();
}

const std::string kTracksWithInputs =
    R"({"ok":true,"tracks":[{"i":0,"name":"Kick","audioInput":true},{"i":1,"name":"Vox","audioInput":true}]})";


// Counts only from index `from` on. Tests take the list's size before an action, so with three
// earlier requests `from` is 3 and those at 0 to 2 are left out.
std::size_t count_of(const std::vector<testing::ExtensionRequest>& reqs, std::size_t from, std::uint8_t cmd) {
  std::size_t n = 0;
  for (std::size_t i = from; i < reqs.size(); ++i) n += reqs[i].command == cmd;
  return n;
}

// A care that records what the step hands it.
struct CareLog {
  std::mutex mu;
  std::vector<std::vector<std::string>> folders;
  std::vector<std::string> ended;  // "project|date|band|now"
  std::vector<LinkCareInput> ticks;
  std::vector<status::BitwigRequest> requests;
  std::vector<bool> exports;
  // How many of the coming ticks throw; each throwing tick takes one off.
  int throw_next = 0;
};

class RecordingCare final : public LinkCare {
 public:
  explicit RecordingCare(std::shared_ptr<CareLog> log) : log_(std::move(log)) {}
  void care_folders(const std::vector<std::string>& folders) override {
    std::lock_guard lock(log_->mu);
    log_->folders.push_back(folders);
  }
  void care_ended_session(const std::string& project, const std::string& date, const std::string& band,
                          std::int64_t now) override {
    std::lock_guard lock(log_->mu);
    log_->ended.push_back(project + "|" + date + "|" + band + "|" + std::to_string(now));
  }
  status::BitwigInfo care_tick(const LinkCareInput& in, std::vector<status::BitwigRequest> requests,
                               const std::function<bool(std::string_view)>& open_export) override {
    bool export_asked = false;
    {
      std::lock_guard lock(log_->mu);
      // Throws before anything is recorded, so a failed tick leaves no entry in ticks or requests.
      if (log_->throw_next > 0) {
        --log_->throw_next;
        throw std::runtime_error("care broke");
      }
      log_->ticks.push_back(in);
      for (auto& r : requests) {
        export_asked = export_asked || std::holds_alternative<status::ExportName>(r);
        log_->requests.push_back(r);
      }
    }
    // Runs outside the log's mutex, so a test that polls the log is not held up while the end
    // request is under way. The name passed is arbitrary, since the step's callback ignores it.
    if (export_asked) {
      bool ok = open_export("whatever");
      std::lock_guard lock(log_->mu);
      log_->exports.push_back(ok);
    }
    status::BitwigInfo info;
    // A mark by which a test can tell that the published record came from this care.
    info.ask_trial = true;
    return info;
  }

 private:
  std::shared_ptr<CareLog> log_;
};

// An installer that gives `outcome` at the first check of each detection, as the real one does.
LinkInstaller once_per_detection(InstallOutcome outcome) {
  return [outcome](bool& checked, bool detected, const std::optional<std::filesystem::path>&) {
    // Traced: the first detected pass gives the outcome and sets the flag; further detected passes
    // give nothing; an undetected pass clears the flag, so the next detection gives the outcome
    // again.
    if (!detected || checked) {
      checked = checked && detected;
      return std::optional<InstallOutcome>();
    }
    checked = true;
    return std::optional<InstallOutcome>(outcome);
  };
}

// Owns the whole setup around one running task. Tests prepare the hub and the installer, then call
// start(), and from there move time with pass().
class LinkTask : public ::testing::Test {
 protected:
  // Also called by a test to get a fresh hub and link in mid-test; the connector, the fake
  // extension and the clock stay the same.
  void SetUp() override {
    hub = status::new_status_hub("");
    link = new_program_link([this] { return connect_program_link(connector); }, clock,
                            [this] { return unix.load(); });
  }
  // Does nothing when no task was started or it was already joined, so tests may call it
  // themselves. A thread left joinable would terminate the process on destruction.
  void TearDown() override {
    if (thread.joinable()) {
      async::raise_stop(*stop.sender);
      thread.join();
    }
  }

  // Replaces the whole setup record, so false removes Bitwig from the detected programs; the
  // folder given here is the one the care is later expected to receive.
  void detect(bool on) {
    status::Setup s;
    if (on) s.detected.push_back(status::SetupFound{"bitwig", "Bitwig Studio", {}, {"/projects/bitwig"}});
    hub->set_setup_report(s);
  }
  void set_band(std::string band) {
    state::DeviceState d;
    d.paired = true;
    d.band_confirmed = true;
    d.band_name = std::move(band);
    hub->set_device(d, std::nullopt, "");
  }

  // Returns once the first pass is over, so whatever that pass should see has to be set up before
  // the call.
  void start(LinkCareHandle care = nullptr) {
    // The wake-up receiver is taken before the thread starts, so a command queued right after
    // start() is not lost.
    LinkTaskInputs in(stop.receiver, hub->watch_signal(status::WakeSignal::Link));
    in.link = link;
    in.hub = hub;
    in.care = std::move(care);
    in.home = home;
    in.clock = &clock;
    in.unix_now = [this] { return unix.load(); };
    in.today = [] { return std::string(kToday); };
    // Looks up the installer at each call, so a test can swap it between passes. Holding
    // install_gate stops a pass here, before it takes the hub's queues.
    in.install = [this](bool& checked, bool detected, const std::optional<std::filesystem::path>& h) {
      std::lock_guard gate(install_gate);
      return installer(checked, detected, h);
    };
    thread = std::thread([in = std::move(in)]() mutable { lk::testing::run_async(run_program_link_task(std::move(in)), 2); });
    asleep();
  }
  // The task waits for its next pass (its 2 s timer is armed).
  void asleep() { ASSERT_TRUE(eventually([&] { return clock.pending_timers() > 0; })); }
  // Two seconds equal kLinkTaskPeriod, so the armed timer comes due and one pass runs.
  void pass() {
    clock.advance(2s);
    asleep();
  }
  // The extension connects; the next attempt (at most 8 s of passes later) takes it.
  void connect_extension() {
    ASSERT_TRUE(ext.connect());
    // Five passes of 2 s make 10 s, enough for the longest wait of 8 s with one pass to spare; the
    // loop ends as soon as the link is connected.
    for (int i = 0; i < 5 && !link_info(*link).connected; ++i) pass();
    ASSERT_TRUE(link_info(*link).connected);
  }
  std::optional<status::LinkInfo> published() { return hub->get_snapshot().program_link; }
  // The extension shows today's managed session with two tracks that have inputs.
  void script_todays_session(bool with_end = false) {
    ext.reply_always(kCmdStatus, {status_json("2024-05-01 The Band", true)});
    ext.reply_always(kCmdListing, {kTracksWithInputs});
    ext.reply_always(kCmdArmTracks, {R"({"ok":true,"armed":2})"});
    if (with_end)
      ext.reply_always(kCmdEndSession, {R"({"ok":true,"saved":true,"project":"2024-05-01 The Band"})"});
  }

  // Declared before the fake extension, which is built from this connector's data folder.
  LinkConnector connector{state::dirs_for_name(state::kProgramName)->data};
  FakeExtension ext{connector.data_dir};
  async::ManualClock clock;
  // Midnight UTC of 2024-05-01, the same day as kToday: 19844 days of 86400 s.
  std::atomic<std::int64_t> unix{1'714'521'600};
  std::shared_ptr<status::StatusHub> hub;
  ProgramLinkHandle link;
  std::optional<std::filesystem::path> home = lk::testing::sandbox().home;
  // Gives no outcome and leaves the flag unset, so no restart is asked for and the check comes
  // round again in each detected pass.
  LinkInstaller installer = [](bool&, bool, const std::optional<std::filesystem::path>&) {
    return std::optional<InstallOutcome>();
  };
  // Guards the calls to the installer and doubles as a brake with which a test can hold a pass.
  std::mutex install_gate;
  async::StopSignal stop = async::make_stop_signal();
  std::thread thread;
};

TEST_F(LinkTask, BitwigNotDetectedPublishesNothingAndDropsQueuedRequests) {
  detect(true);
  // Both records are put in place first, so their absence after the first pass shows that it
  // removed them.
  hub->set_program_link(status::LinkInfo{});
  hub->set_bitwig(status::BitwigInfo{});
  detect(false);
  hub->queue_link_command(status::LinkCommand::TakeToggle);
  hub->queue_bitwig_request(status::TrialAnswer{true});
  start();
  EXPECT_FALSE(hub->get_snapshot().program_link);
  EXPECT_FALSE(hub->get_snapshot().bitwig);
  // The task took both queues although it ran no step, so nothing waits for a later detection.
  EXPECT_TRUE(hub->take_link_commands().empty());
  EXPECT_TRUE(hub->take_bitwig_requests().empty());
  EXPECT_FALSE(std::filesystem::exists(connector.data_dir / "program-link.port"));  // no attempt made

  detect(true);
  pass();
  ASSERT_TRUE(published());
  EXPECT_EQ(published()->phase, "none");
  EXPECT_FALSE(hub->get_snapshot().bitwig);  // no care
  EXPECT_TRUE(std::filesystem::exists(connector.data_dir / "program-link.port"));
  ASSERT_TRUE(ext.connect());
  // Ten seconds of passes let the link connect, so a toggle that had survived would have reached
  // the extension by now.
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(count_of(ext.requests(), 0, kCmdTakeToggle), 0u);  // the dropped command never ran
}

TEST_F(LinkTask, CommandsWakeTheTaskAndRunInQueueOrderWithoutAPoll) {
  script_todays_session();
  detect(true);
  start();
  connect_extension();

  // One command, no time passing: the wake-up alone runs it.
  auto from = ext.requests().size();
  hub->queue_link_command(status::LinkCommand::SessionHandback);
  ASSERT_TRUE(eventually([&] { return published()->notice && published()->notice->kind == "handed_back"; }));
  EXPECT_EQ(published()->phase, "handed_back");
  asleep();

  // Two commands queued while a pass is under way run in that pass, in order: the takeover
  // (status, engine, listing, arm), then the hand-back (status).
  {
    // The pass started by the advance stops at the gate. Both commands are queued while it waits
    // there, and it takes them together once the block ends.
    std::unique_lock gate(install_gate);
    clock.advance(2s);
    from = ext.requests().size();
    hub->queue_link_command(status::LinkCommand::SessionTakeover);
    hub->queue_link_command(status::LinkCommand::SessionHandback);
  }
  // Five requests are expected: four for the takeover and one for the hand-back.
  ASSERT_TRUE(eventually([&] { return ext.requests().size() >= from + 5; }));
  auto reqs = ext.requests();
  std::vector<std::uint8_t> cmds;
  // Only the first five are compared, because the wake-up from queueing may bring another pass
  // with a poll of its own.
  for (std::size_t i = from; i < from + 5; ++i) cmds.push_back(reqs[i].command);
  EXPECT_EQ(cmds, (std::vector<std::uint8_t>{kCmdStatus, kCmdActivateEngine, kCmdListing, kCmdArmTracks, kCmdStatus}));
  ASSERT_TRUE(eventually([&] { return published()->notice && published()->notice->kind == "handed_back"; }));
}

TEST_F(LinkTask, AStepWithCommandsRunsNoPoll) {
  ext.reply_always(kCmdStatus, {status_json("2024-05-01 The Band", true)});
  link_poll(*link, {kToday, "", ""});  // opens the listener
  ASSERT_TRUE(ext.connect());
  // Moves past the wait between connection attempts, so the next poll tries again and finds the
  // extension.
  clock.advance(8s);
  link_poll(*link, {kToday, "", ""});
  ASSERT_TRUE(link_info(*link).connected);
  auto from = ext.requests().size();
  LinkStepInput in;
  in.ctx = {kToday, "", ""};
  // No task runs here; the step is called on the test's thread. Three commands give three status
  // requests, and a poll on top would make it four.
  in.commands = {LinkCommandCode::session_handback, LinkCommandCode::session_takeover,
                 LinkCommandCode::session_handback};
  auto out = link_care_step(*link, nullptr, std::move(in));
  EXPECT_EQ(count_of(ext.requests(), from, kCmdStatus), 3u);  // one per command
  EXPECT_EQ(out.info.phase, "handed_back");
  EXPECT_FALSE(out.bitwig);
  from = ext.requests().size();
  (void)link_care_step(*link, nullptr, LinkStepInput{{kToday, "", ""}, {}, {}, {}, 0});
  EXPECT_EQ(count_of(ext.requests(), from, kCmdStatus), 1u);  // the poll
}

TEST_F(LinkTask, TheExtensionIsCheckedOncePerDetection) {
  ProglinkLog log;
  // The real installer, working in the sandbox's home folder rather than on a prepared outcome.
  installer = ensure_link_extension;
  detect(true);
  start();
  const std::string installed = "info larkspire::proglink: program link file: Installed";
  const std::string current = "info larkspire::proglink: program link file: Current";
  EXPECT_EQ(log.count(installed), 1u);
  ASSERT_TRUE(published());
  EXPECT_TRUE(published()->restart_pending);
  EXPECT_EQ(published()->next_step, status::link_guide_text(4, 0, ""));
  pass();
  pass();
  // The sum stays at 1 after two more passes, so neither outcome was logged again.
  EXPECT_EQ(log.count(installed) + log.count(current), 1u);
  detect(false);
  pass();
  EXPECT_FALSE(published());
  detect(true);
  pass();
  // The second detection finds the file that the first one wrote, so the outcome is Current and
  // not a second Installed.
  EXPECT_EQ(log.count(current), 1u);
  pass();
  EXPECT_EQ(log.count(installed) + log.count(current), 2u);
}

TEST_F(LinkTask, AFailedInstallationIsLoggedAndThePassGoesOn) {
  ProglinkLog log;
  installer = once_per_detection(InstallOutcome{InstallOutcome::Kind::Failed, "/x is not a file"});
  detect(true);
  start();
  EXPECT_EQ(log.count("warning larkspire::proglink: program link not installed: /x is not a file"), 1u);
  ASSERT_TRUE(published());
  // A failed outcome leaves the check before the restart flag is touched, and the step still runs
  // and publishes its record.
  EXPECT_FALSE(published()->restart_pending);
}

// After an update Bitwig must restart until the extension that was installed (the carried
// one, 2.5) connects: the one Bitwig still runs from before, old or not, leaves it pending.
TEST_F(LinkTask, AfterAnUpdateRestartStaysPendingUntilTheInstalledExtensionConnects) {
  // Ties the table to the carried version: if that changes, the rows around 2.5 must change with
  // it.
  ASSERT_EQ(carried_link_extension_version(), (LinkVersion{2, 5}));
  struct Case {
    const char* version;
    bool pending;
    bool old;
  };
  // Pending and old are separate: 2.3 is both, 2.4 is new enough to use but still not the
  // installed file, 2.5 ends the wait, and so does the later 3.0.
  for (const Case c : {Case{"2.3", true, true}, Case{"2.4", true, false}, Case{"2.5", false, false},
                       Case{"3.0", false, false}}) {
    SCOPED_TRACE(c.version);
    // Each row starts afresh. The old task is joined, its connection closed and a new stop signal
    // made, since the old one has already been raised; SetUp then gives a hub and link without
    // earlier records.
    TearDown();
    ext.close();
    stop = async::make_stop_signal();
    SetUp();
    ext.set_version(c.version);
    installer = once_per_detection(InstallOutcome{InstallOutcome::Kind::Updated, ""});
    detect(true);
    start();
    ASSERT_TRUE(published());
    EXPECT_TRUE(published()->restart_pending);
    connect_extension();
    // connect_extension looks at the controller, not the hub; one more pass makes sure the
    // published record is newer than the connection.
    pass();
    EXPECT_EQ(published()->restart_pending, c.pending);
    EXPECT_EQ(published()->old_link, c.old);
    if (c.pending) {
      EXPECT_EQ(published()->next_step, status::link_guide_text(4, 0, ""));
    }
  }
}

// A later check that finds the file in other hands (here a newer one) drops the restart asked
// for the file installed before; the restart itself outlives the controller (a reload makes a
// new one with the same restart).
TEST_F(LinkTask, TheRestartOutlivesTheControllerAndEndsWhenTheFileIsInOtherHands) {
  installer = once_per_detection(InstallOutcome{InstallOutcome::Kind::Installed, ""});
  detect(true);
  start();
  ASSERT_TRUE(published()->restart_pending);
  TearDown();
  // Keeps the restart of the old controller so that the next one can be built around the same
  // handle.
  const BitwigRestartHandle restart = link->link.restart;
  stop = async::make_stop_signal();
  link = new_program_link([this] { return connect_program_link(connector); }, clock, [this] { return unix.load(); },
                          restart);
  // Current neither asks for a restart nor drops one, so the flag seen after this start can only
  // come from the handle passed on.
  installer = once_per_detection(InstallOutcome{InstallOutcome::Kind::Current, ""});
  start();
  EXPECT_TRUE(published()->restart_pending);
  EXPECT_EQ(published()->next_step, status::link_guide_text(4, 0, ""));
  // The undetected pass clears the task's checked flag; without it the installer would not give
  // its new outcome.
  detect(false);
  pass();
  installer = once_per_detection(InstallOutcome{InstallOutcome::Kind::Kept, "a newer or equal version is installed"});
  detect(true);
  pass();
  EXPECT_FALSE(published()->restart_pending);
}

TEST_F(LinkTask, WithoutACareEndedSessionsStayInTheLinkAndNoBitwigRecordAppears) {
  script_todays_session(/*with_end=*/true);
  ext.reply_always(kCmdNewProject, {R"({"ok":true,"project":"2024-05-01 The Band 2","managed":true})"});
  detect(true);
  start();
  connect_extension();
  hub->queue_bitwig_request(status::TrialAnswer{true});
  // Two rounds show that the list grows from 1 to 2: a step without a care leaves earlier sessions
  // in place.
  for (int i = 0; i < 2; ++i) {
    hub->queue_link_command(status::LinkCommand::SessionStart);
    hub->queue_link_command(status::LinkCommand::SessionEnd);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(link->mutex);
      return link->link.ended.size() == static_cast<std::size_t>(i + 1);
    }));
    asleep();
  }
  EXPECT_FALSE(hub->get_snapshot().bitwig);
  EXPECT_TRUE(hub->take_bitwig_requests().empty());  // taken and dropped
  EXPECT_EQ(published()->phase, "ended");
}

TEST_F(LinkTask, TheCareGetsFoldersEndedSessionsAndRequestsAndItsRecordIsPublished) {
  script_todays_session(/*with_end=*/true);
  auto care_log = std::make_shared<CareLog>();
  auto care = std::make_shared<LinkCareShared>();
  care->care = std::make_unique<RecordingCare>(care_log);
  set_band("The Band");
  detect(true);
  start(care);
  ASSERT_TRUE(hub->get_snapshot().bitwig);
  EXPECT_TRUE(hub->get_snapshot().bitwig->ask_trial);
  {
    std::lock_guard lock(care_log->mu);
    // One pass has run, so there is exactly one tick, and with no extension connected yet it has
    // no project.
    ASSERT_EQ(care_log->ticks.size(), 1u);
    EXPECT_FALSE(care_log->ticks[0].connected);
    EXPECT_FALSE(care_log->ticks[0].project);
    EXPECT_EQ(care_log->folders.back(), std::vector<std::string>{"/projects/bitwig"});
  }
  connect_extension();
  {
    std::lock_guard lock(link->mutex);
    // The empty date makes the step fill in today's, which the expected "Older|2024-05-01" entry
    // checks. The task is idle and the clock stands still, so no pass takes the entry before the
    // commands are queued.
    link->link.ended.push_back(EndedSession{"Older", ""});
  }
  hub->queue_link_command(status::LinkCommand::SessionStart);
  hub->queue_link_command(status::LinkCommand::SessionEnd);
  hub->queue_bitwig_request(status::TrialAnswer{true});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(care_log->mu);
    return care_log->ended.size() == 2;
  }));
  asleep();
  const std::int64_t now = unix.load();
  {
    std::lock_guard lock(care_log->mu);
    // The order is that of the controller's list: the entry added by hand comes before the session
    // that the queued command ended.
    EXPECT_EQ(care_log->ended, (std::vector<std::string>{"Older|2024-05-01|The Band|" + std::to_string(now),
                                                         "2024-05-01 The Band|2024-05-01|The Band|" +
                                                             std::to_string(now)}));
    const LinkCareInput& last = care_log->ticks.back();
    EXPECT_TRUE(last.connected);
    EXPECT_EQ(last.project, "2024-05-01 The Band");
    EXPECT_EQ(last.today, kToday);
    EXPECT_EQ(last.band, "The Band");
    EXPECT_EQ(care_log->requests, (std::vector<status::BitwigRequest>{status::TrialAnswer{true}}));
  }
  {
    std::lock_guard lock(link->mutex);
    // The handed-over sessions are gone from the controller, so the next step does not deliver
    // them again.
    EXPECT_TRUE(link->link.ended.empty());
  }

  // An export request runs the end request on the link the step holds.
  auto from = ext.requests().size();
  // The recording care answers an export request by calling open_export, which should send exactly
  // one end request and report its success.
  hub->queue_bitwig_request(status::ExportName{"2024-05-01 The Band"});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(care_log->mu);
    return care_log->exports.size() == 1;
  }));
  std::lock_guard lock(care_log->mu);
  EXPECT_TRUE(care_log->exports[0]);
  EXPECT_EQ(count_of(ext.requests(), from, kCmdEndSession), 1u);
}

TEST_F(LinkTask, AStepThatThrowsCostsThatPassesPublicationOnly) {
  ext.reply_always(kCmdStatus, {status_json("2024-05-01 The Band", true)});
  auto care_log = std::make_shared<CareLog>();
  auto care = std::make_shared<LinkCareShared>();
  care->care = std::make_unique<RecordingCare>(care_log);
  detect(true);
  start(care);
  connect_extension();
  ASSERT_EQ(published()->project, "2024-05-01 The Band");
  {
    std::lock_guard lock(care_log->mu);
    care_log->throw_next = 1;
  }
  // The poll of the next pass reads the new project, and the care throws afterwards in the same
  // step.
  ext.reply_always(kCmdStatus, {status_json("Rehearsal", false)});
  pass();
  EXPECT_EQ(published()->project, "2024-05-01 The Band");  // the step saw "Rehearsal" but published nothing
  pass();
  // The second pass publishes again, which also shows that the exception released the link's and
  // the care's locks; otherwise this pass would hang.
  EXPECT_EQ(published()->project, "Rehearsal");
}

TEST_F(LinkTask, ALongEndRequestLeavesTheBlockingPoolFree) {
  script_todays_session();
  ext.reply_always(kCmdMeters, {R"({"ok":true,"engine":true,"tracks":[]})"});
  detect(true);
  start();
  connect_extension();
  hub->queue_link_command(status::LinkCommand::SessionStart);
  ASSERT_TRUE(eventually([&] { return published()->phase == "ready"; }));
  asleep();

  ExtensionReply slow{R"({"ok":true,"saved":true,"project":"2024-05-01 The Band"})"};
  // The delay keeps the step inside the end request, and so the link locked, for about 3 s, long
  // enough for the checks below.
  slow.delay = 3000ms;
  ext.reply_once(kCmdEndSession, slow);
  auto from = ext.requests().size();
  hub->queue_link_command(status::LinkCommand::SessionEnd);
  // Once the extension has the end request, the step is known to hold the link's lock.
  ASSERT_TRUE(eventually([&] { return count_of(ext.requests(), from, kCmdEndSession) == 1; }));
  // The save hint went out before the end request.
  EXPECT_EQ(published()->next_step, "Bitwig will ask where to save \xE2\x80\x94 any name is fine");

  // The soundcheck waits on the link's lock from a pool thread.
  std::atomic<bool> meters_done{false};
  // Occupies one pool thread until the end request is over.
  async::spawn_blocking([this, &meters_done] {
    LinkSource source(link);
    (void)source.link_meters();
    OPENSSL_thread_stop();  // a pool thread outlives the test: free its crypto state for the leak check
    meters_done = true;
  });
  // Three pool jobs that wait for one another.
  const auto t0 = std::chrono::steady_clock::now();
  auto three = []() -> asio::awaitable<bool> {
    // None of the three jobs can finish until all three run at once, so the latch opens only if
    // the pool has three free threads besides the blocked one.
    auto all = std::make_shared<std::latch>(3);
    auto job = [all] {
      all->arrive_and_wait();
      return true;
    };
    // All three are started before the first wait; starting and awaiting them one by one would
    // leave the first job waiting for ever.
    auto a = async::start_blocking(job);
    auto b = async::start_blocking(job);
    auto c = async::start_blocking(job);
    auto ra = co_await a.wait();
    auto rb = co_await b.wait();
    auto rc = co_await c.wait();
    co_return ra && rb && rc;
  };
  EXPECT_TRUE(lk::testing::run_async(three()));
  // Well below the 3 s of the end request, so the jobs cannot have been waiting for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(meters_done.load());  // the end request still holds the link
  // The link is free again and the waiting job completes. Waiting here also keeps the local flag
  // alive until the pool thread has written to it.
  ASSERT_TRUE(eventually([&] { return meters_done.load(); }));
  ASSERT_TRUE(eventually([&] { return published()->phase == "ended"; }));
}

}  // namespace
}  // namespace lk::proglink
