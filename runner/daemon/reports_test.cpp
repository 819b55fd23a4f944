/*
 * Checks the four report tasks from outside: by the requests a fake web service receives, the wait
 * each task arms on a test clock, the lines it logs and what the hub holds and publishes. A rig
 * runs one task on a thread of its own; a test waits until that task sleeps or has ended, looks at
 * the results, changes something and advances the clock. The first part takes each task through
 * the combinations of gate and server answer, and the rest covers rules that need several cycles
 * or special replies.
 */
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.hpp"
#include "runner/api/session.hpp"
#include "runner/ipc/pipe_rig_testing.hpp"
#include "runner/daemon/joins.hpp"
#include "runner/daemon/program.hpp"
#include "runner/daemon/setupcheck.hpp"
#include "runner/daemon/share.hpp"
#include "runner/state/keystore.hpp"
#include "runner/status/event_drain_testing.hpp"
#include "runner/status/status.hpp"
#include "testing/async.hpp"
#include "testing/deadline_clock.hpp"
#include "testing/fake_service.hpp"
#include "testing/log_capture.hpp"
#include "testing/hermetic.hpp"

namespace lk::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Duration = async::Clock::duration;
using lk::testing::Fault;
using lk::testing::FakeService;
using lk::testing::LoggedRequest;
using lk::testing::Reply;

constexpr const char* kDeviceId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

using lk::testing::eventually;

using TestClock = lk::testing::DeadlineClock;

// A source that always answers `client`.
ClientSource fixed_client(std::shared_ptr<api::DeviceClient> client) {
  // The lambda owns a share of the client, so the source stays usable after the caller's pointer
  // is gone.
  return [client = std::move(client)] { return client; };
}

// A builder that always answers none, so nothing is sent.
SetupCheckBuilder no_setup_checklist() {
  // The optional itself is empty, which is different from a list without items.
  return [](const status::Snapshot&) { return std::optional<std::vector<setup::SetupCheckItem>>(); };
}

// The lines of the four report loggers, as "level target: message", while it lives; the
// loggers log at debug level meanwhile.
struct ReportLogCapture : lk::testing::LoggerCapture {
  ReportLogCapture() : LoggerCapture({kJoinsTarget, kShareTarget, kProgramTarget, kSetupCheckTarget}) {}
};

// Only the capability words differ between tests; they are what the tasks' gates ask the hub
// about.
api::Meta meta_with(std::vector<std::string> capabilities) {
  api::Meta m;
  m.server_version = "2.4.0";
  m.api_version = 3;
  m.min_runner_version = "0.1.0";
  m.capabilities = std::move(capabilities);
  return m;
}

// A fake web service with a registered device, a hub, a stop signal, a test clock, and one
// report task running on a thread of its own.
class ReportRig {
 public:
  // Without a given hub the rig makes its own. A test that also needs the hub elsewhere, such as
  // behind a pipe, passes it in so that both sides share one.
  explicit ReportRig(std::shared_ptr<status::StatusHub> given_hub = nullptr) : key(*state::generate_device_key()) {
    // The service gets the public half of the very key the client is built with, under the same
    // device id.
    svc.register_device(kDeviceId, key.public_key());
    client = std::make_shared<api::DeviceClient>(*api::new_api_client(svc.url()), kDeviceId, key);
    hub = given_hub ? std::move(given_hub) : status::new_status_hub(svc.url());
  }
  ~ReportRig() {
    // A rig whose task was never started has no thread to end.
    if (!thread_.joinable()) return;
    async::raise_stop(*stop.sender);
    EXPECT_TRUE(eventually([&] { return done_.load(); }));
    // The order matters: the task has to be told to stop and finish first, and `run()` cannot
    // return while the guard exists, so joining before this reset would hang.
    guard_.reset();
    thread_.join();
  }

  // The clock goes in as a plain pointer into the rig, so the task must have ended before the
  // rig's members go; the destructor waits for that.
  ReportInputs inputs() { return ReportInputs{hub, fixed_client(client), &clock, stop.receiver}; }

  // Call this once per rig: assigning to a thread that is still joinable ends the process.
  void start(asio::awaitable<void> task) {
    asio::co_spawn(ctx_, std::move(task), [this](std::exception_ptr e) {
      // Written before `done_`. The atomic store publishes it, so a thread that has seen `done_`
      // as true can read it without a lock.
      failed_ = e;
      done_ = true;
    });
    thread_ = std::thread([this] { ctx_.run(); });
  }

