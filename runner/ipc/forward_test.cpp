/*
 * Tests the pairing commands from the request line to the reply line, with the test playing the
 * service core. It takes each command off the channel, then answers it, lets the time run out or
 * drops it. Time is a clock moved by hand, so the 10 s limit is reached without waiting. The last
 * test calls the already-paired answers directly, without a pipe.
 */
#include "runner/ipc/forward.hpp"

#include <gtest/gtest.h>

#include "runner/ipc/pipe_rig_testing.hpp"

namespace lk::ipc {
namespace {

using testing::Client;
using testing::PipeRig;

// Expected both for a timeout and for a dropped slot, which the client cannot tell apart.
constexpr std::string_view kLate = R"({"error":"busy","id":"g1","message":"The runner did not answer in time.","t":"error"})";

TEST(ForwardedCommands, ArgumentsReachTheServiceAndItsAnswerComesBack) {
  PipeRig rig;
  Client c = Client::connect();
  c.send(R"({"cmd":"pair_start","id":"g1","server":"  https://band.example \t","device_name":" Room ","token_file":"/t/tok","consume_token_file":true})"
         "\n");
  auto m = rig.next_command();
  ASSERT_TRUE(m);
  // The server lost its surrounding white space, while the device name kept its own.
  EXPECT_EQ(m->command, (ServiceCommand{PairStart{"https://band.example", " Room ", "/t/tok", true}}));
  m->reply.send(std::unexpected(state::WatchError{"busy", "Pairing is already running."}));
  EXPECT_EQ(c.line(), R"({"error":"busy","id":"g1","message":"Pairing is already running.","t":"error"})");

  // Null optional fields count as absent, and without an id the reply has none either.
  c.send(R"({"cmd":"pair_start","server":"s","consume_token_file":false,"device_name":null,"token_file":null})" "\n");
  m = rig.next_command();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->command, (ServiceCommand{PairStart{"s", std::nullopt, std::nullopt, false}}));
  m->reply.send({});
  EXPECT_EQ(c.line(), R"({"t":"ok"})");

  c.send(R"({"cmd":"confirm_band","yes":false,"id":3})" "\n");
  m = rig.next_command();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->command, (ServiceCommand{ConfirmBand{false}}));
  m->reply.send({});
  // A numeric id comes back as a number, not as text.
  EXPECT_EQ(c.line(), R"({"id":3,"t":"ok"})");
}

TEST(ForwardedCommands, TimeoutAndDroppedSlotAndLateAnswer) {
  PipeRig rig;
  Client c = Client::connect();
  // No answer in 10 s: busy; the late answer changes nothing.
  c.send(R"({"cmd":"pair_cancel","id":"g1"})" "\n");
  auto m = rig.next_command();
  ASSERT_TRUE(m);
  // The limit counts from the moment the sleep begins, so moving the clock earlier would shift the
  // deadline.
  rig.await_timer();
  // At 9.999 s nothing may be sent; the next millisecond completes the 10 s.
  rig.clock.advance(kForwardTimeout - std::chrono::milliseconds(1));
  EXPECT_TRUE(c.quiet_for(std::chrono::milliseconds(100)));
  rig.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(c.line(), kLate);
  // The waiting coroutine has ended and taken its receiver with it, so the send reports failure.
  EXPECT_FALSE(m->reply.send({}));
  // The next line on the connection is the hello reply, so the late answer wrote nothing.
  EXPECT_EQ(c.ask(R"({"cmd":"hello"})"), R"({"runner_version":"0.3.12","t":"hello","v":1})");

  // The service drops the slot without answering.
  c.send(R"({"cmd":"confirm_band","yes":true,"id":"g1"})" "\n");
  m = rig.next_command();
  ASSERT_TRUE(m);
  // Destroying the message destroys its reply sender, and the refusal arrives without the clock
  // moving.
  m.reset();
  EXPECT_EQ(c.line(), kLate);
}

TEST(ForwardedCommands, ShuttingDownWhenTheReceiverIsGone) {
  PipeRig rig;
  rig.commands.reset();
  Client c = Client::connect();
  EXPECT_EQ(c.ask(R"({"cmd":"pair_cancel","id":"g1"})"),
            R"({"error":"busy","id":"g1","message":"The runner is shutting down.","t":"error"})");
  // The failed send returned before a sleep was set up.
  EXPECT_EQ(rig.clock.pending_timers(), 0u);
}

TEST(ForwardedCommands, AlreadyPairedAnswers) {
  struct Case {
    ServiceCommand command;
    ServiceAnswer answer;
  } cases[] = {
      {PairStart{"s"}, std::unexpected(state::WatchError{"already_paired", "This computer is already paired. Unpair it first."})},
      {PairCancel{}, ServiceAnswer{}},
      {ConfirmBand{true}, std::unexpected(state::WatchError{"bad_request", "There is no pairing waiting to be confirmed."})},
      {ConfirmBand{false}, std::unexpected(state::WatchError{"bad_request", "There is no pairing waiting to be confirmed."})},
  };
  for (auto& k : cases) {
    auto [tx, rx] = async::oneshot_channel<ServiceAnswer>();
    reply_already_paired(ServiceMessage{k.command, std::move(tx)});
    std::optional<ServiceAnswer> got;
    // No waiting is needed: the answer is sent before the call returns.
    ASSERT_EQ(rx.try_recv(got), async::OneshotReceiver<ServiceAnswer>::State::Value);
    EXPECT_EQ(*got, k.answer);
  }
  // Nobody waits any more: the answer is dropped.
  auto [tx, rx] = async::oneshot_channel<ServiceAnswer>();
  { auto gone = std::move(rx); }
  // Nothing to compare here; the call only has to return normally.
  reply_already_paired(ServiceMessage{PairCancel{}, std::move(tx)});
}

}  // namespace
}  // namespace lk::ipc
