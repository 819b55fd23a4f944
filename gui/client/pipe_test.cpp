// The connection task over a real Unix socket: the fake runner of testing/, and a server run
// as another user for the peer check.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "gui/client/connection.hpp"
#include "gui/client/line_splitter.hpp"
#include "common/platform/pipe_name.hpp"
#include "testing/async.hpp"
#include "testing/fake_runner.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

using namespace std::chrono_literals;

TEST(PipeClient, OnlyAFullBacklogIsWorthABusyPause) {
  using S = platform::LocalConnect::Status;
  EXPECT_EQ(open_outcome(platform::LocalConnect{S::Busy, {}}), std::unexpected(OpenFailure::Busy));
  EXPECT_EQ(open_outcome(platform::LocalConnect{S::NotRunning, {}}), std::unexpected(OpenFailure::Failed));
  EXPECT_EQ(open_outcome(platform::LocalConnect{S::RefusedPeer, {}}), std::unexpected(OpenFailure::Failed));
  EXPECT_EQ(open_outcome(fail("connecting to /x: Permission denied (os error 13)")),
            std::unexpected(OpenFailure::Failed));
  // A real descriptor is needed because UniqueFd closes what it owns. It takes over fds[0], so
  // only the other end is closed by hand.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  auto r = open_outcome(platform::LocalConnect{S::Connected, platform::UniqueFd(fds[0])});
  ASSERT_TRUE(r);
  // The same number shows that ownership moved through open_outcome and the descriptor was not
  // duplicated.
  EXPECT_EQ(r->get(), fds[0]);
}

// Runs the connection task against a real socket but with a manual clock. The task moves on when
// the driver settles, and its timed waits end only when a test advances the clock. Socket traffic
// takes real time, so the tests poll for results.
struct Window {
  async::ManualClock clock;
  testing::Driver driver;
  std::shared_ptr<SnapshotSlot> slot = std::make_shared<SnapshotSlot>();
  std::shared_ptr<AppHandleCell> cell = std::make_shared<AppHandleCell>();
  std::mutex mutex;
  std::vector<std::optional<Snapshot>> published;
  std::optional<RequestSender> tx;
  bool done = false;