  // Waits until the task sleeps or has ended: how long it sleeps, or none when it ended.
  std::optional<Duration> next_wait() {
    // Both outcomes mean that the cycle is over. Reading requests, log lines or the hub before
    // this point would race with the task's thread.
    EXPECT_TRUE(eventually([&] { return done_.load() || clock.pending_timers() > 0; }));
    if (done_) {
      EXPECT_FALSE(failed_) << "the task ended with an exception";
      return std::nullopt;
    }
    return clock.armed_wait();
  }
  // Lets the task's sleep pass and waits for its next sleep (or its end).
  std::optional<Duration> cycle(Duration by) {
    clock.advance(by);
    return next_wait();
  }
  bool done() const { return done_; }
  void stop_task() { async::raise_stop(*stop.sender); }

  // Declared first and so destroyed last: the capture is still in place while the other members
  // are torn down.
  ReportLogCapture log;
  FakeService svc;
  state::DeviceKey key;
  std::shared_ptr<api::DeviceClient> client;
  std::shared_ptr<status::StatusHub> hub;
  TestClock clock;
  async::StopSignal stop = async::make_stop_signal();

 private:
  asio::io_context ctx_;
  // Keeps `run()` from returning when the context has no work of its own. It is built from `ctx_`
  // and must stay declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ctx_);
  // While this is false, `failed_` belongs to the task's thread and must not be read.
  std::atomic<bool> done_{false};
  std::exception_ptr failed_;
  std::thread thread_;
};

// ---- the table: each task x gate x the server's answer ----

enum class Task { Joins, Share, Program, SetupCheck };
// What the hub holds when the task starts: no document, one without the task's word, or one with
// it.
enum class Gate { NoDocument, WordMissing, WordListed };
// NotTheRecord is a success status with a body the task cannot use; Dropped closes the connection
// without a reply.
enum class Answer { Ok, NotTheRecord, Forbidden, NotFound, TooOld, TooMany, ServerError, Dropped };
// What the task must have done to the hub by the end of its first cycle.
enum class Change { None, JoinsEvent, ShareStored, ShareCleared, UpdateRequired };
// What `next_wait` must give: the task's own period, the 60 s retry wait, or none because the task
// ended.
enum class Wait { Period, Retry, End };

// The fixed facts of one task. `good_body` and the values that `run_case` looks for in the hub
// belong together and must be changed together.
struct TaskSpec {
  const char* name;
  const char* method;
  const char* path;
  const char* word;
  Duration period;
  std::string good_body;
  Reply not_the_record;
};

TaskSpec spec_of(Task t) {
  switch (t) {
    case Task::Joins:
      // The count of 3 comes back as the published event. The additional `since` field must not
      // disturb the reader, while the bad reply lacks `count` altogether.
      return {"joins", "GET", kPendingJoinsPath, "pending_joins", 900s, R"({"count":3,"since":"x"})",
              Reply::json(R"({"total":3})")};
    case Task::Share:
      return {"share", "GET", kShareLinkPath, "share_link", kShareLinkEvery, R"({"url":"https://s.example/j/abc","text":"Join us"})",
              Reply::json("null")};
    case Task::Program:
      // The bad reply has a 2xx status, so the failure must come from decoding the body and not
      // from the status.
      return {"program", "POST", kProgramPath, "daw_program", 60s, R"({"ok":true})", Reply::json("accepted", 202)};
    case Task::SetupCheck:
      // An empty body is not JSON either, so this leads to the same message as the program task's
      // bad reply.
      return {"setupcheck", "POST", kSetupCheckPath, "setup_check", 15s, "{}", Reply::json("", 204)};
  }
  return {};
}

// The defaults describe a cycle that does nothing: no request, no change, no line, then the normal
// period.
struct Expect {
  bool request = false;
  Change change = Change::None;
  std::string log;  // the one line's start; empty: no line at all
  Wait wait = Wait::Period;
};

