#include "runner/daemon/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/platform/instance_lock.hpp"
#include "common/platform/pipe_name.hpp"
#include "common/text/path_key.hpp"
#include "runner/daemon/daemon_log.hpp"
#include "runner/daemon/main_loop.hpp"
#include "runner/setup/detect.hpp"
#include "runner/ipc/pipe_rig_testing.hpp"
#include "runner/pack/pack_fixtures_testing.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/state/keystore.hpp"
#include "runner/state/state.hpp"
#include "runner/status/event_drain_testing.hpp"
#include "runner/status/status.hpp"
#include "runner/pack/pack_fixtures_testing.hpp"
#include "runner/upload/upload_rig_testing.hpp"
#include "testing/async.hpp"
#include "testing/fake_pairing.hpp"
#include "testing/fake_service.hpp"
#include "testing/fake_uploads.hpp"
#include "testing/hermetic.hpp"

namespace lk::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lk::testing::FakePairing;
using lk::testing::FakeService;
using lk::testing::FakeUploads;
using lk::testing::LoggedRequest;
using lk::testing::Reply;
using lk::testing::sandbox;
using lk::testing::write_file;
using lk::upload::testing::LogCapture;
using PipeClient = lk::ipc::testing::Client;

// One request line on a fresh pipe connection, and its reply.
nlohmann::json pipe_request(const std::string& line) {
  auto client = PipeClient::connect();
  client.send(line + "\n");
  auto reply = client.line();
  return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
}

constexpr const char* kDeviceId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kBand = "The Wrens";

using lk::testing::eventually;

// The settle stand-in: every reported regular file directly in a watched folder is queued at
// once as a file job (in flight first); every reported path is remembered.
class QueueAtOnce final : public Settler {
 public:
  QueueAtOnce(SettleInputs in, std::shared_ptr<std::vector<fs::path>> seen, std::shared_ptr<std::mutex> mu)
      : in_(std::move(in)), seen_(std::move(seen)), mu_(std::move(mu)) {}
  void path_reported(const fs::path& path) override {
    {
      std::lock_guard lock(*mu_);
      seen_->push_back(path);
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || path.extension() != ".dawproject") return;
    for (const auto& folder : in_.watched) {
      if (fs::equivalent(folder, path.parent_path(), ec) && in_.in_flight->insert(path.string())) {
        in_.queue.send(upload::FileJob{path});
        return;
      }
    }
  }
  void rescan() override {}
  void retry_now() override {}
  asio::awaitable<void> settle_pass() override { co_return; }

 private:
  SettleInputs in_;
  std::shared_ptr<std::vector<fs::path>> seen_;
  std::shared_ptr<std::mutex> mu_;
};

class ServiceRig {
 public:
  ServiceRig() : uploads(svc, lk::testing::make_temp_dir("server")), pairing(svc) {
    dirs = *state::dirs_for_name("larkspire");
    fs::create_directories(dirs.config);
    fs::create_directories(dirs.data);
    timings.home = sandbox().home;
    // No look at this machine's programs unless a test asks for it.
    timings.program_detection = NoProgramDetection{};
    timings.upload.ingest_poll = 0s;
    timings.upload.retry_base = 0s;
    timings.notifier = [this](status::Notification n) {
      std::lock_guard lock(mu_);
      notifications.push_back(std::move(n));
    };
    env.clock = &clock;
    env.host_name_override = "rehearsal-pc";
    env.settler = [seen = seen_, mu = seen_mu_](SettleInputs in) -> std::unique_ptr<Settler> {
      return std::make_unique<QueueAtOnce>(std::move(in), seen, mu);
    };
    env.attach = [this](const ServiceHandles& h) {
      std::lock_guard lock(mu_);
      hub_ = h.hub;
      commands_.emplace(h.commands);
    };
  }
  ~ServiceRig() {
    if (thread_.joinable()) {
      async::raise_stop(*stop_.sender);
      thread_.join();
    }
    ticking_ = false;
    if (ticker_.joinable()) ticker_.join();
  }

  // One step of the injected clock, with time for the loop to take it.
  void step(std::chrono::seconds d) {
    clock.advance(d);
    std::this_thread::sleep_for(20ms);
  }

  void write_config(const std::string& toml) { write_file(state::runner_config_path(dirs), toml); }

  // A paired computer: a key registered with the fake, device.toml as given.
  void pair_device(bool confirmed = true, bool revoked = false) {
    key = *state::generate_device_key();
    ASSERT_TRUE(state::create_device_key_file(state::device_key_path(dirs), *key));
    svc.register_device(kDeviceId, key->public_key());
    ASSERT_TRUE(state::save_device_state(device_state(confirmed, revoked), state::device_state_path(dirs)));
  }
  state::DeviceState device_state(bool confirmed, bool revoked = false) const {
    state::DeviceState d;
    d.server = svc.url();
    d.device_name = "rehearsal-pc";
    d.device_id = kDeviceId;
    d.band_id = "band-1";
    d.band_name = kBand;
    d.paired = true;
    d.band_confirmed = confirmed;
    d.revoked = revoked;
    return d;
  }

  // Moves the manual clock by `step` whenever a timer is armed, as if time passed only while
  // the service waits.
  void tick(std::chrono::milliseconds step = 1000ms) {
    ticking_ = true;
    ticker_ = std::thread([this, step] {
      while (ticking_) {
        if (clock.pending_timers() > 0) clock.advance(step);
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  void start() {
    auto done = std::make_shared<std::promise<Result<std::uint32_t>>>();
    result_ = done->get_future();
    thread_ = std::thread([this, done] {
      done->set_value(lk::testing::run_async(run_service(timings, dirs, stop_.sender, stop_.receiver, env), 2));
    });
  }
  Result<std::uint32_t> finish() {
    if (thread_.joinable()) thread_.join();
    return result_.get();
  }
  // The service's stop, as a signal raises it; from any thread.
  void raise_stop() { async::raise_stop(*stop_.sender); }
  Result<std::uint32_t> stop_and_finish() {
    raise_stop();
    return finish();
  }
  bool ended() { return result_.valid() && result_.wait_for(0s) == std::future_status::ready; }

  std::shared_ptr<status::StatusHub> hub() {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu_);
      return hub_ != nullptr;
    }));
    std::lock_guard lock(mu_);
    return hub_;
  }
  CommandReply ask(ServiceCommand command) {
    hub();
    auto [tx, rx] = async::oneshot_channel<CommandReply>();
    {
      std::lock_guard lock(mu_);
      commands_->send(ServiceMessage{std::move(command), std::move(tx)});
    }
    std::optional<CommandReply> answer;
    const bool got = eventually([&] { return rx.try_recv(answer) != async::OneshotReceiver<CommandReply>::State::Pending; });
    EXPECT_TRUE(got && answer) << "no answer";
    return answer.value_or(std::unexpected(state::WatchError{"none", "no answer"}));
  }
  status::RunnerState state() { return hub()->get_snapshot().state; }
  std::vector<fs::path> seen_paths() {
    std::lock_guard lock(*seen_mu_);
    return *seen_;
  }
  std::size_t notification_count() {
    std::lock_guard lock(mu_);
    return notifications.size();
  }

  FakeService svc;
  FakeUploads uploads;
  FakePairing pairing;
  state::RunnerDirs dirs;
  std::optional<state::DeviceKey> key;
  ServiceTimings timings = default_service_timings();
  async::ManualClock clock;
  ServiceEnv env;
  std::vector<status::Notification> notifications;

 private:
  std::mutex mu_;
  std::shared_ptr<status::StatusHub> hub_;
  std::optional<CommandSender> commands_;
  std::shared_ptr<std::vector<fs::path>> seen_ = std::make_shared<std::vector<fs::path>>();
  std::shared_ptr<std::mutex> seen_mu_ = std::make_shared<std::mutex>();
  async::StopSignal stop_ = async::make_stop_signal();
  std::thread thread_;
  std::future<Result<std::uint32_t>> result_;
  std::atomic<bool> ticking_{false};
  std::thread ticker_;
};

// Puts a finished file into a folder in one step (a rename), so the watcher reports it once.
void drop_in(const fs::path& folder, const std::string& name, const std::string& content) {
  const fs::path staged = lk::testing::make_temp_dir("staged") / name;
  write_file(staged, content);
  fs::rename(staged, folder / name);
}

bool is_ok(const CommandReply& r) { return r.has_value(); }
std::string code_of(const CommandReply& r) { return r ? "ok" : r.error().code; }

// ---- start-up ----