  Window() {
    cell->set(AppHandle{slot, [this] {
                          std::lock_guard lock(mutex);
                          published.push_back(slot->load());
                        }});
  }
  ~Window() {
    // The sender is dropped and the driver settled while the mutex and the list still exist,
    // because a publish during shutdown uses both.
    tx.reset();
    driver.settle();
  }
  void start(const std::filesystem::path& path) {
    auto [s, r] = async::mpsc_channel<RequestEnvelope>();
    // The window keeps the sending end, so the request channel stays open until the destructor
    // resets it.
    tx.emplace(std::move(s));
    driver.spawn(run_pipe_client(path, client_identifier(), std::move(r), cell, clock), &done);
    driver.settle();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return published.size();
  }
  std::optional<Snapshot> at(std::size_t i) {
    std::lock_guard lock(mutex);
    // Returned by value, since a later publish may move the vector's storage once the lock is
    // released.
    return published.at(i);
  }
  std::optional<Snapshot> last() {
    std::lock_guard lock(mutex);
    return published.back();
  }
  // Runs the window until `n` publishes happened (real time, bounded).
  bool settle_until_published(std::size_t n) {
    // Gives up after 5000 turns of at least 1 ms, so no sooner than 5 s. The number is the total
    // since the window was built, not a count of new publishes, which is why the tests pass rising
    // values.
    for (int i = 0; i < 5000; ++i) {
      driver.settle();
      if (count() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

// The sender and the request are taken by value so that they live in the coroutine across its
// waits. The map and the clock are only pointed to and must outlive the call.
asio::awaitable<void> call_into(std::map<int, Reply>* outcomes, int n, RequestSender sender, RunnerRequest r,
                                async::Clock* clock) {
  Reply out = co_await call(sender, std::move(r), *clock);
  outcomes->emplace(n, std::move(out));
}

std::filesystem::path socket_path() { return testing::make_temp_dir("pipe") / "larkspire-test.sock"; }

TEST(PipeLines, RealSocketLinesAsTheRunnerWritesThem) {
  testing::FakeRunner runner(socket_path());
  runner.set_snapshot(R"({"state":"unpaired"})");
  Window w;
  w.start(runner.path());
  ASSERT_TRUE(w.settle_until_published(1));
  EXPECT_EQ(w.at(0)->state, "unpaired");
  EXPECT_EQ(runner.requests(), (std::vector<std::string>{R"({"client":"gui/0.3.12","cmd":"hello"})",
                                                         R"({"cmd":"subscribe"})"}));

  // A line of 65,536 bytes, newline not counted (the window's limit is far above it).
  std::string big = R"({"t":"snapshot","state":"big","pad":")";
  // Two bytes are held back for the closing quote and brace, so the line comes to exactly 65536.
  big += std::string(65536 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 65536u);
  ASSERT_TRUE(runner.push(big + "\n"));
  ASSERT_TRUE(w.settle_until_published(2));
  EXPECT_EQ(w.at(1)->state, "big");

  // CRLF, a lone CR, two CRs (the second is JSON white space), invalid UTF-8, split lines.
  runner.set_snapshot(R"({"state":"fresh"})");
  // The leading CRLF is an empty line and publishes nothing. Each state event then gives two
  // publishes, the patched snapshot and the fresh one it asks for, so "crlf" is at index 2 and
  // "fresh" at index 3.
  ASSERT_TRUE(runner.push("\r\n{\"t\":\"state\",\"state\":\"crlf\"}\r\n"));
  ASSERT_TRUE(w.settle_until_published(3));
  EXPECT_EQ(w.at(2)->state, "crlf");
  ASSERT_TRUE(w.settle_until_published(4));  // the runner's fresh snapshot after the event
  EXPECT_EQ(w.at(3)->state, "fresh");
  ASSERT_TRUE(runner.push("{\"t\":\"state\",\"state\":\"\xff\"}\n{\"t\":\"state\",\"state\":\"two\"}\r\r\n"));
  ASSERT_TRUE(w.settle_until_published(5));
  // Index 4 holds "two", so the line with the invalid byte before it published nothing.
  EXPECT_EQ(w.at(4)->state, "two");
  ASSERT_TRUE(w.settle_until_published(6));
  for (const char* piece : {"{\"t\":\"sta", "te\",\"state\":", "\"split\"}", "\n"}) {
    ASSERT_TRUE(runner.push(piece));
    // Settling and pausing after each piece lets the window read the parts separately, so that it
    // has to join them itself.
    w.driver.settle();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(w.settle_until_published(7));
  EXPECT_EQ(w.at(6)->state, "split");
  ASSERT_TRUE(w.settle_until_published(8));
  // The hello and subscribe requests make up the other two of the five.
  EXPECT_EQ(runner.requests().size(), 5u);  // three snapshot requests, none for the skipped line

  // One byte past the limit without a newline drops the connection; the line before it was
  // handled.
  const std::string overlong = "{\"t\":\"progress\",\"file\":\"before\"}\n" + std::string(kMaxLineBytes + 1, 'x');
  std::thread pusher([&] { runner.push(overlong); });  // the window must read while it is written
  // Progress asks for no snapshot, so only two publishes follow: the patched one at index 8 and
  // the empty one for the lost connection at index 9.
  const bool dropped = w.settle_until_published(10);
  // Joined before the assertion, because a failed ASSERT leaves the function and destroying a
  // joinable thread ends the program.
  pusher.join();
  ASSERT_TRUE(dropped);
  {
    std::lock_guard lock(w.mutex);
    EXPECT_EQ(w.published[8]->current->file, "before");
    EXPECT_FALSE(w.published[9]);
  }
  // A partial last line is lost with the stream; the next connection comes after 1 s.
  EXPECT_EQ(runner.connections(), 1u);
  // The wait before reconnecting runs on the manual clock, so the second connection cannot come
  // before this step.
  w.clock.advance(1s);
  ASSERT_TRUE(w.settle_until_published(11));
  EXPECT_EQ(runner.connections(), 2u);
  ASSERT_TRUE(runner.push("{\"t\":\"state\",\"state\":\"par"));
  runner.close_client();
  // Publish 12 must be the empty snapshot of the lost connection. A state of "par" here would mean
  // that the unfinished line had been handled.
  ASSERT_TRUE(w.settle_until_published(12));
  EXPECT_FALSE(w.last());
}

TEST(PipeLines, RequestsAndRepliesAtTheWindowsOwnSocketPath) {
  const auto path = platform::default_pipe_name();
  ASSERT_TRUE(platform::prepare_socket_folder(path));
  testing::FakeRunner runner(path);
  // The two scripted errors cover both sources of the caller's sentence: the runner's own message,
  // and the one derived from the code when the message is empty.
  runner.script("watch_add", {testing::FakeRunner::Answer::Error, "bad_request", "The folder path is empty."});
  runner.script("pair_cancel", {testing::FakeRunner::Answer::Error, "busy", ""});
  Window w;
  w.start(runner.path());
  ASSERT_TRUE(w.settle_until_published(1));
  std::map<int, Reply> outcomes;
  w.driver.spawn(call_into(&outcomes, 1, *w.tx, request::Pause{}, &w.clock));
  w.driver.spawn(call_into(&outcomes, 2, *w.tx, request::WatchAdd{" ", false}, &w.clock));
  w.driver.spawn(call_into(&outcomes, 3, *w.tx, request::PairCancel{}, &w.clock));
  for (int i = 0; i < 5000 && outcomes.size() < 3; ++i) {
    w.driver.settle();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes.at(1).has_value());
  EXPECT_EQ(outcomes.at(2).error(), "The folder path is empty.");
  EXPECT_EQ(outcomes.at(3).error(), "The runner is busy. Try again in a moment.");
  auto reqs = runner.requests();
  // The hello and subscribe requests come first, so the calls start at index 2. Only calls carry
  // an id, counted up from "g1" in the order they were made.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[2], R"({"cmd":"pause","id":"g1"})");
  EXPECT_EQ(reqs[3], R"({"cmd":"watch_add","id":"g2","path":" "})");
  EXPECT_EQ(reqs[4], R"({"cmd":"pair_cancel","id":"g3"})");

  // An answer that comes after the call gave up, and one that never comes.
  runner.script("rescan", {testing::FakeRunner::Answer::Late, "", ""});
  runner.script("check_updates", {testing::FakeRunner::Answer::Never, "", ""});
  w.driver.spawn(call_into(&outcomes, 4, *w.tx, request::Rescan{}, &w.clock));
  w.driver.spawn(call_into(&outcomes, 5, *w.tx, request::CheckUpdates{}, &w.clock));
  // Both requests must have reached the runner before the clock moves, or a call could start after
  // the jump and never time out.
  for (int i = 0; i < 5000 && runner.requests().size() < 7; ++i) {
    w.driver.settle();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(runner.requests().size(), 7u);
  w.clock.advance(5s);
  for (int i = 0; i < 5000 && outcomes.size() < 5; ++i) {
    w.driver.settle();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes.at(4).error(), kRunnerTooSlow);
  EXPECT_EQ(outcomes.at(5).error(), kRunnerTooSlow);
  // The late answer is for "g4", whose caller has already given up. The next call shows that the
  // connection survives it and that the answer is not taken for another request's.
  runner.release_late();
  w.driver.spawn(call_into(&outcomes, 6, *w.tx, request::Pause{}, &w.clock));
  for (int i = 0; i < 5000 && outcomes.size() < 6; ++i) {
    w.driver.settle();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(outcomes.size(), 6u);
  EXPECT_TRUE(outcomes.at(6).has_value());
  EXPECT_EQ(outcomes.at(4).error(), kRunnerTooSlow);
  // Numbering goes on after the calls that timed out, so a late reply cannot match a newer
  // request.
  EXPECT_EQ(runner.requests().back(), R"({"cmd":"pause","id":"g6"})");
}

// A server owned by another user is refused before anything is written.
TEST(PipeLines, ServerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  char dir_template[] = "/tmp/lk-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  // mkdtemp makes the folder for its owner alone, so it is handed over to let the other user
  // create a socket in it.
  ASSERT_EQ(::chown(dir.c_str(), testing::unprivileged_uid(), testing::unprivileged_gid()), 0);
  const std::filesystem::path path = dir / "larkspire-other.sock";
  // The first pipe tells the test that the server is listening; the second keeps the server alive
  // until the checks are done.
  int ready[2], finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  std::thread server([&] {
    testing::run_unprivileged([&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) return 1;
      [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
      char c;
      // The server never accepts. A connect succeeds as soon as the connection is queued, so the
      // client still gets as far as the peer check.
      n = ::read(finish[0], &c, 1);  // until the test is done
      return 0;
    });
  });
  // The pipe ends stay open here until the server has forked; wait for it with a limit.
  pollfd pf{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  // Checked first on the connector alone, then below through the whole connection task.
  EXPECT_EQ(SocketConnector(path).open(), std::unexpected(OpenFailure::Failed));
  {
    Window w;
    w.start(path);
    ASSERT_TRUE(w.settle_until_published(1));
    EXPECT_FALSE(w.last());
    // The clock is not advanced, so no retry adds a second publish after the empty one.
    EXPECT_EQ(w.count(), 1u);
  }
  // Ends the server's blocking read; without this byte the join would wait forever.
  [[maybe_unused]] auto n = ::write(finish[1], "f", 1);
  server.join();
  for (int fd : {ready[0], ready[1], finish[0], finish[1]}) ::close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lk::gui