// What the listed word (and, for pending joins, no document) leads to, by answer.
Expect when_sent(Task t, Answer a) {
  const std::string joins = "debug larkspire::joins: pending-joins check failed: ";
  const std::string share = "debug larkspire::share: share link check failed: ";
  const std::string program = "debug larkspire::program: reporting the music program failed: ";
  const std::string setup = "debug larkspire::setupcheck: reporting the setup check failed: ";
  const std::string too_many = R"(server returned HTTP 429: {"error":"slow_down"})";
  const std::string forbidden = "device revoked or key replaced (HTTP 403)";
  const std::string server_error = "server returned HTTP 500: oops";
  // Nothing follows the colon here because `run_case` compares only the start of a line; the cause
  // after it may vary.
  const std::string network = "network error: ";
  const std::string not_json = "unexpected server response: error decoding response body";
  switch (t) {
    case Task::Joins:
      switch (a) {
        // Success writes no log line in any of the four tasks, so an unexpected line fails the
        // case.
        case Answer::Ok: return {true, Change::JoinsEvent, "", Wait::Period};
        case Answer::NotTheRecord:
          return {true, Change::None, joins + "unexpected server response: missing field `count`", Wait::Period};
        case Answer::Forbidden: return {true, Change::None, joins + forbidden, Wait::Period};
        case Answer::NotFound:
          return {true, Change::None,
                  "debug larkspire::joins: server has no pending-joins endpoint; join notifications are off", Wait::End};
        case Answer::TooOld: return {true, Change::UpdateRequired, "", Wait::Period};
        case Answer::TooMany: return {true, Change::None, joins + too_many, Wait::Period};
        case Answer::ServerError: return {true, Change::None, joins + server_error, Wait::Period};
        case Answer::Dropped: return {true, Change::None, joins + network, Wait::Period};
      }
      break;
    case Task::Share:
      switch (a) {
        case Answer::Ok: return {true, Change::ShareStored, "", Wait::Period};
        // A failed check leaves the old link in the hub and comes back after 60 s instead of the
        // full period.
        case Answer::NotTheRecord:
          return {true, Change::None, share + "unexpected server response: invalid type: null, expected struct ShareLink",
                  Wait::Retry};
        case Answer::Forbidden: return {true, Change::None, share + forbidden, Wait::Retry};
        // A 404 means that there is no link, so the stored one is cleared and the task goes on.
        // The other three tasks end on a 404.
        case Answer::NotFound: return {true, Change::ShareCleared, "", Wait::Period};
        // Here an HTTP 426 is logged and retried like other failures; the other three tasks mark
        // the update as required and log nothing. The 0.4.0 comes from the reply body in
        // `run_case`.
        case Answer::TooOld:
          return {true, Change::None, share + "this runner is too old for the server (minimum 0.4.0)", Wait::Retry};
        case Answer::TooMany: return {true, Change::None, share + too_many, Wait::Retry};
        case Answer::ServerError: return {true, Change::None, share + server_error, Wait::Retry};
        case Answer::Dropped: return {true, Change::None, share + network, Wait::Retry};
      }
      break;
    case Task::Program:
    // The two POST tasks share their expectations except for the logger's prefix, the text for a
    // 404 and the treatment of a 429.
    case Task::SetupCheck: {
      const std::string& failed = t == Task::Program ? program : setup;
      switch (a) {
        case Answer::Ok: return {true, Change::None, "", Wait::Period};
        case Answer::NotTheRecord: return {true, Change::None, failed + not_json, Wait::Period};
        case Answer::Forbidden: return {true, Change::None, failed + forbidden, Wait::Period};
        case Answer::NotFound:
          return {true, Change::None,
                  t == Task::Program
                      ? "debug larkspire::program: server has no program endpoint; not reporting the music program"
                      : "debug larkspire::setupcheck: server has no setup-check endpoint; not reporting the setup check",
                  Wait::End};
        case Answer::TooOld: return {true, Change::UpdateRequired, "", Wait::Period};
        case Answer::TooMany:
          if (t == Task::SetupCheck) return {true, Change::None, "", Wait::Period};  // dropped silently
          return {true, Change::None, failed + too_many, Wait::Period};
        case Answer::ServerError: return {true, Change::None, failed + server_error, Wait::Period};
        case Answer::Dropped: return {true, Change::None, failed + network, Wait::Period};
      }
      break;
    }
  }
  return {};
}

// Pending joins asks even without a document, so that gate counts as open for it. Behind a closed
// gate the answer has no influence: Share with WordMissing and ServerError gives no request, a
// cleared link and the normal period.
Expect expect(Task t, Gate g, Answer a) {
  if (g == Gate::WordListed || (t == Task::Joins && g == Gate::NoDocument)) return when_sent(t, a);
  switch (t) {
    case Task::Joins:  // the word missing
      return {false, Change::None,
              "debug larkspire::joins: server does not advertise pending_joins; join notifications are off", Wait::End};
    case Task::Share:
      // A missing document says nothing about the link, so the link stays and the task looks again
      // soon. A document without the word, the next line, clears it.
      if (g == Gate::NoDocument) return {false, Change::None, "", Wait::Retry};
      return {false, Change::ShareCleared, "", Wait::Period};
    case Task::Program:
    // Neither task ends on a missing word; a document that lists it later is noticed in a
    // following cycle.
    case Task::SetupCheck: return {false, Change::None, "", Wait::Period};
  }
  return {};
}