TEST(RunService, RefusedSettingsEndBeforeThePipeIsCreated) {
  ServiceRig rig;
  rig.write_config("[[watch]]\npath = \"/tmp\"\nkind = \"stems\"\n");
  rig.start();
  auto r = rig.finish();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("invalid runner.toml: ")) << r.error().to_string();
  EXPECT_FALSE(fs::exists(rig.dirs.data / "larkspire.lock"));
}

TEST(RunService, ASecondServiceEndsWithTheOtherRunnersAnswerPairedOrNot) {
  for (bool paired : {false, true}) {
    ServiceRig rig;
    if (paired) rig.pair_device(/*confirmed=*/false);
    rig.start();
    rig.hub();  // the first service holds the lock from here on

    ServiceRig second;
    second.dirs = rig.dirs;
    second.start();
    auto r = second.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "status socket: another runner is already running (" +
                                         platform::default_pipe_name().string() + " answers)");
    EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  }
}

// ---- the gate ----

TEST(PairingGate, AnswersCommandsBeforePairing) {
  ServiceRig rig;
  rig.tick();
  rig.start();
  EXPECT_EQ(code_of(rig.ask(ConfirmBand{true})), "not_paired");
  auto refused = rig.ask(PairStart{"https://me:secret@band.example"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "bad_request");
  EXPECT_NE(refused.error().message.find("password"), std::string::npos);
  EXPECT_EQ(rig.hub()->get_snapshot().device.server, "");  // never stored or shown

  rig.pairing.script_polls({Reply::json(R"({"status":"pending"})")});
  EXPECT_TRUE(is_ok(rig.ask(PairStart{rig.svc.url()})));
  EXPECT_EQ(code_of(rig.ask(PairStart{rig.svc.url()})), "busy");
  EXPECT_TRUE(is_ok(rig.ask(PairCancel{})));
  EXPECT_TRUE(eventually([&] { return rig.state() == status::RunnerState::Unpaired; }));
  EXPECT_TRUE(is_ok(rig.ask(PairCancel{})));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(PairingGate, ApprovalThenConfirmationStartsTheMainLoop) {
  LogCapture log;
  ServiceRig rig;
  rig.tick();
  rig.pairing.script_polls({Reply::json(R"({"status":"approved","device_id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","band_id":"b","band_name":"The Wrens"})")});
  rig.start();
  ASSERT_TRUE(is_ok(rig.ask(PairStart{rig.svc.url()})));
  ASSERT_TRUE(eventually([&] { return rig.state() == status::RunnerState::AwaitingBandConfirm; }));
  // The pairing made the key: the fake learns it, as the real service did at the start.
  auto key = state::load_device_key(state::device_key_path(rig.dirs));
  ASSERT_TRUE(key);
  rig.svc.register_device(kDeviceId, key->public_key());

  ASSERT_TRUE(is_ok(rig.ask(ConfirmBand{true})));
  EXPECT_TRUE(log.contains("info larkspire::daemon: paired to band The Wrens; uploads enabled"));
  auto saved = state::load_device_state(state::device_state_path(rig.dirs));
  ASSERT_TRUE(saved && *saved);
  EXPECT_TRUE((*saved)->band_confirmed);
  EXPECT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  // The main loop answers from now on.
  EXPECT_EQ(code_of(rig.ask(PairStart{rig.svc.url()})), "already_paired");
  EXPECT_TRUE(is_ok(rig.ask(PairCancel{})));
  EXPECT_EQ(code_of(rig.ask(ConfirmBand{true})), "bad_request");
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(PairingGate, DecliningTheBandForgetsThePairing) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device(/*confirmed=*/false);
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.state() == status::RunnerState::AwaitingBandConfirm; }));
  ASSERT_TRUE(is_ok(rig.ask(ConfirmBand{false})));
  EXPECT_FALSE(fs::exists(state::device_state_path(rig.dirs)));
  EXPECT_FALSE(fs::exists(state::device_key_path(rig.dirs)));
  EXPECT_EQ(rig.state(), status::RunnerState::Unpaired);
  EXPECT_TRUE(log.contains("band not confirmed; unpaired"));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(PairingGate, AnExpiredCodeIsRenewedButAnExpiredSetupLinkIsAProblem) {
  {
    ServiceRig rig;
    rig.tick();
    rig.pairing.script_polls({Reply::json(R"({"status":"expired"})"), Reply::json(R"({"status":"pending"})")});
    rig.start();
    ASSERT_TRUE(is_ok(rig.ask(PairStart{rig.svc.url()})));
    EXPECT_TRUE(eventually([&] {
      auto p = rig.hub()->get_snapshot().pairing;
      return p && p->notice == std::optional<std::string>("renewed");
    }));
    EXPECT_FALSE(rig.hub()->get_problem());
    EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  }
  {
    ServiceRig rig;
    rig.tick();
    const fs::path token = lk::testing::make_temp_dir("token") / "token.txt";
    write_file(token, "tok-1\n");
    rig.pairing.script_polls({Reply::json(R"({"status":"expired"})")});
    rig.start();
    ASSERT_TRUE(is_ok(rig.ask(PairStart{rig.svc.url(), std::nullopt, token, false})));
    EXPECT_TRUE(eventually([&] {
      auto p = rig.hub()->get_problem();
      return p && p->kind == "pair_expired";
    }));
    EXPECT_EQ(rig.state(), status::RunnerState::Unpaired);
    EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  }
}

// An address that answers with a web page is named as such, with the way back to the form.
TEST(PairingGate, AnAddressThatIsNotALarkspireServerIsAProblemOnThePairingForm) {
  ServiceRig rig;
  rig.tick();
  rig.pairing.set_start_reply(Reply::json("<!doctype html><title>My blog</title>"));
  rig.start();
  ASSERT_TRUE(is_ok(rig.ask(PairStart{rig.svc.url()})));
  // The gate settles back to unpaired on its next round, just after the problem is set.
  ASSERT_TRUE(eventually([&] {
    return rig.hub()->get_problem().has_value() && rig.state() == status::RunnerState::Unpaired;
  }));
  const auto problem = *rig.hub()->get_problem();
  EXPECT_EQ(problem.kind, "server");
  EXPECT_EQ(problem.message, "That address answered, but it isn't a Larkspire server. Check the address, then try again.");
  EXPECT_EQ(problem.action, std::optional<std::string>("pair_again"));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(PairingGate, TakesUpAConfirmationWrittenByAnotherProcessAtTheTick) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device(/*confirmed=*/false);
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.state() == status::RunnerState::AwaitingBandConfirm; }));
  ASSERT_TRUE(eventually([&] { return rig.clock.pending_timers() > 0; }));  // its first tick is taken
  ASSERT_TRUE(state::save_device_state(rig.device_state(true), state::device_state_path(rig.dirs)));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(log.contains("runner started for band"));
  rig.clock.advance(kGateTick);
  EXPECT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(PairingGate, AnUnpairWrittenByAnotherProcessIsTakenUpAtTheTick) {
  ServiceRig rig;
  rig.pair_device(/*confirmed=*/false);
  rig.tick();
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.state() == status::RunnerState::AwaitingBandConfirm; }));
  fs::remove(state::device_state_path(rig.dirs));
  EXPECT_TRUE(eventually([&] { return rig.state() == status::RunnerState::Unpaired; }));
  EXPECT_FALSE(rig.hub()->get_snapshot().device.paired);
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(PairingGate, TheWaitingLineIsWrittenAgainOnlyAfterTenMinutes) {
  LogCapture log;
  ServiceRig rig;
  rig.start();
  const std::string line = "info larkspire::daemon: waiting on the status socket: pair this computer (pair_start)";
  ASSERT_TRUE(eventually([&] { return log.count(line) == 1; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return rig.clock.pending_timers() > 0; }));
    rig.clock.advance(kGateTick);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.count(line), 1u);
  ASSERT_TRUE(eventually([&] { return rig.clock.pending_timers() > 0; }));
  rig.clock.advance(kWaitingLineRepeat);
  EXPECT_TRUE(eventually([&] { return log.count(line) == 2; }));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(PairingGate, ARevokedDeviceWaitsAtTheGateSaysWhyAndEndsWithExitCode3) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device(true, /*revoked=*/true);
  ::testing::internal::CaptureStderr();
  rig.start();
  // The service stays up, so a window can show the state and offer to connect again.
  ASSERT_TRUE(eventually([&] { return rig.state() == status::RunnerState::Revoked; }));
  const auto snap = rig.hub()->get_snapshot();
  EXPECT_TRUE(snap.device.revoked);
  ASSERT_TRUE(snap.problem);
  EXPECT_EQ(snap.problem->action, std::optional<std::string>("pair_again"));
  EXPECT_TRUE(eventually([&] { return log.contains("waiting on the status socket: connect this computer again"); }));
  EXPECT_FALSE(rig.ended());
  auto r = rig.stop_and_finish();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
  const std::string reason = "uploads refused: revoked or key replaced - this device may be compromised; re-pair";
  EXPECT_NE(err.find(reason + "\n"), std::string::npos) << err;
  EXPECT_TRUE(log.contains("warning larkspire::daemon: " + reason));
}

