// The connection task in virtual time: a scripted connector hands out one end of a socket
// pair per successful open; the test plays the runner on the other end.
#include "gui/client/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>

#include "gui/client/lines.hpp"
#include "testing/async.hpp"

namespace lk::gui {
namespace {

using namespace std::chrono_literals;
using Step = std::optional<OpenFailure>;  // none: the open succeeds
constexpr Step kOpen = std::nullopt;

// Plays back `script` one step per open and fails once the script is empty, so a default one
// stands for a runner that isn't there. It keeps the runner's end of the socket pair, while the
// other end belongs to the task.
class ScriptedConnector final : public Connector {
 public:
  explicit ScriptedConnector(async::Clock& clock) : clock_(clock) {}
  OpenResult open() override {
    // Noted before the outcome is known, so busy and failed tries count as attempts too.
    attempts.push_back(clock_.now());
    Step step = OpenFailure::Failed;
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    if (step) return std::unexpected(*step);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(OpenFailure::Failed);
    // The old end stays open until another open succeeds, so a test can still inspect it after a
    // drop.
    if (peer >= 0) ::close(peer);
    peer = fds[1];
    return platform::UniqueFd(fds[0]);
  }
  ~ScriptedConnector() override {
    if (peer >= 0) ::close(peer);
  }

  std::deque<Step> script;
  std::vector<async::Clock::time_point> attempts;
  int peer = -1;  // the runner's end of the last connection

 private:
  async::Clock& clock_;
};

// One client task with its window side and its runner side under the test's control. `published`
// lists what the slot held at each refresh, in order, and `outcomes` holds the reply of each
// finished call under the number the test gave it.
struct Rig {
  async::ManualClock clock;
  testing::Driver driver;
  std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>(clock);
  std::shared_ptr<SnapshotSlot> slot = std::make_shared<SnapshotSlot>();
  std::shared_ptr<AppHandleCell> cell = std::make_shared<AppHandleCell>();
  std::vector<std::optional<Snapshot>> published;
  std::optional<RequestSender> tx;
  bool done = false;
  std::map<int, Reply> outcomes;

  Rig() { cell->set(AppHandle{slot, [this] { published.push_back(slot->load()); }}); }
  // Closing the request channel first lets the task finish while `done`, `published` and the slot
  // still exist; they are declared after `driver` and so are destroyed before it.
  ~Rig() {
    tx.reset();
    settle();
  }