// In the hub before each case starts, so that keeping, clearing and replacing the link give three
// different results.
const status::ShareInfo kOldShare{"https://s.example/j/old", "Old link"};

std::vector<setup::SetupCheckItem> one_item() {
  setup::SetupCheckItem i;
  i.id = "found";
  i.program = "ardour";
  i.state = setup::CheckState::Ok;
  i.reason = "Ardour is on this computer.";
  return {i};
}

// Plays one cell of the table with a fresh rig. Routes, faults, the document, the share and the
// file must be in place before the task starts, because its first cycle runs at once. A failed
// ASSERT returns from this function only, and the rig's destructor still stops the task.
void run_case(Task t, Gate g, Answer a) {
  const TaskSpec spec = spec_of(t);
  const Expect want = expect(t, g, a);
  // The numbers are the positions in the enums: "gate 2 answer 5" is WordListed with TooMany.
  const std::string label = std::string(spec.name) + " gate " + std::to_string(static_cast<int>(g)) + " answer " +
                            std::to_string(static_cast<int>(a));
  SCOPED_TRACE(label);

  ReportRig rig;
  const std::string good = spec.good_body;
  const Reply not_the_record = spec.not_the_record;
  // The handler holds copies of what it answers with and does not lean on this function's locals.
  rig.svc.route_authed(spec.method, spec.path, [a, good, not_the_record](const LoggedRequest&) {
    switch (a) {
      case Answer::Ok: return Reply::json(good);
      case Answer::NotTheRecord: return not_the_record;
      case Answer::Forbidden: return Reply::json(R"({"error":"revoked"})", 403);
      case Answer::NotFound: return Reply::json(R"({"error":"not_found"})", 404);
      case Answer::TooOld: return Reply::json(R"({"error":"too_old","min_version":"0.4.0"})", 426);
      case Answer::TooMany: return Reply::json(R"({"error":"slow_down"})", 429);
      case Answer::ServerError: return Reply::json("oops", 500);
      case Answer::Dropped: break;
    }
    return Reply::json(good);
  });
  // Ten faults rather than one, so that a second send by the HTTP client is dropped too and cannot
  // get the good reply.
  if (a == Answer::Dropped) rig.svc.inject(spec.method, spec.path, Fault{.drop = true}, 10);
  // The document lists some other word, so a gate that only asked whether a document exists would
  // fail this case.
  if (g == Gate::WordMissing) rig.hub->set_server_meta(meta_with({"session_known"}));
  if (g == Gate::WordListed) rig.hub->set_server_meta(meta_with({"session_known", spec.word}));
  rig.hub->set_share(kOldShare);
  const fs::path toml = lk::testing::sandbox().config_home / "larkspire" / "runner.toml";
  lk::testing::write_file(toml, "daw = \"bitwig\"\n");
  // Taken after the set-up calls, as is the subscription, so what differs or arrives later is the
  // task's doing.
  const auto before = rig.hub->get_snapshot();
  auto [snapshot, events] = rig.hub->subscribe_events();
  (void)snapshot;

  switch (t) {
    case Task::Joins: rig.start(poll_pending_joins(spec.period, rig.inputs())); break;
    case Task::Share: rig.start(check_share_link(spec.period, rig.inputs())); break;
    case Task::Program: rig.start(report_music_program(toml, spec.period, rig.inputs())); break;
    case Task::SetupCheck: {
      SetupCheckBuilder build = [](const status::Snapshot&) { return std::optional(one_item()); };
      rig.start(report_setup_check(spec.period, build, [] { return std::int64_t{1767225600}; }, rig.inputs()));
      break;
    }
  }
  // Once this returns, the first cycle is complete and the checks below see settled results.
  const std::optional<Duration> wait = rig.next_wait();

  const std::size_t requests = rig.svc.count(spec.method, spec.path);
  if (!want.request) {
    EXPECT_EQ(requests, 0u);
  } else if (a == Answer::Dropped) {
    // The HTTP client sends once more when a reused connection closes without a reply.
    EXPECT_GE(requests, 1u);
  } else {
    EXPECT_EQ(requests, 1u);
  }
  switch (want.wait) {
    case Wait::Period: EXPECT_EQ(wait, std::optional(spec.period)); break;
    // Written out as a number, so a change of `kReportRetryWait` shows up here.
    case Wait::Retry: EXPECT_EQ(wait, std::optional<Duration>(60s)); break;
    case Wait::End: EXPECT_EQ(wait, std::nullopt); break;
  }
  const auto lines = rig.log.lines();
  if (want.log.empty()) {
    // `front()` is evaluated only when the check fails, and then there is at least one line.
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    ASSERT_EQ(lines.size(), 1u);
    // `substr` stops at the end of a shorter line, so such a line fails the comparison and does
    // not throw.
    EXPECT_EQ(lines[0].substr(0, want.log.size()), want.log);
  }
  const auto after = rig.hub->get_snapshot();
  const auto sent = status::testing::drain_events(events);
  const bool required = after.update && after.update->status == "required";
  switch (want.change) {
    case Change::None:
      // The strictest case: no event at all, the old link still there and no required update. The
      // other cases check only the change they name.
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(after.share, std::optional(kOldShare));
      EXPECT_FALSE(required);
      break;
    case Change::JoinsEvent:
      EXPECT_EQ(sent, std::vector<status::Event>{status::PendingJoinsEvent{3}});
      break;
    case Change::ShareStored:
      EXPECT_EQ(after.share, std::optional(status::ShareInfo{"https://s.example/j/abc", "Join us"}));
      break;
    case Change::ShareCleared: EXPECT_EQ(after.share, std::nullopt); break;
    case Change::UpdateRequired:
      EXPECT_TRUE(required);
      ASSERT_TRUE(after.update);
      EXPECT_EQ(after.update->min_version, std::optional<std::string>("0.4.0"));
      break;
  }
  if (!want.request) {
    // Without a request the update state must be exactly what it was before the start.
    EXPECT_EQ(after.update, before.update);
  }

  // The stop ends a sleeping task within its sleep.
  if (!rig.done()) {
    rig.stop_task();
    EXPECT_TRUE(eventually([&] { return rig.done(); }));
  }
}

