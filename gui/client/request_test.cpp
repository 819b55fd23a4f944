/*
 * Pins down the exact text of request lines and the ways a `call` can end. The line test is a
 * plain table compared byte for byte. The `call` tests use `CallRig`, which plays the connection
 * task: `start` spawns the call, `settle` lets it run until it waits, `take` pulls its envelope
 * off the channel, and the test then answers, drops or holds the reply slot. Time moves only
 * through the manual clock, so a test must advance it and settle again before it looks at
 * `outcome`.
 */
#include "gui/client/request.hpp"

#include <gtest/gtest.h>

#include "common/async/select.hpp"
#include "testing/async.hpp"

namespace lk::gui {
namespace {

using namespace std::chrono_literals;

// The rows also fix the less obvious rules: the server text keeps its outer spaces, `create`
// appears only when true, and `OlderSend` without keys drops `skip_rest` even when it is true. In
// the path with a quote, a backslash and a line break, the C++ literal holds the real characters
// while the raw string holds their escaped form.
TEST(WriteRequest, EveryKindGivesItsExactLine) {
  struct Row {
    RunnerRequest request;
    std::optional<std::string> id;
    std::string line;
  };
  const std::vector<Row> rows = {
      {request::Hello{"gui/0.3.12"}, std::nullopt, R"({"client":"gui/0.3.12","cmd":"hello"})"},
      {request::Snapshot{}, std::nullopt, R"({"cmd":"snapshot"})"},
      {request::Subscribe{}, std::nullopt, R"({"cmd":"subscribe"})"},
      {request::Pause{}, "g7", R"({"cmd":"pause","id":"g7"})"},
      {request::Pause{}, std::nullopt, R"({"cmd":"pause"})"},
      {request::RetryNow{}, "g1", R"({"cmd":"retry_now","id":"g1"})"},
      {request::Resume{}, "g1", R"({"cmd":"resume","id":"g1"})"},
      {request::Rescan{}, "g1", R"({"cmd":"rescan","id":"g1"})"},
      {request::PairStart{" https://band.example ", std::nullopt}, "g2",
       R"({"cmd":"pair_start","id":"g2","server":" https://band.example "})"},
      {request::PairStart{"https://b.example", "Rehearsal PC"}, "g2",
       R"({"cmd":"pair_start","device_name":"Rehearsal PC","id":"g2","server":"https://b.example"})"},
      {request::PairCancel{}, "g1", R"({"cmd":"pair_cancel","id":"g1"})"},
      {request::ConfirmBand{true}, "g3", R"({"cmd":"confirm_band","id":"g3","yes":true})"},
      {request::ConfirmBand{false}, "g3", R"({"cmd":"confirm_band","id":"g3","yes":false})"},
      {request::WatchAdd{"/m/Practice", false}, "g4", R"({"cmd":"watch_add","id":"g4","path":"/m/Practice"})"},
      {request::WatchAdd{"/m/Practice", true}, "g4",
       R"({"cmd":"watch_add","create":true,"id":"g4","path":"/m/Practice"})"},
      {request::WatchAdd{"a\"b\\c\nd", false}, "g4", R"({"cmd":"watch_add","id":"g4","path":"a\"b\\c\nd"})"},
      {request::SetupChoose{std::nullopt}, "g5", R"({"cmd":"setup_choose","id":"g5","recipe":null})"},
      {request::SetupChoose{"reaper"}, "g5", R"({"cmd":"setup_choose","id":"g5","recipe":"reaper"})"},
      {request::WatchRemove{"/m/Old"}, "g6", R"({"cmd":"watch_remove","id":"g6","path":"/m/Old"})"},
      {request::UpdateNow{}, "g1", R"({"cmd":"update_now","id":"g1"})"},
      {request::CheckUpdates{}, "g1", R"({"cmd":"check_updates","id":"g1"})"},
      {request::SessionSkip{}, "g1", R"({"cmd":"session_skip","id":"g1"})"},
      {request::LinkRecheck{}, "g1", R"({"cmd":"link_recheck","id":"g1"})"},
      {request::SessionStart{}, "g1", R"({"cmd":"session_start","id":"g1"})"},
      {request::SessionEnd{}, "g1", R"({"cmd":"session_end","id":"g1"})"},
      {request::SessionTakeover{}, "g1", R"({"cmd":"session_takeover","id":"g1"})"},
      {request::SessionHandback{}, "g1", R"({"cmd":"session_handback","id":"g1"})"},
      {request::BitwigTrial{true}, "g8", R"({"cmd":"bitwig_trial","id":"g8","yes":true})"},
      {request::BitwigExport{"Take \"1\""}, "g9", R"({"cmd":"bitwig_export","id":"g9","name":"Take \"1\""})"},
      {request::SoundcheckConfirm{}, "g1", R"({"cmd":"soundcheck_confirm","id":"g1"})"},
      {request::SoundcheckRetry{}, "g1", R"({"cmd":"soundcheck_retry","id":"g1"})"},
      {request::OlderSend{std::nullopt, true}, "g10", R"({"cmd":"older_send","id":"g10"})"},
      {request::OlderSend{std::vector<std::string>{}, false}, "g10",
       R"({"cmd":"older_send","id":"g10","keys":[],"skip_rest":false})"},
      {request::OlderSend{std::vector<std::string>{"b", "a"}, true}, "g10",
       R"({"cmd":"older_send","id":"g10","keys":["b","a"],"skip_rest":true})"},
      {request::OlderSkip{}, "g1", R"({"cmd":"older_skip","id":"g1"})"},
  };
  for (const auto& row : rows) {
    // The rows leave out the line end, so it is added here and checked for every kind.
    EXPECT_EQ(write_request(row.request, row.id), row.line + "\n");
  }
}

// A call's outcome, with a scripted connection task answering its envelope by hand.
struct CallRig {
  async::ManualClock clock;
  testing::Driver driver;
  // Optional because the channel's two ends are made together in the constructor's body, and so
  // that a test can destroy the receiver to close the channel.
  std::optional<RequestSender> tx;
  std::optional<RequestReceiver> rx;
  // Stays empty while the call is still waiting, which is how a test tells "no outcome yet" from a
  // failure.
  std::optional<Reply> outcome;