  void start() {
    auto [s, r] = async::mpsc_channel<RequestEnvelope>();
    tx.emplace(std::move(s));
    driver.spawn(run_pipe_client(connector, "gui/0.3.12", std::move(r), cell, clock), &done);
    settle();
  }
  // Starts the task on a runner that is there, with `snapshot` as its first line when given.
  void start_connected(const std::string& snapshot = "") {
    connector->script = {kOpen};
    start();
    if (!snapshot.empty()) peer_write(snapshot + "\n");
  }
  // The clock is virtual but the sockets are real, so short real sleeps between the rounds give
  // the kernel and the handlers time to catch up. The virtual clock doesn't move.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      driver.settle();
      std::this_thread::sleep_for(1ms);
    }
    driver.settle();
  }
  // Starts a call whose outcome lands in outcomes[n].
  void call_as(int n, RunnerRequest r) {
    driver.spawn(do_call(n, std::move(r)));
    settle();
  }
  asio::awaitable<void> do_call(int n, RunnerRequest r) {
    RequestSender sender = *tx;
    Reply out = co_await call(sender, std::move(r), clock);
    outcomes.emplace(n, std::move(out));
  }
  // Advances whole seconds until the next open attempt; the wait it took.
  std::chrono::seconds wait_for_attempt() {
    const auto before = connector->attempts.size();
    // Steps of 1 s let an expired timer be handled before time moves on. The result is in whole
    // seconds, and 0 means that no attempt came within 60 s.
    for (int s = 1; s <= 60; ++s) {
      clock.advance(1s);
      settle();
      if (connector->attempts.size() > before) return std::chrono::seconds(s);
    }
    return std::chrono::seconds(0);
  }
  // Takes everything the task has written so far, so the next call sees only newer bytes. The
  // result is empty both when nothing is waiting and at end of stream; `peer_at_eof` tells these
  // apart.
  std::string peer_read() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(connector->peer, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True only once buffered bytes have been read: a waiting byte would be consumed and give 1, and
  // an open but quiet socket gives -1.
  bool peer_at_eof() {
    char c;
    return ::recv(connector->peer, &c, 1, MSG_DONTWAIT) == 0;
  }
  void peer_write(const std::string& s) {
    // Without `MSG_NOSIGNAL`, writing to a closed connection could kill the test program with
    // SIGPIPE.
    ASSERT_EQ(::send(connector->peer, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    settle();
  }
};

// Compared byte for byte, key order and newlines included; the version is the one `start` passes
// in.
const std::string kHello = "{\"client\":\"gui/0.3.12\",\"cmd\":\"hello\"}\n{\"cmd\":\"subscribe\"}\n";

TEST(PipeClient, NoRunnerBacksOffAndRefusesRequests) {
  Rig rig;
  rig.start();
  ASSERT_EQ(rig.connector->attempts.size(), 1u);
  ASSERT_EQ(rig.published.size(), 1u);
  EXPECT_FALSE(rig.published[0]);

  rig.call_as(1, request::Pause{});
  ASSERT_TRUE(rig.outcomes.contains(1));  // at once, not after the call's 5 s
  EXPECT_EQ(rig.outcomes.at(1).error(), kRunnerNotRunning);

  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(rig.wait_for_attempt());
  // The wait doubles from 1 s to 8 s, then 16 s is cut to the 10 s maximum.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 10s, 10s}));
  EXPECT_EQ(rig.published.size(), rig.connector->attempts.size());
  for (const auto& p : rig.published) EXPECT_FALSE(p);
}

// Starts the task against `busy` busy answers followed by an open, and lets 50 pauses pass.
void run_busy(Rig& rig, std::size_t busy) {
  rig.connector->script.assign(busy, OpenFailure::Busy);
  rig.connector->script.push_back(kOpen);
  rig.start();
  for (int i = 0; i < 50; ++i) {
    rig.clock.advance(20ms);
    rig.settle();
  }
}

TEST(PipeClient, FiftyBusyAnswersThenAnOpenIsUsed) {
  Rig rig;
  run_busy(rig, 50);
  ASSERT_EQ(rig.connector->attempts.size(), 51u);
  // 50 pauses of 20 ms lie between the first try and the 51st.
  EXPECT_EQ(rig.connector->attempts.back() - rig.connector->attempts.front(), 1000ms);
  EXPECT_EQ(rig.peer_read(), kHello);
  EXPECT_TRUE(rig.published.empty());
}

TEST(PipeClient, FiftyOneBusyAnswersAreOneFailedAttempt) {
  Rig rig;
  run_busy(rig, 51);
  ASSERT_EQ(rig.connector->attempts.size(), 51u);
  ASSERT_EQ(rig.published.size(), 1u);
  // The open left in the script is used only after the first back-off.
  EXPECT_EQ(rig.wait_for_attempt(), 1s);
  EXPECT_EQ(rig.peer_read(), kHello);
}

TEST(PipeClient, RequestDuringAnOpenAttemptIsWrittenOnceOpenAndIdsRestartPerConnection) {
  Rig rig;
  rig.connector->script = {OpenFailure::Busy, kOpen, kOpen, OpenFailure::Failed, OpenFailure::Failed,
                           OpenFailure::Failed};
  rig.start();
  rig.call_as(1, request::Pause{});
  // Nothing takes requests from the channel during an attempt, so this one is neither written nor
  // refused yet.
  EXPECT_FALSE(rig.outcomes.contains(1));
  rig.clock.advance(20ms);
  rig.settle();
  EXPECT_EQ(rig.peer_read(), kHello + "{\"cmd\":\"pause\",\"id\":\"g1\"}\n");
  rig.call_as(2, request::Rescan{});
  EXPECT_EQ(rig.peer_read(), "{\"cmd\":\"rescan\",\"id\":\"g2\"}\n");
  // Answered in reverse order, which works because replies are matched by id.
  rig.peer_write("{\"t\":\"ok\",\"id\":\"g2\"}\n{\"t\":\"error\",\"id\":\"g1\",\"error\":\"busy\"}\n");
  ASSERT_EQ(rig.outcomes.size(), 2u);
  EXPECT_TRUE(rig.outcomes.at(2).has_value());
  EXPECT_EQ(rig.outcomes.at(1).error(), "The runner is busy. Try again in a moment.");

  // The runner goes away: none is published and the next attempt follows after 1 s.
  rig.call_as(3, request::Rescan{});
  ::shutdown(rig.connector->peer, SHUT_RDWR);
  rig.settle();
  ASSERT_TRUE(rig.outcomes.contains(3));
  EXPECT_EQ(rig.outcomes.at(3).error(), kRunnerStopped);
  ASSERT_EQ(rig.published.size(), 1u);
  EXPECT_FALSE(rig.published[0]);
  EXPECT_EQ(rig.wait_for_attempt(), 1s);
  rig.call_as(4, request::Pause{});
  EXPECT_EQ(rig.peer_read(), kHello + "{\"cmd\":\"pause\",\"id\":\"g1\"}\n");

  // A drop after a good connection: 1 s, then the back-off starts again at 1 s.
  ::shutdown(rig.connector->peer, SHUT_RDWR);
  rig.settle();
  EXPECT_EQ(rig.outcomes.at(4).error(), kRunnerStopped);
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 4; ++i) waits.push_back(rig.wait_for_attempt());
  // The first 1 s follows the drop; the three failures left in the script then give 1 s, 2 s and 4
  // s, and the fourth attempt finds the script empty.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 1s, 2s, 4s}));
}

TEST(PipeClient, FailedWriteRefusesThatCallerAndDropsTheOthers) {
  Rig rig;
  rig.start_connected();
  rig.call_as(1, request::Pause{});
  rig.call_as(2, request::Resume{});
  EXPECT_EQ(rig.peer_read(), kHello + "{\"cmd\":\"pause\",\"id\":\"g1\"}\n{\"cmd\":\"resume\",\"id\":\"g2\"}\n");
  ::shutdown(rig.connector->peer, SHUT_RD);  // our next write fails with a broken pipe
  rig.call_as(3, request::Rescan{});
  ASSERT_EQ(rig.outcomes.size(), 3u);
  // Request 3 never entered the pending table and is refused directly; 1 and 2 were waiting in it
  // when it was dropped.
  EXPECT_EQ(rig.outcomes.at(3).error(), kRunnerNotRunning);
  EXPECT_EQ(rig.outcomes.at(1).error(), kRunnerStopped);
  EXPECT_EQ(rig.outcomes.at(2).error(), kRunnerStopped);
  ASSERT_EQ(rig.published.size(), 1u);
  EXPECT_FALSE(rig.published[0]);
}

TEST(PipeClient, FailedSnapshotRequestDropsTheRestOfTheRead) {
  Rig rig;
  rig.start_connected("{\"t\":\"snapshot\",\"state\":\"idle\"}");
  rig.call_as(1, request::Pause{});
  ::shutdown(rig.connector->peer, SHUT_RD);
  rig.peer_write("{\"t\":\"state\",\"state\":\"paused\"}\n{\"t\":\"snapshot\",\"state\":\"after\"}\n");
  // Idle from the first snapshot, paused from the patched event, and none from the drop after the
  // request for a fresh snapshot couldn't be written.
  ASSERT_EQ(rig.published.size(), 3u);
  EXPECT_EQ(rig.published[1]->state, "paused");
  EXPECT_FALSE(rig.published[2]);  // the snapshot after the event was never handled
  ASSERT_TRUE(rig.outcomes.contains(1));
  EXPECT_EQ(rig.outcomes.at(1).error(), kRunnerStopped);
}

TEST(PipeClient, LateAnswerAfterTheCallGaveUpChangesNothing) {
  Rig rig;
  rig.start_connected("{\"t\":\"snapshot\",\"state\":\"idle\"}");
  ASSERT_EQ(rig.published.size(), 1u);
  rig.call_as(1, request::Pause{});
  rig.clock.advance(5s);
  rig.settle();
  ASSERT_TRUE(rig.outcomes.contains(1));
  EXPECT_EQ(rig.outcomes.at(1).error(), kRunnerTooSlow);
  // The entry for g1 is still in the pending table, so this answer is matched and removed, but its
  // caller no longer listens.
  rig.peer_write("{\"t\":\"ok\",\"id\":\"g1\"}\n");
  EXPECT_EQ(rig.outcomes.at(1).error(), kRunnerTooSlow);
  EXPECT_EQ(rig.published.size(), 1u);
  // The connection carries on.
  rig.call_as(2, request::Pause{});
  rig.peer_write("{\"t\":\"ok\",\"id\":\"g2\"}\n");
  EXPECT_TRUE(rig.outcomes.at(2).has_value());
}

TEST(PipeClient, SnapshotsAndEventsReachTheWindow) {
  Rig rig;
  rig.start_connected();
  rig.peer_read();
  // An event before the first snapshot publishes nothing but asks for one.
  rig.peer_write("{\"t\":\"state\",\"state\":\"paused\"}\n");
  EXPECT_TRUE(rig.published.empty());
  EXPECT_EQ(rig.peer_read(), "{\"cmd\":\"snapshot\"}\n");
  rig.peer_write("{\"t\":\"snapshot\",\"state\":\"paused\",\"paused\":true}\n{\"t\":\"progress\",\"file\":\"a\"}\n");
  ASSERT_EQ(rig.published.size(), 2u);
  EXPECT_TRUE(rig.published[0]->paused);
  // The snapshot had no `current`; the progress line created it, and its missing phase became
  // `upload`.
  EXPECT_EQ(rig.published[1]->current->phase, "upload");
  EXPECT_EQ(rig.peer_read(), "");  // progress asks for nothing
  EXPECT_EQ(rig.slot->load(), rig.published[1]);
}

TEST(PipeClient, ClosingTheChannelWhileConnectedDropsAndStops) {
  Rig rig;
  rig.start_connected("{\"t\":\"snapshot\"}");
  ASSERT_EQ(rig.published.size(), 1u);
  rig.tx.reset();
  rig.settle();
  EXPECT_TRUE(rig.done);
  ASSERT_EQ(rig.published.size(), 2u);
  EXPECT_FALSE(rig.published[1]);
  // Hello and subscribe are still unread and would hide the end of stream.
  rig.peer_read();
  EXPECT_TRUE(rig.peer_at_eof());
  EXPECT_EQ(rig.connector->attempts.size(), 1u);
}

TEST(PipeClient, ClosingTheChannelWhileWaitingStopsAtOnce) {
  Rig rig;
  rig.start();
  EXPECT_FALSE(rig.done);
  rig.tx.reset();
  rig.settle();
  EXPECT_TRUE(rig.done);
  // Longer than the longest back-off, so a task still running would have tried again.
  rig.clock.advance(60s);
  rig.settle();
  EXPECT_EQ(rig.connector->attempts.size(), 1u);
  EXPECT_EQ(rig.published.size(), 1u);
}

}  // namespace
}  // namespace lk::gui