// Three gates times eight answers make 24 cases for each task, each with its own rig.
void run_table(Task t) {
  for (Gate g : {Gate::NoDocument, Gate::WordMissing, Gate::WordListed})
    for (Answer a : {Answer::Ok, Answer::NotTheRecord, Answer::Forbidden, Answer::NotFound, Answer::TooOld,
                     Answer::TooMany, Answer::ServerError, Answer::Dropped})
      run_case(t, g, a);
}

TEST(ReportTable, PendingJoins) { run_table(Task::Joins); }
TEST(ReportTable, ShareLink) { run_table(Task::Share); }
TEST(ReportTable, MusicProgram) { run_table(Task::Program); }
TEST(ReportTable, SetupCheck) { run_table(Task::SetupCheck); }

// ---- each task's own rules ----

// Unix seconds that follow the test clock from `base`.
UnixSeconds unix_seconds_of(const TestClock& clock, std::int64_t base) {
  // Read once, when the function is made, so later calls add only the time advanced since then:
  // with base 1767225600 and 1815 s gone, the result is 1767227415.
  const auto start = clock.now();
  return [&clock, start, base] {
    return base + std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
  };
}

// The state and the program keep their defaults, which the report bodies below show as "unknown"
// and null.
setup::SetupCheckItem check_item(std::string id, std::string reason) {
  setup::SetupCheckItem i;
  i.id = std::move(id);
  i.reason = std::move(reason);
  return i;
}

// A checklist the test can replace while the task's thread builds reports from it. Both sides take
// the lock, and the builder returns a copy made under it.
class Checklist {
 public:
  void set(std::vector<setup::SetupCheckItem> items) {
    std::lock_guard lock(mu_);
    items_ = std::move(items);
  }
  SetupCheckBuilder builder() {
    return [this](const status::Snapshot&) {
      std::lock_guard lock(mu_);
      return std::optional(items_);
    };
  }

 private:
  std::mutex mu_;
  std::vector<setup::SetupCheckItem> items_;
};

