#include "runner/ipc/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "runner/ipc/lines.hpp"
#include "runner/ipc/pipe_rig_testing.hpp"
#include "testing/eventually.hpp"
#include "testing/log_capture.hpp"

namespace lk::ipc {
namespace {

using testing::Client;
using testing::PipeRig;
namespace fs = std::filesystem;

constexpr std::string_view kHello = R"({"runner_version":"0.3.12","t":"hello","v":1})";

// The pipe server's log lines (debug and up) while it lives; readable while the server logs.
struct SocketLog : lk::testing::LoggerCapture {
  SocketLog() : LoggerCapture({"larkspire::socket"}) {}
  bool has(std::string_view text) const {
    return std::ranges::any_of(lines(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

TEST(PipeServer, HelloOnAPrivateSocket) {
  PipeRig rig;
  Client c = Client::connect();
  EXPECT_EQ(c.ask(R"({"cmd":"hello","client":"window"})"), kHello);
  struct stat st {};
  ASSERT_EQ(::lstat(rig.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // srw-------
  ASSERT_EQ(::stat(rig.socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(rig.socket, testing::data_dir() / ("larkspire-" + platform::reduce_user_name(platform::effective_login_name()) + ".sock"));
}

TEST(PipeServer, AnotherUsersClientIsClosedUnanswered) {
  PipeRig rig;
  // Make the socket reachable, so only the peer check stands in the way.
  for (fs::path p = rig.socket; p != p.root_path(); p = p.parent_path()) ::chmod(p.c_str(), 0777);
  const std::string path = rig.socket.native();
  const int rc = lk::testing::run_unprivileged([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    const char hello[] = "{\"cmd\":\"hello\"}\n";
    (void)!::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
  Client mine = Client::connect();
  EXPECT_EQ(mine.ask(R"({"cmd":"hello"})"), kHello);
}

TEST(PipeServer, SixtyFourClientsAtATime) {
  SocketLog log;
  PipeRig rig;
  std::vector<Client> held;
  for (std::size_t i = 0; i < kMaxClients; ++i) {
    held.push_back(Client::connect());
    ASSERT_EQ(held.back().ask(R"({"cmd":"hello"})"), kHello) << i;
  }
  Client extra = Client::connect();  // connects, writes nothing
  EXPECT_TRUE(extra.reads_end());
  EXPECT_TRUE(log.has("status socket: too many clients"));

  held.front().close();
  held.erase(held.begin());
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    // Until the server has noticed the departure, a newcomer is still turned away.
    Client next = Client::connect();
    if (next.try_send("{\"cmd\":\"hello\"}\n")) {
      auto reply = next.line();
      served = reply && *reply == kHello;
    }
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

TEST(PipeServer, AProbeLeavesNoTrace) {
  SocketLog log;
  PipeRig rig;
  { Client probe = Client::connect(); }
  Client c = Client::connect();
  EXPECT_EQ(c.ask(R"({"cmd":"hello"})"), kHello);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(PipeServer, LineRule) {
  PipeRig rig;
  // A request padded to exactly 65,536 bytes is answered.
  const std::string head = R"({"cmd":"hello","pad":")";
  const std::string exact = head + std::string(kMaxLine - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxLine);
  Client ok = Client::connect();
  EXPECT_EQ(ok.ask(exact), kHello);

  Client too_long = Client::connect();
  too_long.send(exact + "x\n");
  EXPECT_TRUE(too_long.reads_end());
  Client never_ends = Client::connect();
  never_ends.send(std::string(kMaxLine + 1, ' '));
  EXPECT_TRUE(never_ends.reads_end());

  // Blank lines get nothing; a vertical tab is not blank.
  Client c = Client::connect();
  c.send("\n  \t \n\r\n\f\n");
  EXPECT_EQ(c.ask(R"({"cmd":"hello"})"), kHello);
  EXPECT_EQ(c.ask("\v"), R"({"error":"bad_request","message":"That was not valid JSON.","t":"error"})");

  // A request split over writes, two in one write, a last one without "\n".
  c.send(R"({"cmd":)");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.send("\"hello\",\"id\":1}\n");
  EXPECT_EQ(c.line(), R"({"id":1,"runner_version":"0.3.12","t":"hello","v":1})");
  c.send("{\"cmd\":\"hello\",\"id\":2}\n{\"cmd\":\"hello\",\"id\":3}\n{\"cmd\":\"hello\",\"id\":4}");
  c.shutdown_write();
  EXPECT_EQ(c.line(), R"({"id":2,"runner_version":"0.3.12","t":"hello","v":1})");
  EXPECT_EQ(c.line(), R"({"id":3,"runner_version":"0.3.12","t":"hello","v":1})");
  EXPECT_EQ(c.line(), R"({"id":4,"runner_version":"0.3.12","t":"hello","v":1})");
  EXPECT_TRUE(c.reads_end());

  // A client that sends and leaves at once, and one that leaves mid-reply.
  for (int i = 0; i < 20; ++i) {
    Client gone = Client::connect();
    gone.send("{\"cmd\":\"snapshot\"}\n{\"cmd\":\"subscribe\"}\n");
  }
  Client after = Client::connect();
  EXPECT_EQ(after.ask(R"({"cmd":"hello"})"), kHello);
}

TEST(PipeServer, SubscribeSnapshotThenEvents) {
  PipeRig rig;
  Client c = Client::connect();
  rig.hub->file_detected("before.dawproject", 10, std::nullopt);
  EXPECT_EQ(c.ask(R"({"cmd":"hello"})"), kHello);  // no event before subscribing

  auto snap = c.ask_json(R"({"cmd":"subscribe","id":"s1"})");
  EXPECT_EQ(snap["t"], "snapshot");
  EXPECT_EQ(snap["id"], "s1");
  EXPECT_EQ(snap["runner_version"], "0.3.12");
  rig.hub->file_detected("a.dawproject", 20, std::nullopt);
  EXPECT_EQ(c.line(), R"({"file":"a.dawproject","size":20,"t":"detected"})");

  // A second subscribe replaces the receiver: every later change arrives once.
  auto again = c.ask_json(R"({"cmd":"subscribe"})");
  EXPECT_EQ(again["t"], "snapshot");
  EXPECT_FALSE(again.contains("id"));
  rig.hub->file_detected("b.dawproject", 30, std::nullopt);
  EXPECT_EQ(c.line(), R"({"file":"b.dawproject","size":30,"t":"detected"})");
  EXPECT_EQ(c.ask(R"({"cmd":"hello"})"), kHello);
}

TEST(PipeServer, ASubscriberFarBehindGetsASnapshotThenTheOldestEventsHeld) {
  PipeRig rig;
  Client slow = Client::connect();
  Client other = Client::connect();
  ASSERT_EQ(slow.ask_json(R"({"cmd":"subscribe"})")["t"], "snapshot");
  ASSERT_EQ(other.ask_json(R"({"cmd":"subscribe"})")["t"], "snapshot");
  // The slow connection waits in a forwarded command while 300 events go out.
  slow.send("{\"cmd\":\"pair_cancel\"}\n");
  auto held = rig.next_command();
  ASSERT_TRUE(held);
  const int total = 300;
  // Published in two rounds the other connection keeps up with: it misses nothing.
  for (int round : {0, 1}) {
    const int from = round * 200, to = round ? total : 200;
    for (int i = from; i < to; ++i) rig.hub->file_detected("f" + std::to_string(i), i, std::nullopt);
    for (int i = from; i < to; ++i) {
      auto l = other.line();
      ASSERT_TRUE(l);
      EXPECT_EQ(nlohmann::json::parse(*l)["file"], "f" + std::to_string(i));
    }
  }
  held->reply.send({});
  EXPECT_EQ(slow.line(), R"({"t":"ok"})");
  auto snap = nlohmann::json::parse(slow.line().value_or("null"));
  EXPECT_EQ(snap["t"], "snapshot");
  EXPECT_FALSE(snap.contains("id"));
  for (int i = total - int(status::kEventCapacity); i < total; ++i) {
    auto l = slow.line();
    ASSERT_TRUE(l);
    EXPECT_EQ(nlohmann::json::parse(*l)["file"], "f" + std::to_string(i));
  }
  EXPECT_EQ(slow.ask(R"({"cmd":"hello"})"), kHello);
}

TEST(PipeServer, AClientThatLeftIsAWriteErrorNotASignal) {
  PipeRig rig;
  {
    Client gone = Client::connect();
    ASSERT_EQ(gone.ask_json(R"({"cmd":"subscribe"})")["t"], "snapshot");
  }
  for (int i = 0; i < 2000; ++i) rig.hub->file_detected("f" + std::to_string(i), i, std::nullopt);
  Client c = Client::connect();
  EXPECT_EQ(c.ask(R"({"cmd":"hello"})"), kHello);
}

TEST(PipeServer, PipeStopEndsTheLoopAndEveryConnection) {
  PipeRig rig;
  Client plain = Client::connect();
  Client subscribed = Client::connect();
  EXPECT_EQ(plain.ask(R"({"cmd":"hello"})"), kHello);
  ASSERT_EQ(subscribed.ask_json(R"({"cmd":"subscribe"})")["t"], "snapshot");
  rig.shut();
  EXPECT_TRUE(plain.reads_end());
  EXPECT_TRUE(subscribed.reads_end());
  auto after = platform::connect_local_socket(rig.socket);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, platform::LocalConnect::Status::NotRunning);
}

// A subscriber that stops reading (a `status --watch` piped into a pager left open) fills the
// socket's buffers, so its connection waits in a write; the pipe's stop must still end it, or
// the service could never stop while that client stays.
TEST(PipeServer, PipeStopEndsAConnectionWaitingToWriteToAClientThatStoppedReading) {
  PipeRig rig;
  Client stalled = Client::connect();
  ASSERT_EQ(stalled.ask_json(R"({"cmd":"subscribe"})")["t"], "snapshot");
  // Far more than the socket can hold: the connection is left waiting in a write.
  const std::string name(60000, 'x');
  for (int i = 0; i < 200; ++i) rig.hub->file_detected(name + std::to_string(i), i, std::nullopt);
  std::atomic<bool> done{false};
  std::thread shut([&] {
    rig.shut();
    done = true;
  });
  // Before the mend the stop waited until the client read again: after 30 s the client goes,
  // which lets the stop end, so that fault fails this test instead of hanging it.
  const bool ended = lk::testing::eventually([&] { return done.load(); }, std::chrono::seconds(30));
  if (!ended) stalled.close();
  shut.join();
  EXPECT_TRUE(ended) << "the pipe's stop waited for a client that stopped reading";
}

TEST(PipeServer, AcceptFailuresInARowArePaced) {
  // A socket that never listens: every accept fails at once.
  platform::UniqueFd broken(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  async::ManualClock clock;
  auto [tx, rx] = async::mpsc_channel<ServiceMessage>();
  async::StopSignal stop = async::make_stop_signal();
  asio::io_context ctx;
  PipeContext pctx{status::new_status_hub(""), testing::config_path(), std::move(tx), &clock};
  asio::co_spawn(ctx, serve_status_socket(StatusPipeListener{std::move(broken), "/nowhere.sock"}, pctx, stop.receiver),
                 asio::detached);
  std::thread loop([&] { ctx.run(); });
  for (int i = 0; i < 20000 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(clock.pending_timers(), 1u);  // asleep after the second failure, not spinning
  clock.advance(kAcceptRetryPause);
  for (int i = 0; i < 20000 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(clock.pending_timers(), 1u);
  async::raise_stop(*stop.sender);  // the pause races the pipe-stop
  loop.join();
}

}  // namespace
}  // namespace lk::ipc