TEST(PairingGate, ConnectingARevokedComputerAgainForgetsTheOldPairingAndPairs) {
  ServiceRig rig;
  rig.tick();
  rig.pair_device(true, /*revoked=*/true);
  const auto old_key = state::load_device_key(state::device_key_path(rig.dirs));
  ASSERT_TRUE(old_key);
  rig.pairing.script_polls({Reply::json(R"({"status":"pending"})")});
  ::testing::internal::CaptureStderr();
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.state() == status::RunnerState::Revoked; }));
  // Confirming is not the way out; a refused address changes nothing.
  EXPECT_EQ(code_of(rig.ask(ConfirmBand{true})), "bad_request");
  EXPECT_EQ(code_of(rig.ask(PairStart{"band.example"})), "bad_request");
  EXPECT_TRUE(fs::exists(state::device_state_path(rig.dirs)));
  EXPECT_EQ(rig.state(), status::RunnerState::Revoked);

  ASSERT_TRUE(is_ok(rig.ask(PairStart{rig.svc.url()})));
  EXPECT_TRUE(eventually([&] { return rig.state() == status::RunnerState::Pairing; }));
  EXPECT_FALSE(fs::exists(state::device_state_path(rig.dirs)));
  const auto snap = rig.hub()->get_snapshot();
  EXPECT_FALSE(snap.device.revoked);
  EXPECT_FALSE(snap.problem);
  // The pairing runs with a key of its own, not the refused one.
  ASSERT_TRUE(eventually([&] { return rig.pairing.polls() > 0; }));
  const auto new_key = state::load_device_key(state::device_key_path(rig.dirs));
  ASSERT_TRUE(new_key);
  EXPECT_NE(new_key->public_key(), old_key->public_key());
  auto r = rig.stop_and_finish();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.value_or(99), 0u);
}

TEST(PairingGate, ARevokedComputerUnpairedOrPairedAgainFromATerminalIsTakenUpAtTheTick) {
  {
    ServiceRig rig;
    rig.pair_device(true, /*revoked=*/true);
    ::testing::internal::CaptureStderr();
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.state() == status::RunnerState::Revoked; }));
    ASSERT_TRUE(forget_pairing(rig.dirs));  // `larkspire unpair`
    rig.tick();
    EXPECT_TRUE(eventually([&] { return rig.state() == status::RunnerState::Unpaired; }));
    EXPECT_FALSE(rig.hub()->get_problem());
    auto r = rig.stop_and_finish();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.value_or(99), 0u);
  }
  {
    LogCapture log;
    ServiceRig rig;
    rig.pair_device(true, /*revoked=*/true);
    ::testing::internal::CaptureStderr();
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.state() == status::RunnerState::Revoked; }));
    // `larkspire pair` wrote a fresh, confirmed pairing.
    ASSERT_TRUE(state::save_device_state(rig.device_state(true), state::device_state_path(rig.dirs)));
    rig.tick();
    EXPECT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
    EXPECT_FALSE(rig.hub()->get_snapshot().device.revoked);
    auto r = rig.stop_and_finish();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.value_or(99), 0u);
  }
}

TEST(PairingGate, StopDuringPairingEndsWithZero) {
  ServiceRig rig;
  rig.tick();
  rig.pairing.script_polls({Reply::json(R"({"status":"pending"})")});
  rig.start();
  ASSERT_TRUE(is_ok(rig.ask(PairStart{rig.svc.url()})));
  ASSERT_TRUE(eventually([&] { return rig.pairing.polls() > 0; }));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

// ---- the main loop ----

TEST(MainLoop, AnEmptySettingsFileGetsThePracticeFolderAndItsRecordingsAreUploaded) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device();
  rig.start();
  const fs::path practice = sandbox().home / "Practice";
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  EXPECT_EQ(log.count("watching " + practice.string() + " (made by itself)"), 1u);
  EXPECT_TRUE(fs::is_directory(practice));

  drop_in(practice, "take.dawproject", "PK-not-really-a-zip-but-bytes");
  ASSERT_TRUE(eventually([&] {
    auto db = state::open_state_db(state::state_db_path(rig.dirs));
    auto row = db ? state::get_file_row(*db, (practice / "take.dawproject").string()) : Result<std::optional<state::FileRow>>();
    return row && *row && (*row)->status == "done";
  }));
  EXPECT_TRUE(eventually([&] {
    auto last = rig.hub()->get_snapshot().last;
    return last && last->file == "take.dawproject" && last->outcome == "done";
  }));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  EXPECT_TRUE(log.contains("info larkspire::daemon: runner stopped"));
}

// The settling of recordings behind the loop (no stand-in): an export copied into ~/Practice
// reaches the server only once it is a complete zip that has stayed unchanged for the settle
// time, and a restart sends nothing again.
TEST(MainLoop, AnExportIsSentOnceItHasSettledAndNotAgainAfterARestart) {
  LogCapture log;
  daemon_log().set_level(spdlog::level::debug);
  const fs::path practice = sandbox().home / "Practice";
  const fs::path take = practice / "take.dawproject";
  const fs::path complete = lk::testing::make_temp_dir("export") / "take.dawproject";
  upload::test::write_zip(complete, {{"project.xml", "<Project/>"}, {"audio/drums.wav", std::string(5000, 'd')}});
  {
    ServiceRig rig;
    rig.env.settler = {};
    rig.pair_device();
    rig.start();
    ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));

    // The music program has written half of it: settled, it is not a readable zip yet.
    drop_in(practice, "take.dawproject", lk::testing::read_file(complete).substr(0, 3000));
    ASSERT_TRUE(eventually([&] {
      rig.step(2s);
      return log.contains("debug larkspire::daemon: take.dawproject not ready: not a readable zip: ");
    }));
    EXPECT_TRUE(rig.uploads.uploads().empty());
    // The user sees why, by name, in the snapshot the window and `status` show.
    ASSERT_TRUE(eventually([&] {
      auto problem = rig.hub()->get_snapshot().problem;
      return problem && problem->kind == "file" &&
             problem->message ==
                 "Larkspire couldn't read 'take.dawproject'. Make sure your music program has finished saving it and "
                 "it is still where you saved it, then press Try again.";
    }));
    EXPECT_TRUE(log.contains("warning larkspire::daemon: take.dawproject not sent: not a readable zip: "));

    // Complete now: sent no earlier than 15 s after this change.
    fs::copy_file(complete, take, fs::copy_options::overwrite_existing);
    for (int s = 0; s < 14; ++s) {
      rig.step(1s);
      ASSERT_FALSE(log.contains("ready: take.dawproject")) << s + 1 << " s after the change";
    }
    EXPECT_TRUE(rig.uploads.uploads().empty());
    ASSERT_TRUE(eventually([&] {
      rig.step(1s);
      return rig.uploads.uploads().size() == 1 && rig.uploads.uploads()[0].completed;
    }));
    ASSERT_TRUE(eventually([&] {
      auto db = state::open_state_db(state::state_db_path(rig.dirs));
      auto row = db ? state::get_file_row(*db, take.string()) : Result<std::optional<state::FileRow>>();
      return row && *row && (*row)->status == "done";
    }));
    const auto up = rig.uploads.uploads()[0];
    EXPECT_EQ(rig.hub()->get_snapshot().problem, std::nullopt);
    EXPECT_EQ(up.kind, "dawproject");
    EXPECT_EQ(lk::testing::read_file(up.assembled), lk::testing::read_file(complete));
    EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  }
  EXPECT_EQ(log.count("info larkspire::daemon: ready: take.dawproject"), 1u);

  // A restart: the "done" row keeps it from being sent again.
  ServiceRig again;
  again.env.settler = {};
  auto key = state::load_device_key(state::device_key_path(again.dirs));
  ASSERT_TRUE(key);
  again.svc.register_device(kDeviceId, key->public_key());
  ASSERT_TRUE(state::save_device_state(again.device_state(true), state::device_state_path(again.dirs)));
  again.start();
  ASSERT_TRUE(eventually([&] { return log.count("runner started for band The Wrens") == 2; }));
  for (int i = 0; i < 20; ++i) {
    again.clock.advance(2s);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log.count("ready: take.dawproject"), 1u);
  EXPECT_TRUE(again.uploads.uploads().empty());
  EXPECT_EQ(again.stop_and_finish().value_or(99), 0u);
}