TEST(SetupCheckTask, ReportsAtOnceThenOnChangeAndEvery1800Seconds) {
  constexpr std::int64_t kBase = 1767225600;
  ReportRig rig;
  rig.svc.route_authed("POST", kSetupCheckPath, [](const LoggedRequest&) { return Reply::json("{}"); });
  rig.hub->set_server_meta(meta_with({"setup_check"}));
  Checklist list;
  list.set({check_item("found", "Ardour is on this computer."), check_item("folder", "Watching A.")});
  rig.start(report_setup_check(15s, list.builder(), unix_seconds_of(rig.clock, kBase), rig.inputs()));
  // Reads the service's record afresh on each call, so it shows the reports received up to that
  // moment.
  auto bodies = [&] {
    std::vector<std::string> out;
    for (const auto& r : rig.svc.requests_to("POST", kSetupCheckPath)) out.push_back(r.body);
    return out;
  };

  // The first report goes at once, every item stamped with this pass's time.
  EXPECT_EQ(rig.next_wait(), std::optional<Duration>(15s));
  ASSERT_EQ(bodies().size(), 1u);
  EXPECT_EQ(bodies()[0],
            R"({"items":[{"at":1767225600,"fix":"","id":"found","program":null,"reason":"Ardour is on this computer.","state":"unknown"},)"
            R"({"at":1767225600,"fix":"","id":"folder","program":null,"reason":"Watching A.","state":"unknown"}],"v":1})");

  // Unchanged: again only 1800 s after the accepted report.
  for (int pass = 1; pass < 120; ++pass) rig.cycle(15s);
  // 119 passes of 15 s come to 1785 s, which is still short of the limit.
  EXPECT_EQ(bodies().size(), 1u);
  rig.cycle(15s);  // +1800
  ASSERT_EQ(bodies().size(), 2u);
  // Equal byte for byte although 1800 s have passed: unchanged items keep the time they were first
  // stamped with.
  EXPECT_EQ(bodies()[1], bodies()[0]);

  // A change 15 s later waits until 60 s have passed since that report; the unchanged item
  // keeps its first time.
  list.set({check_item("found", "Ardour is on this computer."), check_item("folder", "Watching B.")});
  // This pass notices the change and fixes the item's time: 1767225600 + 1815 = 1767227415. It
  // sends nothing, as the last report is only 15 s old.
  rig.cycle(15s);  // +1815
  rig.cycle(15s);
  rig.cycle(15s);
  // At +1845 the last report is 45 s old.
  EXPECT_EQ(bodies().size(), 2u);
  rig.cycle(15s);  // +1860
  ASSERT_EQ(bodies().size(), 3u);
  // The changed item carries the time the change was seen, +1815, and not the time of sending,
  // +1860.
  EXPECT_EQ(bodies()[2],
            R"({"items":[{"at":1767225600,"fix":"","id":"found","program":null,"reason":"Ardour is on this computer.","state":"unknown"},)"
            R"({"at":1767227415,"fix":"","id":"folder","program":null,"reason":"Watching B.","state":"unknown"}],"v":1})");

  // HTTP 429 is dropped without a line and nothing is remembered: the next pass sends again.
  rig.svc.inject("POST", kSetupCheckPath, Fault{.status = 429, .body = std::string(R"({"error":"slow_down"})")});
  // Removing an item counts as a change too.
  list.set({check_item("found", "Ardour is on this computer.")});
  // The last accepted report was at +1860, so the passes at +1875, +1890 and +1905 hold back and
  // the one at +1920 sends and gets the 429.
  for (int pass = 0; pass < 4; ++pass) rig.cycle(15s);  // +1920: due
  EXPECT_EQ(bodies().size(), 4u);
  // At +1935 the same report goes out again without a new 60 s delay, since only an accepted
  // report starts that delay.
  EXPECT_EQ(rig.cycle(15s), std::optional<Duration>(15s));
  EXPECT_EQ(bodies().size(), 5u);
  EXPECT_EQ(bodies()[4], bodies()[3]);
  // The report at +1935 was accepted and nothing has changed since, so this pass is quiet.
  rig.cycle(15s);
  EXPECT_EQ(bodies().size(), 5u);
  EXPECT_TRUE(rig.log.lines().empty());
}

TEST(SetupCheckTask, NoChecklistOrNoWordSendsNothingUntilBoth) {
  ReportRig rig;
  rig.svc.route_authed("POST", kSetupCheckPath, [](const LoggedRequest&) { return Reply::json("{}"); });
  // The first pass lacks both the word and a checklist; the second has the word but still no
  // checklist, so it must not send either.
  rig.start(report_setup_check(15s, no_setup_checklist(), [] { return std::int64_t{1}; }, rig.inputs()));
  EXPECT_EQ(rig.next_wait(), std::optional<Duration>(15s));
  rig.hub->set_server_meta(meta_with({"setup_check"}));
  EXPECT_EQ(rig.cycle(15s), std::optional<Duration>(15s));
  EXPECT_EQ(rig.svc.count("POST", kSetupCheckPath), 0u);
}