  CallRig() {
    auto [s, r] = async::mpsc_channel<RequestEnvelope>();
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
  }
  void start(RunnerRequest r) { driver.spawn(run(std::move(r))); }
  asio::awaitable<void> run(RunnerRequest r) { outcome = co_await call(*tx, std::move(r), clock); }
  // Doesn't wait: the call must already have been started and settled, or the channel is still
  // empty and the expectation fails.
  RequestEnvelope take() {
    std::optional<RequestEnvelope> e;
    EXPECT_EQ(rx->try_recv(e), RequestReceiver::State::Value);
    return std::move(*e);
  }
};

// A refusal from the runner has to reach the caller word for word, not replaced by one of `call`'s
// own sentences.
TEST(Call, PassesTheAnswerOnUnchanged) {
  CallRig rig;
  rig.start(request::Pause{});
  rig.driver.settle();
  auto e = rig.take();
  EXPECT_TRUE(std::holds_alternative<request::Pause>(e.request));
  e.reply.send(std::unexpected(std::string("Nothing is waiting to be retried.")));
  rig.driver.settle();
  ASSERT_TRUE(rig.outcome);
  EXPECT_EQ(*rig.outcome, Reply(std::unexpected(std::string("Nothing is waiting to be retried."))));
}

TEST(Call, ClosedChannelIsRefusedAtOnce) {
  CallRig rig;
  // Destroying the receiver before the call starts makes its `send` fail, so the outcome is there
  // without any clock movement.
  rig.rx.reset();
  rig.start(request::Pause{});
  rig.driver.settle();
  ASSERT_TRUE(rig.outcome);
  EXPECT_EQ(rig.outcome->error(), kRunnerNotRunning);
}

// The envelope is taken and destroyed in its own block, and its reply sender goes with it. The
// clock never moves, so the outcome can only come from the dropped slot.
TEST(Call, DroppedSlotMeansTheRunnerStopped) {
  CallRig rig;
  rig.start(request::Rescan{});
  rig.driver.settle();
  { auto e = rig.take(); }
  rig.driver.settle();
  ASSERT_TRUE(rig.outcome);
  EXPECT_EQ(rig.outcome->error(), kRunnerStopped);
}

TEST(Call, GivesUpAfterFiveSecondsAndALateAnswerChangesNothing) {
  CallRig rig;
  rig.start(request::Rescan{});
  rig.driver.settle();
  // `e` is kept to the end of the test on purpose: letting it go early would drop the slot and
  // give `kRunnerStopped` instead of the time-out.
  auto e = rig.take();
  // The limit is 5000 ms from the moment the call began to wait: at 4999 ms it still waits, and
  // the one further millisecond ends it, so the deadline itself counts as passed.
  rig.clock.advance(4999ms);
  rig.driver.settle();
  EXPECT_FALSE(rig.outcome);
  rig.clock.advance(1ms);
  rig.driver.settle();
  ASSERT_TRUE(rig.outcome);
  EXPECT_EQ(rig.outcome->error(), kRunnerTooSlow);
  EXPECT_FALSE(e.reply.send(Reply{}));  // the slot is closed: the late answer goes nowhere
  EXPECT_EQ(rig.outcome->error(), kRunnerTooSlow);
}

TEST(Call, AnAnswerAlreadyThereWinsOverThePassedDeadline) {
  CallRig rig;
  rig.start(request::Rescan{});
  rig.driver.settle();
  auto e = rig.take();
  e.reply.send(Reply{});
  // There is no `settle` between the answer and this jump, so the waiting call finds both the
  // filled slot and a deadline passed by 5 s when it next looks. Success proves that the slot is
  // checked first.
  rig.clock.advance(10s);
  rig.driver.settle();
  ASSERT_TRUE(rig.outcome);
  EXPECT_TRUE(rig.outcome->has_value());
}

}  // namespace
}  // namespace lk::gui
