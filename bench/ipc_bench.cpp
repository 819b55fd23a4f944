// Pipe benchmark.
//
// 1. Throughput: 100,000 progress events published through a real StatusHub (its clock stepped
//    past the 500 ms progress spacing each time) reach one subscriber over the pipe server's
//    Unix socket; the publisher keeps at most 128 events ahead of the reader so nothing is
//    dropped. Beside it, in the same run, a plain loop writes the same events with the same
//    writer (serialize_event, dump_compact) onto a Unix socket pair read by a thread. Prints
//    both lines per second and their ratio.
// 2. Fan-out: 64 subscribers while 1,000 progress events a second are published for 3 s;
//    prints whether any subscriber got a lag snapshot and whether each got every event.
//
// Usage: lk_ipc_bench   (uses a new data folder under /tmp, removed afterwards)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/async/clock.hpp"
#include "common/async/stop.hpp"
#include "common/json/json.hpp"
#include "common/platform/fd.hpp"
#include "common/platform/local_socket.hpp"
#include "common/platform/pipe_name.hpp"
#include "runner/ipc/listener.hpp"
#include "runner/ipc/server.hpp"
#include "runner/status/event.hpp"
#include "runner/status/status.hpp"

namespace fs = std::filesystem;
using namespace lk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 100000;
constexpr auto kStep = std::chrono::milliseconds(501);

// Reads lines from a blocking socket (after the subscribe reply); counts progress events and
// lag snapshots.
struct LineCounter {
  std::atomic<long> events{0};
  std::atomic<long> lag_snapshots{0};
  void run(int fd, long stop_after) {
    std::string buf;
    std::vector<char> chunk(1 << 16);
    while (events < stop_after) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n <= 0) return;
      buf.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buf.data() + start, nl - start);
        if (line.find("\"t\":\"snapshot\"") != std::string_view::npos) {
          ++lag_snapshots;
        } else if (line.find("\"t\":\"progress\"") != std::string_view::npos) {
          ++events;
        }
      }
      buf.erase(0, start);
    }
  }
};

platform::UniqueFd subscribe() {
  auto c = platform::connect_local_socket(platform::default_pipe_name());
  if (!c || c->status != platform::LocalConnect::Status::Connected) {
    std::fprintf(stderr, "cannot connect to the pipe\n");
    std::exit(1);
  }
  ::fcntl(c->socket.get(), F_SETFL, ::fcntl(c->socket.get(), F_GETFL) & ~O_NONBLOCK);
  const char req[] = "{\"cmd\":\"subscribe\"}\n";
  if (::write(c->socket.get(), req, sizeof req - 1) != sizeof req - 1) std::exit(1);
  // The reply (the snapshot) comes first; once it is read, every later event reaches us.
  for (char ch = 0; ch != '\n';)
    if (::read(c->socket.get(), &ch, 1) != 1) std::exit(1);
  return std::move(c->socket);
}

struct Server {
  async::ManualClock hub_clock;
  std::shared_ptr<status::StatusHub> hub;
  asio::io_context ctx;
  async::StopSignal stop = async::make_stop_signal();
  std::optional<platform::InstanceLock> lock;
  std::vector<std::thread> threads;

  explicit Server(const fs::path& data) {
    hub = status::new_status_hub("", status::HubClocks{&hub_clock, {}});
    auto pipe = ipc::create_status_pipe(platform::default_pipe_name(), data);
    if (!pipe || !pipe->listener) {
      std::fprintf(stderr, "cannot create the pipe\n");
      std::exit(1);
    }
    lock.emplace(std::move(pipe->lock));
    auto [tx, rx] = async::mpsc_channel<ipc::ServiceMessage>();
    ipc::PipeContext pctx{hub, data / "runner.toml", std::move(tx), &async::system_clock()};
    asio::co_spawn(ctx, ipc::serve_status_socket(std::move(*pipe->listener), std::move(pctx), stop.receiver),
                   asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    hub->begin_upload("rehearsal.dawproject", 40ull << 30);
    hub->begin_chunks(10'000'000, 0, 0);
  }
  ~Server() {
    async::raise_stop(*stop.sender);
    for (auto& t : threads) t.join();
  }
  void publish_one() {
    hub_clock.advance(kStep);
    hub->record_upload_rate(4 << 20, std::chrono::milliseconds(400), hub_clock.now());
  }
};

double pipe_throughput(const fs::path& data, long& lags) {
  Server server(data);
  platform::UniqueFd fd = subscribe();
  LineCounter counter;
  std::thread reader([&] { counter.run(fd.get(), kEvents); });
  const auto t0 = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    while (i - counter.events.load(std::memory_order_relaxed) > 128) std::this_thread::yield();
    server.publish_one();
  }
  reader.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  lags = counter.lag_snapshots;
  return counter.events / secs;
}

double plain_throughput() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::exit(1);
  platform::UniqueFd writer_end(sv[0]), reader_end(sv[1]);
  LineCounter counter;
  std::thread reader([&] { counter.run(reader_end.get(), kEvents); });
  const auto t0 = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    status::ProgressEvent p{"rehearsal.dawproject", status::UploadPhase::Upload, static_cast<std::uint64_t>(i + 1),
                            10'000'000, (static_cast<std::uint64_t>(i) + 1) << 22, 10485760, 4000};
    std::string line = json::dump_compact(status::serialize_event(status::Event{p}));
    line += '\n';
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::send(writer_end.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n <= 0) std::exit(1);
      done += static_cast<std::size_t>(n);
    }
  }
  reader.join();
  return counter.events / std::chrono::duration<double>(Clock::now() - t0).count();
}

void fan_out(const fs::path& data) {
  constexpr int kSubscribers = 64;
  constexpr int kRate = 1000;
  constexpr int kSeconds = 3;
  Server server(data);
  std::vector<platform::UniqueFd> fds;
  for (int i = 0; i < kSubscribers; ++i) fds.push_back(subscribe());
  std::vector<LineCounter> counters(kSubscribers);
  std::vector<std::thread> readers;
  for (int i = 0; i < kSubscribers; ++i)
    readers.emplace_back([&, i] { counters[i].run(fds[i].get(), long(kRate) * kSeconds); });
  const auto t0 = Clock::now();
  for (int i = 0; i < kRate * kSeconds; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(1'000'000 / kRate) * i);
    server.publish_one();
  }
  for (auto& r : readers) r.join();
  long lags = 0, complete = 0;
  for (auto& c : counters) {
    lags += c.lag_snapshots;
    complete += c.events >= long(kRate) * kSeconds ? 1 : 0;
  }
  std::printf("fan-out: %d subscribers, %d events/s for %d s: lag snapshots %ld, subscribers with every event %ld/%d\n",
              kSubscribers, kRate, kSeconds, lags, complete, kSubscribers);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/lk-ipc-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl;
  ::setenv("XDG_STATE_HOME", work.c_str(), 1);
  const fs::path data = work / "larkspire";

  long lags = 0;
  const double plain = plain_throughput();
  const double pipe = pipe_throughput(data, lags);
  std::printf("throughput: %d progress events; pipe subscriber %.0f lines/s, plain writer loop %.0f lines/s, "
              "ratio %.2f (lag snapshots %ld)\n",
              kEvents, pipe, plain, pipe / plain, lags);
  fan_out(data);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