TEST(PendingJoinsTask, PublishesZeroEveryCycleAndEndsWhenTheWordGoesMissing) {
  ReportRig rig;
  rig.svc.route_authed("GET", kPendingJoinsPath, [](const LoggedRequest&) { return Reply::json(R"({"count":0})"); });
  auto [snapshot, events] = rig.hub->subscribe_events();
  (void)snapshot;
  rig.start(poll_pending_joins(900s, rig.inputs()));  // no document yet: asked anyway

  EXPECT_EQ(rig.next_wait(), std::optional<Duration>(900s));
  EXPECT_EQ(rig.cycle(900s), std::optional<Duration>(900s));
  // One request per cycle: the first at the start, the second after 900 s.
  EXPECT_EQ(rig.svc.count("GET", kPendingJoinsPath), 2u);
  // What a pipe client subscribed to events receives, once per cycle.
  EXPECT_EQ(status::testing::drain_event_lines(events),
            (std::vector<std::string>{R"({"count":0,"t":"pending_joins"})", R"({"count":0,"t":"pending_joins"})"}));

  // The new document reaches the task only in its next cycle, which then ends the task before it
  // asks the service. The request count therefore stays at 2.
  rig.hub->set_server_meta(meta_with({"share_link"}));
  EXPECT_EQ(rig.cycle(900s), std::nullopt);
  EXPECT_EQ(rig.svc.count("GET", kPendingJoinsPath), 2u);
  EXPECT_EQ(rig.log.lines(), std::vector<std::string>{
                                 "debug larkspire::joins: server does not advertise pending_joins; join notifications are off"});
}

TEST(PendingJoinsTask, ReachesAPipeClientThatSubscribed) {
  ipc::testing::PipeRig pipe;
  auto client = ipc::testing::Client::connect(pipe.socket);
  // The snapshot answers the subscription. Waiting for it before the task starts makes sure the
  // first event is not published too early to be received.
  ASSERT_EQ(client.ask_json(R"({"cmd":"subscribe"})")["t"], "snapshot");
  {
    // The rig shares the pipe's hub. Its scope ends before the client closes, so the task is
    // stopped and its thread joined first.
    ReportRig rig(pipe.hub);
    rig.svc.route_authed("GET", kPendingJoinsPath, [](const LoggedRequest&) { return Reply::json(R"({"count":0})"); });
    rig.start(poll_pending_joins(900s, rig.inputs()));
    EXPECT_EQ(client.line(), std::optional<std::string>(R"({"count":0,"t":"pending_joins"})"));
    EXPECT_EQ(rig.next_wait(), std::optional<Duration>(900s));
    rig.cycle(900s);
    // The count has not changed, yet the client gets the event again.
    EXPECT_EQ(client.line(), std::optional<std::string>(R"({"count":0,"t":"pending_joins"})"));
  }
  client.close();
}

TEST(ShareLinkTask, RepliesTable) {
  struct Case {
    const char* body;
    std::optional<status::ShareInfo> share;  // what the hub holds afterwards
    Duration wait;
    const char* log;  // empty: none
  };
  const status::ShareInfo old{"https://s.example/j/old", "Old link"};
  // A url of white space alone clears the link; the escapes sit in a raw string, so it is the JSON
  // reader that decodes them. A usable url is stored untrimmed, a missing text becomes empty and
  // an unknown field is ignored. Null, a missing or null url and a body that is not JSON keep the
  // old link and lead to a retry after 60 s.
  const Case cases[] = {
      {R"({"url":" \u3000\t\n","text":"Join us"})", std::nullopt, kShareLinkEvery, ""},
      {R"({"url":"https://s.example/j/new"})", status::ShareInfo{"https://s.example/j/new", ""}, kShareLinkEvery, ""},
      {R"({"url":" https://s.example/j/new ","text":" Join us ","extra":1})",
       status::ShareInfo{" https://s.example/j/new ", " Join us "}, kShareLinkEvery, ""},
      {"null", old, 60s,
       "debug larkspire::share: share link check failed: unexpected server response: invalid type: null, expected struct ShareLink"},
      {R"({"text":"Join us"})", old, 60s,
       "debug larkspire::share: share link check failed: unexpected server response: missing field `url`"},
      {R"({"url":null})", old, 60s, "debug larkspire::share: share link check failed: unexpected server response: "},
      {"not json", old, 60s, "debug larkspire::share: share link check failed: unexpected server response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ReportRig rig;
    const std::string body = c.body;
    rig.svc.route_authed("GET", kShareLinkPath, [body](const LoggedRequest&) { return Reply::json(body); });
    rig.hub->set_server_meta(meta_with({"share_link"}));
    // Starting from an old link lets the check below tell a cleared link from one that was left
    // alone.
    rig.hub->set_share(old);
    rig.start(check_share_link(kShareLinkEvery, rig.inputs()));
    EXPECT_EQ(rig.next_wait(), std::optional(c.wait));
    EXPECT_EQ(rig.hub->get_snapshot().share, c.share);
    const auto lines = rig.log.lines();
    // A plain `const char*` has to become a string before it can be tested for being empty.
    if (std::string(c.log).empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].substr(0, std::string(c.log).size()), c.log);
    }
  }
}