// Two exports whose names differ only in bytes that are not valid text: each is sent once, and
// neither is queued, hashed or sent again while the service goes on settling.
TEST(MainLoop, ExportsWhoseNamesDifferOnlyInInvalidBytesAreEachSentOnce) {
  LogCapture log;
  const fs::path practice = sandbox().home / "Practice";
  ServiceRig rig;
  rig.env.settler = {};
  rig.pair_device();
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  const std::string names[] = {"take\xff.dawproject", "take\xfe.dawproject"};
  for (const auto& name : names) {
    const fs::path made = lk::testing::make_temp_dir("export") / name;
    upload::test::write_zip(made, {{"project.xml", "<Project/>"}, {"pad.bin", name}});
    drop_in(practice, name, lk::testing::read_file(made));
  }
  auto completed = [&] {
    std::size_t n = 0;
    for (const auto& up : rig.uploads.uploads()) n += up.completed ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] {
    rig.step(1s);
    return completed() == 2;
  }));
  ASSERT_TRUE(eventually([&] {
    auto db = state::open_state_db(state::state_db_path(rig.dirs));
    if (!db) return false;
    for (const auto& name : names) {
      auto row = state::get_file_row(*db, text::path_key(practice / name));
      if (!row || !*row || (*row)->status != "done") return false;
    }
    return true;
  }));
  // The settle passes go on for well over the settle time (the fault sent one of them again
  // about every 18 s).
  for (int i = 0; i < 40; ++i) rig.step(2s);
  EXPECT_EQ(rig.uploads.uploads().size(), 2u);
  EXPECT_EQ(log.count("info larkspire::daemon: ready: take\xEF\xBF\xBD.dawproject"), 2u);
  EXPECT_FALSE(log.contains("already uploaded earlier"));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

// A home folder whose name is not text (a byte 0xFF in it): the Practice folder the service
// makes there is the one runner.toml names and the one it watches, so an export saved into it
// is sent.
TEST(MainLoop, APracticeFolderInAHomeWhoseNameIsNotTextIsWatchedAndSent) {
  LogCapture log;
  const fs::path home = sandbox().root / "home\xff";
  fs::create_directories(home);
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
  const fs::path practice = home / "Practice";
  ServiceRig rig;
  rig.timings.home = home;
  rig.env.settler = {};
  rig.pair_device();
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  EXPECT_TRUE(fs::is_directory(practice));
  EXPECT_EQ(state::load_runner_config(state::runner_config_path(rig.dirs)).value().watch,
            (std::vector<state::Watch>{{"~/Practice", "dawproject", true}}));
  EXPECT_TRUE(log.contains("watching " + practice.string()));
  EXPECT_FALSE(log.contains("cannot watch"));

  const fs::path made = lk::testing::make_temp_dir("export") / "take.dawproject";
  upload::test::write_zip(made, {{"project.xml", "<Project/>"}});
  drop_in(practice, "take.dawproject", lk::testing::read_file(made));
  ASSERT_TRUE(eventually([&] {
    rig.step(1s);
    const auto ups = rig.uploads.uploads();
    return ups.size() == 1 && ups.front().completed;
  }));
  ASSERT_TRUE(eventually([&] {
    auto db = state::open_state_db(state::state_db_path(rig.dirs));
    auto row = db ? state::get_file_row(*db, text::path_key(practice / "take.dawproject"))
                  : Result<std::optional<state::FileRow>>();
    return row && *row && (*row)->status == "done";
  }));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

// A stop while the settle pass reads a large export ends the check at its next block, so the
// service ends at once instead of after the whole archive; the export is neither sent nor
// reported.
TEST(MainLoop, AStopDuringTheExportCheckEndsItAtItsNextBlock) {
  LogCapture log;
  daemon_log().set_level(spdlog::level::debug);
  const fs::path practice = sandbox().home / "Practice";
  ServiceRig rig;
  // The stop comes from the check's own progress: at its third block the service is stopped,
  // and the check waits there until the run's stop, which follows the service's, shows. Every
  // block asked for after that must be refused (a settle tick that was due with the stop may
  // still start a pass, whose check then ends at its first block).
  struct Blocks {
    std::atomic<int> asked{0};
    std::atomic<int> read_after_stop{0};
  };
  auto blocks = std::make_shared<Blocks>();
  rig.env.settler = [&rig, blocks](SettleInputs in) {
    in.stopping = [&rig, blocks, run_stop = in.stopping] {
      const int n = ++blocks->asked;
      if (n == 3) {
        rig.raise_stop();
        EXPECT_TRUE(eventually([&] { return run_stop(); })) << "the service's stop reaches the check";
      }
      const bool stop = run_stop();
      if (n >= 3 && !stop) ++blocks->read_after_stop;
      return stop;
    };
    return settle_recordings(std::move(in));
  };
  rig.pair_device();
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  drop_in(practice, "take.dawproject", upload::test::deflated_export(8 << 20));
  ASSERT_TRUE(eventually([&] {
    rig.step(1s);
    return blocks->asked >= 3;
  }));
  EXPECT_EQ(rig.finish().value_or(99), 0u);
  EXPECT_EQ(blocks->read_after_stop, 0) << "blocks read after the stop";
  EXPECT_TRUE(log.contains("info larkspire::daemon: runner stopped"));
  EXPECT_FALSE(log.contains("take.dawproject not ready"));
  EXPECT_FALSE(log.contains("ready: take.dawproject"));
  EXPECT_TRUE(rig.uploads.uploads().empty());
}

// A Practice folder that cannot be made names the folder before the system's reason, so the
// log says where to look.
TEST(MainLoop, APracticeFolderThatCannotBeMadeIsNamedInTheWarning) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device();
  rig.write_config("native_sessions = false\n");
  const fs::path not_a_folder = sandbox().home / "home-file";
  write_file(not_a_folder, "a file where the home folder should be");
  rig.timings.home = not_a_folder;
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.hub()->get_problem().has_value(); }));
  const auto line = "warning larkspire::daemon: could not set up the Practice folder: creating " +
                    (not_a_folder / "Practice").string() + ": Not a directory (os error 20)";
  const auto lines = log.lines();
  EXPECT_EQ(std::ranges::count(lines, line), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(MainLoop, AFileInTheWayOfPracticeLeavesTheServiceAskingForAFolder) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device();
  rig.write_config("native_sessions = false\n");
  write_file(sandbox().home / "Practice", "not a folder");
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.hub()->get_problem().has_value(); }));
  EXPECT_EQ(rig.state(), status::RunnerState::Error);
  const fs::path practice = sandbox().home / "Practice";
  EXPECT_EQ(log.count("warning larkspire::daemon: could not set up the Practice folder: " + practice.string() +
                      " is a file, not a folder."),
            1u);
  auto p = rig.hub()->get_problem();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, "config");
  EXPECT_EQ(p->action, std::optional<std::string>("add_folder"));
  // A rescan reads the settings again; the Practice folder is not tried again in this run.
  rig.hub()->raise_signal(status::WakeSignal::Rescan);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.count("no watch directories configured yet"), 1u);
  EXPECT_EQ(log.count("could not set up the Practice folder"), 1u);
  EXPECT_EQ(code_of(rig.ask(PairStart{rig.svc.url()})), "already_paired");
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  EXPECT_FALSE(log.contains("runner stopped"));
}