TEST(ShareLinkTask, RetriesAFailureAfter60SecondsAndWaitsForTheDocument) {
  ReportRig rig;
  rig.svc.route_authed("GET", kShareLinkPath,
                       [](const LoggedRequest&) { return Reply::json(R"({"url":"https://s.example/j/abc","text":"Join"})"); });
  // Waits for the first request to arrive. The first cycle has no document and sends none, so it
  // is the second cycle that gets the HTTP 500.
  rig.svc.inject("GET", kShareLinkPath, Fault{.status = 500});
  rig.start(check_share_link(kShareLinkEvery, rig.inputs()));
  EXPECT_EQ(rig.next_wait(), std::optional<Duration>(60s));  // no document: no request
  rig.hub->set_server_meta(meta_with({"share_link"}));
  EXPECT_EQ(rig.cycle(60s), std::optional<Duration>(60s));  // HTTP 500
  EXPECT_EQ(rig.hub->get_snapshot().share, std::nullopt);
  // The fault is used up, so this request succeeds and the task goes back to its full period.
  EXPECT_EQ(rig.cycle(60s), std::optional(kShareLinkEvery));
  EXPECT_EQ(rig.hub->get_snapshot().share, std::optional(status::ShareInfo{"https://s.example/j/abc", "Join"}));
  // The failed request and the good one; the cycle without a document added none.
  EXPECT_EQ(rig.svc.count("GET", kShareLinkPath), 2u);
}

TEST(MusicProgramTask, ReportsChangesWithinAPeriodAndAnUnchangedChoiceDaily) {
  ReportRig rig;
  rig.svc.route_authed("POST", kProgramPath, [](const LoggedRequest&) { return Reply::json("{}"); });
  rig.hub->set_server_meta(meta_with({"daw_program"}));
  const fs::path toml = lk::testing::sandbox().config_home / "larkspire" / "runner.toml";
  lk::testing::write_file(toml, "daw = \"bitwig\"\n");
  auto bodies = [&] {
    std::vector<std::string> out;
    for (const auto& r : rig.svc.requests_to("POST", kProgramPath)) out.push_back(r.body);
    return out;
  };
  rig.start(report_music_program(toml, 60s, rig.inputs()));

  EXPECT_EQ(rig.next_wait(), std::optional<Duration>(60s));
  EXPECT_EQ(bodies(), std::vector<std::string>{R"({"program":"bitwig"})"});
  rig.cycle(60s);
  // The text is the same and only 60 s old, so the second cycle sends nothing.
  EXPECT_EQ(bodies().size(), 1u);

  // The file then reads daw = "Ardour \"8\"". TOML parsing removes the escapes, and the request
  // body has to put them back for JSON.
  lk::testing::write_file(toml, "daw = \"Ardour \\\"8\\\"\"\n");
  // A new text does not wait for the daily refresh; it goes out in the next cycle.
  rig.cycle(60s);
  ASSERT_EQ(bodies().size(), 2u);
  EXPECT_EQ(bodies()[1], R"({"program":"Ardour \"8\""})");

  // An age of 86340 s is below the 86400 s limit and holds the report back; the next step reaches
  // the limit exactly, which is enough.
  rig.cycle(86340s);  // 86340 s after that report
  EXPECT_EQ(bodies().size(), 2u);
  rig.cycle(60s);  // 86400 s
  EXPECT_EQ(bodies().size(), 3u);

  // A removed choice sends nothing; neither does an unreadable runner.toml, and it logs nothing.
  lk::testing::write_file(toml, "notifications = true\n");
  // A full refresh time passes in each of these steps, so the age of the last report no longer
  // holds anything back; only the missing or unreadable choice does.
  rig.cycle(86400s);
  // A key without a value is not valid TOML, so loading the file fails.
  lk::testing::write_file(toml, "daw = \n");
  rig.cycle(86400s);
  // A directory takes the file's place: the path exists but cannot be read as a file.
  fs::remove(toml);
  fs::create_directories(toml);
  // The task is still running and keeps its normal period after these cycles.
  EXPECT_EQ(rig.cycle(86400s), std::optional<Duration>(60s));
  EXPECT_EQ(bodies().size(), 3u);
  EXPECT_TRUE(rig.log.lines().empty());
}

}  // namespace
}  // namespace lk::daemon