TEST(MainLoop, PathsFromRealInotifyReachTheSettlerIncludingNewStemsSubFolders) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device();
  const fs::path plain = lk::testing::make_temp_dir("plain");
  const fs::path stems = lk::testing::make_temp_dir("stems");
  rig.write_config("[[watch]]\npath = \"" + plain.string() + "\"\nkind = \"dawproject\"\nstems = false\n" +
                   "[[watch]]\npath = \"" + stems.string() + "\"\nkind = \"dawproject\"\nstems = true\n");
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  EXPECT_TRUE(log.contains("info larkspire::daemon: watching " + plain.string()));
  EXPECT_TRUE(log.contains("info larkspire::daemon: watching " + stems.string()));

  const fs::path touched = plain / "old.dawproject";
  write_file(touched, "x");
  fs::create_directories(stems / "Song" / "takes");
  write_file(stems / "Song" / "takes" / "gtr.wav", "x");
  auto seen = [&](const fs::path& p) {
    auto all = rig.seen_paths();
    return std::find(all.begin(), all.end(), p) != all.end();
  };
  EXPECT_TRUE(eventually([&] { return seen(touched); }));
  EXPECT_TRUE(eventually([&] { return seen(stems / "Song" / "takes" / "gtr.wav"); }));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(MainLoop, RetryNowClearsAServerProblemButKeepsAPlanOne) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device();
  rig.write_config("[[watch]]\npath = \"" + lk::testing::make_temp_dir("w").string() + "\"\n");
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  auto hub = rig.hub();
  hub->set_problem(status::Problem{"plan", "Your plan is full.", std::nullopt, std::nullopt});
  ASSERT_TRUE(hub->request_retry());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hub->get_problem().value_or(status::Problem{}).kind, "plan");
  hub->set_problem(status::Problem{"server", "The website had a problem.", std::nullopt, std::nullopt});
  ASSERT_TRUE(hub->request_retry());
  EXPECT_TRUE(eventually([&] { return !hub->get_problem(); }));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(MainLoop, NotificationsOffMeansTheSinkIsNeverCalled) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device();
  rig.write_config("notifications = false\n");
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  rig.hub()->set_revoked();  // would be notified at once
  rig.hub()->record_upload_done("x.dawproject", std::string("s1"), std::nullopt, std::nullopt, std::nullopt);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.notification_count(), 0u);
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(MainLoop, ArdourSetUpRunsAtStartAndOnRescanWithTheFirstFolder) {
  LogCapture log;
  daemon_log().set_level(spdlog::level::debug);
  ServiceRig rig;
  rig.pair_device();
  const fs::path first = lk::testing::make_temp_dir("first");
  rig.write_config("[[watch]]\npath = \"" + first.string() + "\"\n[[watch]]\npath = \"" +
                   lk::testing::make_temp_dir("other").string() + "\"\n");
  std::mutex mu;
  std::vector<fs::path> targets;
  std::atomic<int> calls{0};
  rig.env.ardour_folder = [&](const fs::path& home, const fs::path& target, const std::vector<std::uint32_t>&)
      -> Result<ArdourFolderOutcome> {
    EXPECT_EQ(home, sandbox().home);
    std::lock_guard lock(mu);
    targets.push_back(target);
    if (calls++ == 0) return ArdourChanged{target};
    return ArdourUserFolder{"/srv/sessions"};
  };
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  EXPECT_TRUE(log.contains("info larkspire::daemon: Ardour now saves new sessions in " + first.string()));
  EXPECT_EQ(rig.hub()->get_snapshot().ardour_folder, std::optional<std::string>(first.string()));
  rig.hub()->raise_signal(status::WakeSignal::Rescan);
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  EXPECT_TRUE(eventually([&] { return log.contains("debug larkspire::daemon: Ardour's session folder: UserFolder(\"/srv/sessions\")"); }));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  daemon_log().set_level(spdlog::level::info);
  std::lock_guard lock(mu);
  for (const auto& t : targets) EXPECT_EQ(t, first);
}

// The real edit, end to end: the first start points Ardour at the watched folder and tells
// subscribers; a second start finds it already set and publishes nothing.
TEST(MainLoop, TheFirstStartSetsArdoursSessionFolderAndTheSecondFindsItSet) {
  daemon_log().set_level(spdlog::level::debug);
  const fs::path config = sandbox().home / ".config/ardour7/config";
  write_file(config, "<Ardour><Config></Config></Ardour>");
  const fs::path folder = lk::testing::make_temp_dir("practice");
  auto start_once = [&](const LogCapture& log, std::vector<std::string>& events) {
    ServiceRig rig;
    fs::remove(state::device_key_path(rig.dirs));  // the second start pairs with its own server
    rig.pair_device();
    rig.write_config("[[watch]]\npath = \"" + folder.string() + "\"\n");
    auto rx = std::make_shared<std::optional<async::BroadcastReceiver<status::Event>>>();
    rig.env.attach = [rx, inner = rig.env.attach](const ServiceHandles& h) {
      rx->emplace(h.hub->subscribe_events().second);
      inner(h);
    };
    rig.start();
    EXPECT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
    EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
    if (*rx) events = status::testing::drain_event_lines(**rx);
  };
  auto has_ardour_event = [](const std::vector<std::string>& events) {
    return std::ranges::any_of(events, [](const std::string& e) { return e.find("\"ardour_folder\"") != std::string::npos; });
  };
  std::string edited;
  {
    LogCapture log;
    std::vector<std::string> first_events;
    start_once(log, first_events);
    EXPECT_TRUE(log.contains("info larkspire::daemon: Ardour now saves new sessions in " + folder.string()));
    EXPECT_TRUE(has_ardour_event(first_events));
    edited = lk::testing::read_file(config);
    EXPECT_NE(edited.find("value=\"" + folder.string() + "\""), std::string::npos) << edited;
    EXPECT_EQ(lk::testing::read_file(config.parent_path() / "config.before-larkspire"), "<Ardour><Config></Config></Ardour>");
  }
  LogCapture log;
  std::vector<std::string> second_events;
  start_once(log, second_events);
  EXPECT_TRUE(log.contains("debug larkspire::daemon: Ardour's session folder: AlreadySet"));
  EXPECT_FALSE(log.contains("Ardour now saves new sessions in"));
  EXPECT_FALSE(has_ardour_event(second_events));
  EXPECT_EQ(lk::testing::read_file(config), edited);
  daemon_log().set_level(spdlog::level::info);
}

// A saved Reaper session "REAPER Media/<name>/<name>.rpp" under the sandbox home, with one
// second of audio of its own; returns the session file.
fs::path write_reaper_session(const std::string& name, int tone) {
  const fs::path folder = sandbox().home / "REAPER Media" / name;
  fs::create_directories(folder / "Media");
  auto samples = upload::test::signal(48000, 1, 16);
  for (auto& s : samples) s += tone;
  upload::test::write_wav(folder / "Media/vox.wav", upload::test::int_spec(1, 48000, 16), samples);
  write_file(folder / (name + ".rpp"),
             "<REAPER_PROJECT 0.1 \"6.0\" 1600000000\n  <TRACK\n    NAME \"Vox " + name + "\"\n    <ITEM\n"
             "      POSITION 0\n      LENGTH 1\n      <SOURCE WAVE\n        FILE \"Media/vox.wav\"\n      >\n    >\n"
             "  >\n>\n");
  return folder / (name + ".rpp");
}

// The native-session side of a service run: a server that takes sessions and answers the
// known-sessions report with "none known, nothing sent before".
struct NativeServer {
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  void serve(ServiceRig& rig) const {
    rig.env.settler = {};  // the service's own settle pass, which runs the detector
    rig.svc.route("GET", "/api/v1/meta", [](const lk::testing::LoggedRequest&) {
      return lk::testing::Reply::json(
          R"({"server_version":"2.4.0","api_version":3,"min_runner_version":"0.1.0","capabilities":["session_known"],"upload_kinds":["session","stems"]})");
    });
    rig.svc.route_authed("POST", "/api/v1/sessions/known", [asked = asked](const lk::testing::LoggedRequest&) {
      ++*asked;
      return lk::testing::Reply::json(R"({"known":[],"device_sent":false})");
    });
  }
};

std::optional<state::FileRow> row_of(const state::RunnerDirs& dirs, const std::string& path) {
  auto db = state::open_state_db(state::state_db_path(dirs));
  auto r = db ? state::get_file_row(*db, path) : Result<std::optional<state::FileRow>>();
  return r ? *r : std::nullopt;
}

std::string status_of(const state::RunnerDirs& dirs, const std::string& path) {
  auto row = row_of(dirs, path);
  if (!row) return "-";
  return row->status + (row->last_error ? "/" + *row->last_error : "");
}

TEST(MainLoop, TheOnlyNativeSessionIsSentOnTheFirstRunAndNotAgainAfterARestart) {
  LogCapture log;
  const fs::path session = write_reaper_session("Jam", 0);
  const std::string row = "session:" + session.string();
  const NativeServer server;
  const std::string config =
      "native_sessions = true\n[[watch]]\npath = \"" + lk::testing::make_temp_dir("w").string() + "\"\n";
  {
    ServiceRig rig;
    server.serve(rig);
    rig.pair_device();
    rig.write_config(config);
    rig.start();
    // Time moves only once the version document is in, so its 10 s limit cannot pass first.
    ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
    ASSERT_TRUE(log.contains("server 2.4.0 (api 3)"));
    rig.tick();
    ASSERT_TRUE(eventually([&] { return log.contains("ready: Jam (Reaper, the only one found)"); }, 60s));
    ASSERT_TRUE(eventually([&] { return status_of(rig.dirs, row) == "done"; }, 60s));
    EXPECT_EQ(status_of(rig.dirs, "firstrun:done"), "done");
    EXPECT_TRUE(eventually([&] {  // the worker writes it right after the session's row
      auto db = state::open_state_db(state::state_db_path(rig.dirs));
      auto fps = db ? state::done_paths_with_prefix(*db, "sessionfp:") : Result<std::vector<std::string>>();
      return fps && fps->size() == 1u;
    }));
    EXPECT_GE(server.asked->load(), 1);
    const auto ups = rig.uploads.uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].kind, "session");
    EXPECT_TRUE(ups[0].completed);
    EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  }

  // A restart: the rows keep the session from being sent again, without asking the server.
  ServiceRig again;
  server.serve(again);
  auto key = state::load_device_key(state::device_key_path(again.dirs));
  ASSERT_TRUE(key);
  again.svc.register_device(kDeviceId, key->public_key());
  ASSERT_TRUE(state::save_device_state(again.device_state(true), state::device_state_path(again.dirs)));
  const int asked_before = server.asked->load();
  again.start();
  ASSERT_TRUE(eventually([&] { return log.count("runner started for band The Wrens") == 2; }));
  const auto t0 = again.clock.now();
  again.tick();
  ASSERT_TRUE(eventually([&] { return again.clock.now() - t0 > 90s; }, 60s));  // settle and hold twice over
  EXPECT_TRUE(again.uploads.uploads().empty());
  EXPECT_EQ(server.asked->load(), asked_before);
  EXPECT_EQ(log.count("ready: Jam"), 1u);
  EXPECT_EQ(again.stop_and_finish().value_or(99), 0u);
}

// Three sessions on a first run: the pipe's snapshot holds the question, and the answers given
// through the pipe send one session and mark the others skipped.
TEST(MainLoop, AFirstRunWithThreeSessionsIsAnsweredThroughThePipe) {
  LogCapture log;
  const fs::path a = write_reaper_session("A", 0), b = write_reaper_session("B", 1), c = write_reaper_session("C", 2);
  const NativeServer server;
  ServiceRig rig;
  server.serve(rig);
  rig.pair_device();
  rig.write_config("native_sessions = true\n");
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  rig.tick();
  nlohmann::json note;
  ASSERT_TRUE(eventually([&] {
    auto snap = pipe_request(R"({"cmd":"snapshot","id":1})");
    if (!snap.contains("session")) return false;
    note = snap["session"];
    return note.value("state", "") == "firstrun";
  }, 60s)) << note.dump();
  ASSERT_EQ(note["items"].size(), 3u) << note.dump();
  std::map<std::string, std::string> key_of;  // name -> key
  for (const auto& item : note["items"]) key_of[item["name"].get<std::string>()] = item["key"].get<std::string>();
  ASSERT_EQ(key_of.size(), 3u) << note.dump();
  EXPECT_TRUE(log.contains("A: found on a first run; held until everything found is counted"));
  EXPECT_TRUE(rig.uploads.uploads().empty());

  // older_skip of A: its row is "skipped", the first run is over, B and C are asked about as
  // older sessions.
  auto reply = pipe_request(R"({"cmd":"older_skip","keys":[")" + key_of["A"] + R"("],"id":2})");
  EXPECT_EQ(reply.value("t", ""), "ok") << reply.dump();
  ASSERT_TRUE(eventually([&] { return status_of(rig.dirs, "session:" + a.string()) == "failed/skipped by the user"; }));
  EXPECT_EQ(status_of(rig.dirs, "firstrun:done"), "done");
  ASSERT_TRUE(eventually([&] {
    auto snap = pipe_request(R"({"cmd":"snapshot","id":3})");
    return snap.contains("session") && snap["session"].value("state", "") == "older" && snap["session"]["items"].size() == 2u;
  }));

  // older_send of B with skip_rest: B is sent, C is skipped.
  reply = pipe_request(R"({"cmd":"older_send","keys":[")" + key_of["B"] + R"("],"skip_rest":true,"id":4})");
  EXPECT_EQ(reply.value("t", ""), "ok") << reply.dump();
  ASSERT_TRUE(eventually([&] { return status_of(rig.dirs, "session:" + b.string()) == "done"; }, 60s));
  EXPECT_EQ(status_of(rig.dirs, "session:" + c.string()), "failed/skipped by the user");
  const auto ups = rig.uploads.uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].kind, "session");
  EXPECT_EQ(ups[0].display_name, "B");
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(MainLoop, NoArdourSetUpWithNativeSessionsOff) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device();
  rig.write_config("native_sessions = false\n[[watch]]\npath = \"" + lk::testing::make_temp_dir("w").string() + "\"\n");
  std::atomic<int> calls{0};
  rig.env.ardour_folder = [&](const fs::path&, const fs::path&, const std::vector<std::uint32_t>&) -> Result<ArdourFolderOutcome> {
    ++calls;
    return ArdourNoConfig{};
  };
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  rig.hub()->raise_signal(status::WakeSignal::Rescan);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

// A key replaced beside the running service (as `rotate-key` does) is taken up before a
// refusal of the old one counts as a revocation.
TEST(MainLoop, AReloadStartsFreshReportTasksThatReportAgainAtOnce) {
  ServiceRig rig;
  rig.pair_device();
  const fs::path folder = lk::testing::make_temp_dir("songs");
  rig.write_config("daw = \"bitwig\"\n[[watch]]\npath = \"" + folder.string() + "\"\n");
  rig.svc.route("GET", "/api/v1/meta", [](const LoggedRequest&) {
    return Reply::json(R"({"server_version":"2.4.0","api_version":3,"min_runner_version":"0.1.0",)"
                       R"("capabilities":["pending_joins","share_link","daw_program","setup_check"],"upload_kinds":[]})");
  });
  rig.svc.route_authed("GET", "/api/v1/band/pending-joins", [](const LoggedRequest&) { return Reply::json(R"({"count":2})"); });
  rig.svc.route_authed("GET", "/api/v1/band/share",
                       [](const LoggedRequest&) { return Reply::json(R"({"url":"https://s.example/j/abc","text":"Join"})"); });
  rig.svc.route_authed("POST", "/api/v1/device/program", [](const LoggedRequest&) { return Reply::json("{}"); });
  rig.svc.route_authed("POST", "/api/v1/device/setup-check", [](const LoggedRequest&) { return Reply::json("{}"); });
  rig.env.setup_checklist = [](const status::Snapshot&) {
    setup::SetupCheckItem item;
    item.id = "found";
    item.reason = "No music program Larkspire sets up was found on this computer.";
    return std::optional(std::vector<setup::SetupCheckItem>{item});
  };
  auto each_sent = [&](std::size_t n) {
    return rig.svc.count("GET", "/api/v1/band/pending-joins") == n && rig.svc.count("GET", "/api/v1/band/share") == n &&
           rig.svc.count("POST", "/api/v1/device/program") == n &&
           rig.svc.count("POST", "/api/v1/device/setup-check") == n;
  };
  rig.start();
  ASSERT_TRUE(eventually([&] { return each_sent(1); }));
  EXPECT_TRUE(eventually([&] {
    return rig.hub()->get_snapshot().share == std::optional(status::ShareInfo{"https://s.example/j/abc", "Join"});
  }));

  // No time passes on the service's clock: what goes out again comes from the new run's tasks.
  rig.hub()->raise_signal(status::WakeSignal::Reload);
  ASSERT_TRUE(eventually([&] { return each_sent(2); }));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  EXPECT_TRUE(each_sent(2));
}

// The real checklist builder: the first pass that finds the setup record reports Ardour and
// the watched folder, nothing more.
TEST(MainLoop, TheSetupCheckReportSendsTheBuiltChecklistOnceTheSetupRecordIsThere) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device();
  const fs::path folder = lk::testing::make_temp_dir("root") / "Practice";
  fs::create_directories(folder);
  rig.write_config("[[watch]]\npath = \"" + folder.string() + "\"\n");
  rig.svc.route("GET", "/api/v1/meta", [](const LoggedRequest&) {
    return Reply::json(R"({"server_version":"2.4.0","api_version":3,"min_runner_version":"0.1.0",)"
                       R"("capabilities":["setup_check"],"upload_kinds":[]})");
  });
  rig.svc.route_authed("POST", "/api/v1/device/setup-check", [](const LoggedRequest&) { return Reply::json("{}"); });
  rig.start();
  // The clock moves only once the start-up (and its version fetch) is over.
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  // As the recipes task publishes it with Ardour detected.
  status::Setup setup;
  setup.detected.push_back(status::SetupFound{"ardour", "Ardour", {}, {}});
  rig.hub()->set_setup_report(setup);
  rig.tick();
  ASSERT_TRUE(eventually([&] { return rig.svc.count("POST", "/api/v1/device/setup-check") >= 1; }));
  std::optional<std::string> body;
  for (const auto& r : rig.svc.requests()) {
    if (r.path == "/api/v1/device/setup-check") body = r.body;
  }
  ASSERT_TRUE(body);
  auto parsed = nlohmann::json::parse(*body);
  ASSERT_EQ(parsed["items"].size(), 2u) << *body;
  EXPECT_EQ(parsed["items"][0]["id"], "found");
  EXPECT_EQ(parsed["items"][0]["program"], "ardour");
  EXPECT_EQ(parsed["items"][0]["reason"], "Ardour is on this computer.");
  EXPECT_EQ(parsed["items"][1]["id"], "folder");
  EXPECT_EQ(parsed["items"][1]["reason"], "Larkspire is watching the folder “Practice” for new sessions.");
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(MainLoop, AReplacedDeviceKeyIsTakenUpInsteadOfCountingAsRevoked) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device();
  const fs::path folder = lk::testing::make_temp_dir("w");
  rig.write_config("[[watch]]\npath = \"" + folder.string() + "\"\n");
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  drop_in(folder, "one.dawproject", "first take");
  ASSERT_TRUE(eventually([&] { return rig.uploads.uploads().size() == 1 && rig.uploads.uploads()[0].completed; }));

  auto fresh = *state::generate_device_key();
  ASSERT_TRUE(state::replace_device_key(state::device_key_path(rig.dirs), fresh));
  rig.svc.register_device(kDeviceId, fresh.public_key());
  rig.svc.expire_sessions();
  // The server refuses the old key's login as a replaced key.
  rig.svc.inject("POST", "/api/v1/runner/session", lk::testing::Fault{403}, 1);

  drop_in(folder, "two.dawproject", "second take");
  ASSERT_TRUE(eventually([&] {
    auto ups = rig.uploads.uploads();
    return ups.size() == 2 && ups[0].completed && ups[1].completed;
  }));
  EXPECT_NE(rig.state(), status::RunnerState::Revoked);
  auto saved = state::load_device_state(state::device_state_path(rig.dirs));
  EXPECT_FALSE((*saved)->revoked);
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

// A complete export, as the settling of recordings wants it, written in one step.
void drop_export(const fs::path& folder, const std::string& name, const std::string& audio) {
  const fs::path staged = lk::testing::make_temp_dir("staged") / name;
  upload::test::write_zip(staged, {{"project.xml", "<Project/>"}, {"audio/a.wav", audio}});
  fs::rename(staged, folder / name);
}

// `confirm` in a terminal, answered "n" while the service uploads: the service follows
// device.toml at once, so the window and `status` say the same, and uploads wait for a new
// confirmation, after which what came in meanwhile is sent.
TEST(MainLoop, AConfirmationWithdrawnByAnotherProcessIsFollowed) {
  LogCapture log;
  ServiceRig rig;
  rig.env.settler = {};
  rig.pair_device();
  const fs::path folder = lk::testing::make_temp_dir("w");
  rig.write_config("[[watch]]\npath = \"" + folder.string() + "\"\n");
  rig.tick();
  rig.start();
  drop_export(folder, "one.dawproject", "first take");
  ASSERT_TRUE(eventually([&] { return rig.uploads.uploads().size() == 1 && rig.uploads.uploads()[0].completed; }));

  ASSERT_TRUE(state::save_device_state(rig.device_state(false), state::device_state_path(rig.dirs)));
  ASSERT_TRUE(eventually([&] {
    const auto snap = rig.hub()->get_snapshot();
    return snap.state == status::RunnerState::AwaitingBandConfirm && !snap.device.band_confirmed &&
           snap.device.paired;
  }));
  EXPECT_TRUE(log.contains("info larkspire::daemon: device.toml changed; following it"));
  drop_export(folder, "two.dawproject", "second take");

  ASSERT_TRUE(state::save_device_state(rig.device_state(true), state::device_state_path(rig.dirs)));
  ASSERT_TRUE(eventually([&] {
    auto ups = rig.uploads.uploads();
    return ups.size() == 2 && ups[1].completed;
  }));
  EXPECT_EQ(rig.uploads.uploads()[1].display_name, "two.dawproject");
  EXPECT_EQ(log.count("runner started for band The Wrens"), 2u);
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

// Paired with the wrong band first: what that band received does not keep the right one from
// getting it, and pairing back sends nothing twice.
TEST(MainLoop, PairingWithAnotherBandSendsTheFolderToItAndBackSendsNothingTwice) {
  LogCapture log;
  ServiceRig rig;
  rig.env.settler = {};
  rig.pair_device();
  const fs::path folder = lk::testing::make_temp_dir("w");
  rig.write_config("[[watch]]\npath = \"" + folder.string() + "\"\n");
  drop_export(folder, "one.dawproject", "first take");
  rig.tick();
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.uploads.uploads().size() == 1 && rig.uploads.uploads()[0].completed; }));

  // The other band lives on a web service of its own here, so each side's requests are its own.
  FakeService other;
  FakeUploads other_uploads(other, lk::testing::make_temp_dir("server-b"));
  other.register_device(kDeviceId, rig.key->public_key());
  state::DeviceState larks = rig.device_state(true);
  larks.server = other.url();
  larks.band_id = "band-2";
  larks.band_name = "The Larks";
  ASSERT_TRUE(state::save_device_state(larks, state::device_state_path(rig.dirs)));
  ASSERT_TRUE(eventually([&] {
    auto ups = other_uploads.uploads();
    return ups.size() == 1 && ups[0].completed;
  }));
  EXPECT_EQ(other_uploads.uploads()[0].display_name, "one.dawproject");
  EXPECT_TRUE(log.contains("upload history of band The Larks taken up"));

  // Back to the first band, which has the take already; a new take goes to it alone.
  ASSERT_TRUE(state::save_device_state(rig.device_state(true), state::device_state_path(rig.dirs)));
  ASSERT_TRUE(eventually([&] { return log.count("runner started for band The Wrens") == 2; }));
  drop_export(folder, "two.dawproject", "second take");
  ASSERT_TRUE(eventually([&] {
    auto ups = rig.uploads.uploads();
    return ups.size() == 2 && ups[1].completed;
  }));
  EXPECT_EQ(rig.uploads.uploads()[1].display_name, "two.dawproject");
  EXPECT_EQ(rig.svc.count("POST", "/api/v1/uploads"), 2u);  // one.dawproject was not offered again
  EXPECT_EQ(other.count("POST", "/api/v1/uploads"), 1u);
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

// ---- through the pipe ----

TEST(ThroughThePipe, TheGateAnswersPairingCommands) {
  ServiceRig rig;
  rig.start();
  rig.hub();
  ASSERT_TRUE(eventually([] { return fs::exists(platform::default_pipe_name()); }));
  auto r = pipe_request(R"({"cmd":"confirm_band","yes":true,"id":1})");
  EXPECT_EQ(r.value("error", ""), "not_paired") << r.dump();
  r = pipe_request(R"({"cmd":"pair_start","server":"https://me:secret@band.example","id":2})");
  EXPECT_EQ(r.value("error", ""), "bad_request") << r.dump();
  EXPECT_NE(r.value("message", "").find("password"), std::string::npos) << r.dump();
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  EXPECT_FALSE(fs::exists(platform::default_pipe_name()));  // closed and removed before run_service returned
}

TEST(ThroughThePipe, ASocketThatCannotBeMadeOnAPairedComputerIsAWarning) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device();
  const fs::path blocker = lk::testing::make_temp_dir("sock") / "not-a-folder";
  write_file(blocker, "x");
  rig.timings.status_socket = blocker / "runner.sock";
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  EXPECT_TRUE(log.contains("warning larkspire::daemon: status socket disabled: creating " + (blocker / "runner.sock").string()));
  // The lock is still held: a second service is refused.
  ServiceRig second;
  second.dirs = rig.dirs;
  second.start();
  auto r = second.finish();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("status socket: another runner is already running (")) << r.error().to_string();
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(ThroughThePipe, ADeviceRefusedWhileUploadingStaysReachableInTheRevokedState) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device();
  const fs::path folder = lk::testing::make_temp_dir("w");
  rig.write_config("[[watch]]\npath = \"" + folder.string() + "\"\n");
  rig.svc.inject("POST", "/api/v1/uploads", lk::testing::Fault{403}, 100);
  ::testing::internal::CaptureStderr();
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  auto client = PipeClient::connect();
  client.send("{\"cmd\":\"subscribe\",\"id\":1}\n");
  drop_in(folder, "take.dawproject", "bytes");
  rig.tick();  // the 300 ms pause before the loop ends
  bool revoked = false;
  while (!revoked) {
    auto line = client.line();
    if (!line) break;
    if (line->find("\"t\":\"revoked\"") != std::string::npos) revoked = true;
  }
  EXPECT_TRUE(revoked);
  ASSERT_TRUE(eventually([&] { return log.contains("info larkspire::daemon: runner stopped"); }));
  // The service is still there and a new connection is told why.
  auto status = pipe_request(R"({"cmd":"snapshot","id":2})");
  EXPECT_NE(status.dump().find("\"state\":\"revoked\""), std::string::npos) << status.dump();
  EXPECT_FALSE(rig.ended());
  auto saved = state::load_device_state(state::device_state_path(rig.dirs));
  EXPECT_TRUE(saved && *saved && (*saved)->revoked);
  auto r = rig.stop_and_finish();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
  EXPECT_NE(err.find("uploads refused: revoked or key replaced"), std::string::npos) << err;
}

TEST(ThroughThePipe, WatchAddDuringAnUploadReloadsWithTheClientStillConnected) {
  LogCapture log;
  ServiceRig rig;
  rig.pair_device();
  const fs::path first = lk::testing::make_temp_dir("first");
  const fs::path second = lk::testing::make_temp_dir("second");
  rig.write_config("[[watch]]\npath = \"" + first.string() + "\"\n");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_chunk{false};
  rig.uploads.on_chunk([&](const std::string&, std::uint64_t) {
    in_chunk = true;
    released.wait();
  });
  rig.start();
  ASSERT_TRUE(eventually([&] { return log.contains("runner started for band The Wrens"); }));
  auto client = PipeClient::connect();
  drop_in(first, "take.dawproject", "bytes of a take");
  ASSERT_TRUE(eventually([&] { return in_chunk.load(); }));
  client.send("{\"cmd\":\"watch_add\",\"path\":\"" + second.string() + "\",\"id\":5}\n");
  auto reply = client.line();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("\"ok\""), std::string::npos) << *reply;
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(log.contains("watch folders changed; reloading"));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return log.contains("info larkspire::daemon: watching " + second.string()); }));
  EXPECT_EQ(log.count("watch folders changed; reloading"), 1u);
  EXPECT_FALSE(log.contains("runner stopped"));
  client.send("{\"cmd\":\"hello\",\"id\":6}\n");
  EXPECT_TRUE(client.line());  // the same connection is still served
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

}  // namespace
}  // namespace lk::daemon

namespace lk::daemon {
namespace {

// ---- the recipes task ----

TEST(RecipesTask, DetectionOnThisComputerReachesTheHubAndASubscriber) {
  const fs::path tree = lk::testing::make_temp_dir("programs");
  const fs::path mark = tree / "go";
  write_file(tree / "bin" / "bitwig-studio", "#!/bin/sh\n");
  // The scan's flatpak call waits until the client has subscribed, so the event comes after.
  write_file(tree / "bin" / "flatpak",
             "#!/bin/sh\nwhile [ ! -e '" + mark.string() + "' ]; do /bin/sleep 0.05; done\necho org.ardour.Ardour\n");
  write_file(tree / "share" / "applications" / "ardour.desktop", "[Desktop Entry]\nName=Ardour 8\n");
  fs::permissions(tree / "bin" / "bitwig-studio", fs::perms::owner_all);
  fs::permissions(tree / "bin" / "flatpak", fs::perms::owner_all);
  ::setenv("PATH", (tree / "bin").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (tree / "share").c_str(), 1);

  ServiceRig rig;
  rig.timings.program_detection = DetectPrograms{};
  rig.start();
  ASSERT_TRUE(eventually([] { return fs::exists(platform::default_pipe_name()); }));
  auto client = PipeClient::connect();
  client.send("{\"cmd\":\"subscribe\",\"id\":1}\n");
  ASSERT_TRUE(client.line());  // the subscription's first answer
  write_file(mark, "");
  bool event = false;
  while (auto line = client.line()) {
    if (line->find("\"t\":\"setup\"") != std::string::npos) {
      event = true;
      break;
    }
  }
  EXPECT_TRUE(event);
  auto setup = rig.hub()->get_snapshot().setup;
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->recipes_origin, status::RecipesOrigin::Bundled);  // no server known
  std::vector<std::string> ids;
  for (const auto& f : setup->detected) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"bitwig", "ardour"}));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

TEST(RecipesTask, NoDetectionPublishesNoRecord) {
  ServiceRig rig;
  rig.start();
  auto hub = rig.hub();
  ASSERT_TRUE(eventually([] { return fs::exists(platform::default_pipe_name()); }));
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  EXPECT_FALSE(hub->get_snapshot().setup);
}

TEST(RecipesTask, GivenProgramsAppearExactly) {
  auto given = std::make_shared<setup::DetectionResult>();
  given->detected = {{.id = "reaper", .name = "REAPER", .evidence = {"told by the test"}}};
  given->checked = {"nothing"};
  ServiceRig rig;
  rig.timings.program_detection = GivenPrograms{given};
  rig.write_config("daw = \"reaper\"\n");
  rig.start();
  auto hub = rig.hub();
  ASSERT_TRUE(eventually([&] { return hub->get_snapshot().setup.has_value(); }));
  auto setup = *hub->get_snapshot().setup;
  EXPECT_EQ(setup.detected, given->detected);
  EXPECT_EQ(setup.checked, given->checked);
  EXPECT_EQ(setup.chosen, "reaper");
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
}

}  // namespace
}  // namespace lk::daemon

namespace lk::daemon {
namespace {

// With the program link on, the run starts the soundcheck task on its controller: a check the
// server starts shows in the `sound_check` record (the link is not connected here, as nothing
// drives it), and the levels come from the link since no PipeWire tools are on PATH.
TEST(MainLoop, TheSoundcheckTaskRunsOnTheRunsControllerWhenTheProgramLinkIsOn) {
  const fs::path empty_bin = lk::testing::make_temp_dir("bin");
  ::setenv("PATH", empty_bin.c_str(), 1);
  ServiceRig rig;
  rig.pair_device();
  rig.timings.program_link = true;
  async::ManualClock sound_clock;
  rig.env.soundcheck_clock = &sound_clock;
  const fs::path folder = lk::testing::make_temp_dir("w");
  rig.write_config("[[watch]]\npath = \"" + folder.string() + "\"\n");
  rig.svc.route("GET", "/api/v1/meta", [](const LoggedRequest&) {
    return Reply::json(R"({"server_version":"2.4.0","api_version":3,"min_runner_version":"0.1.0",)"
                       R"("capabilities":["soundcheck"],"upload_kinds":[]})");
  });
  rig.svc.route_authed("POST", "/api/v1/soundcheck/sync",
                       [](const LoggedRequest&) { return Reply::json(R"({"active":true,"check_id":7})"); });
  rig.start();
  auto hub = rig.hub();
  std::atomic<bool> ticking{true};
  std::thread ticker([&] {
    while (ticking) {
      if (sound_clock.pending_timers() > 0) sound_clock.advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(eventually([&] {
    auto rec = hub->get_snapshot().sound_check;
    return rec && rec->active && rec->phase == "no_tracks" && rec->why == "no_link" && rec->source == "link";
  }));
  EXPECT_EQ(rig.svc.requests_to("POST", "/api/v1/soundcheck/sync").at(0).body, R"({"link":false})");
  EXPECT_EQ(rig.stop_and_finish().value_or(99), 0u);
  ticking = false;
  ticker.join();
}

}  // namespace
}  // namespace lk::daemon
