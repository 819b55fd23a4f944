// Pipe benchmark.
//
// 1. Throughput: 100,000 progress events published through a real StatusHub (its clock stepped
//    past the 500 ms progress spacing each time) reach one subscriber over the pipe server's
//    Unix socket; the publisher keeps at most 128 events ahead of the reader so nothing is
//    dropped. Its peer: a plain loop writes the same events with the same writer
//    (serialize_event, dump_compact) onto a Unix socket pair read by a thread. At least five
//    rounds, the two in turns; prints both lines per second and their ratio as medians with
//    their spread, and the load average.
// 2. Fan-out: 64 subscribers while 1,000 progress events a second are published for 3 s (or
//    as asked). A subscriber more than 256 events behind gets a fresh snapshot instead of the
//    events it missed, so a reader never waits for a given count: once the last event is
//    published, the readers get until none has read anything for 1 s (10 s at most), then
//    their sockets are shut down and they end. Prints how many got every event and how many
//    fell behind: their lag snapshots, the events they missed and how far behind the furthest
//    one was when the last event was published.
//
// Every wait is bounded: a subscriber that stops reading, a reply that never comes or a server
// that does not stop is reported with the reason, and the program ends.
//
// Usage: lk_ipc_bench [rounds (5)] [fan-out events/s (1000)] [seconds (3)] [subscribers (64)]
//   (uses a new data folder under /tmp, removed afterwards)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench/bench_time.hpp"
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
constexpr long kWindow = 128;
constexpr auto kStep = std::chrono::milliseconds(501);
constexpr auto kStalled = std::chrono::seconds(10);  // no line read for this long: the reader is stuck
constexpr auto kQuiet = std::chrono::seconds(1);     // fan-out: nothing read for this long, all arrived
constexpr auto kServerStop = std::chrono::seconds(5);

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Reads lines from a blocking socket (after the subscribe reply) until it has `want` progress
// events or the socket ends (shut down by the benchmark); counts progress events and lag
// snapshots, and notes when it last read anything.
struct LineCounter {
  std::atomic<long> events{0};
  std::atomic<long> lag_snapshots{0};
  std::atomic<Clock::rep> last_read{0};
  void run(int fd, long want) {
    std::string buf;
    std::vector<char> chunk(1 << 16);
    while (events < want) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n <= 0) return;
      last_read = Clock::now().time_since_epoch().count();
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
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_read.load())); }
};

// A subscriber's socket, blocking, with the subscribe reply (the snapshot) read: every later
// event reaches it. Nothing, with the reason printed, when the pipe does not answer in time.
std::optional<platform::UniqueFd> subscribe() {
  const auto deadline = Clock::now() + kStalled;
  std::optional<platform::LocalConnect> c;
  for (;;) {
    auto got = platform::connect_local_socket(platform::default_pipe_name());
    if (got && got->status == platform::LocalConnect::Status::Connected) {
      c = std::move(*got);
      break;
    }
    if (!got || got->status != platform::LocalConnect::Status::Busy || Clock::now() > deadline) {
      std::fprintf(stderr, "cannot connect to the pipe: %s\n",
                   !got ? got.error().to_string().c_str() : "not accepted in time");
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int fd = c->socket.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Bounded while subscribing; the readers block without a limit and end by a shutdown.
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kStalled).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const char req[] = "{\"cmd\":\"subscribe\"}\n";
  if (::write(fd, req, sizeof req - 1) != sizeof req - 1) {
    std::fprintf(stderr, "cannot send the subscribe request\n");
    return std::nullopt;
  }
  for (char ch = 0; ch != '\n';) {
    if (::read(fd, &ch, 1) != 1) {
      std::fprintf(stderr, "no reply to subscribe within %lld s\n", static_cast<long long>(kStalled.count()));
      return std::nullopt;
    }
  }
  timeval none{};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return std::move(c->socket);
}

struct Server {
  async::ManualClock hub_clock;
  std::shared_ptr<status::StatusHub> hub;
  asio::io_context ctx;
  async::StopSignal stop = async::make_stop_signal();
  std::optional<platform::InstanceLock> lock;
  std::vector<std::thread> threads;
  std::atomic<int> running{0};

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
    running = 2;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] {
        ctx.run();
        --running;
      });
    hub->begin_upload("rehearsal.dawproject", 40ull << 30);
    hub->begin_chunks(10'000'000, 0, 0);
  }
  // Close the subscribers' sockets first: a connection whose peer does not read waits in its
  // write and would keep the server from stopping.
  ~Server() {
    async::raise_stop(*stop.sender);
    const auto t0 = Clock::now();
    while (running > 0 && Clock::now() - t0 < kServerStop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (running > 0) {
      std::printf("(the pipe server had not stopped %lld s after its stop signal; its loop was stopped)\n",
                  static_cast<long long>(kServerStop.count()));
      ctx.stop();
    }
    for (auto& t : threads) t.join();
  }
  void publish_one() {
    hub_clock.advance(kStep);
    hub->record_upload_rate(4 << 20, std::chrono::milliseconds(400), hub_clock.now());
  }
};

// Ends a reader blocked in read(): its socket reads end of input.
void end_reader(int fd) { ::shutdown(fd, SHUT_RDWR); }

struct Throughput {
  double lines_per_second = 0;
  long lag_snapshots = 0;
  long missing = 0;  // events that never arrived
};

Throughput pipe_throughput(const fs::path& data) {
  Server server(data);
  auto fd = subscribe();
  if (!fd) {
    std::printf("(pipe round: no subscriber; not measured)\n");
    return {0, 0, kEvents};
  }
  LineCounter counter;
  std::thread reader([&] { counter.run(fd->get(), kEvents); });
  counter.last_read = Clock::now().time_since_epoch().count();
  const auto t0 = Clock::now();
  bool stalled = false;
  for (int i = 0; i < kEvents; ++i) {
    // The window: a lag snapshot means events were dropped and never arrive, so it no longer
    // holds; a reader that reads nothing for a while is not waited for.
    while (!stalled && counter.lag_snapshots == 0 && i - counter.events.load(std::memory_order_relaxed) > kWindow) {
      stalled = Clock::now() - counter.last() > kStalled;
      std::this_thread::yield();
    }
    server.publish_one();
  }
  while (counter.events < kEvents && Clock::now() - counter.last() < kStalled)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double secs = std::max(1e-9, std::chrono::duration<double>(counter.last() - t0).count());
  end_reader(fd->get());
  reader.join();
  fd->reset();
  Throughput t{counter.events / secs, counter.lag_snapshots, kEvents - counter.events};
  if (t.missing > 0)
    std::printf("(pipe round: %ld of %d events never arrived; %ld lag snapshots%s)\n", t.missing, kEvents,
                t.lag_snapshots, stalled ? "; the reader stalled" : "");
  return t;
}

double plain_throughput() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::exit(1);
  platform::UniqueFd writer_end(sv[0]), reader_end(sv[1]);
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kStalled).count(), 0};
  ::setsockopt(writer_end.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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
      if (n <= 0) {
        std::printf("(plain round: the reader took nothing for %lld s; ended at event %d)\n",
                    static_cast<long long>(kStalled.count()), i);
        i = kEvents;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(writer_end.get(), SHUT_WR);  // the reader ends at the end of input in any case
  reader.join();
  return counter.events / seconds_since(t0);
}

void throughput(const fs::path& data, int rounds) {
  std::vector<double> pipe, plain;
  long lags = 0, missing = 0;
  const bench::LoadSpan load = bench::alternate(rounds, {[&](int) { plain.push_back(plain_throughput()); },
                                                         [&](int) {
                                                           const Throughput t = pipe_throughput(data);
                                                           pipe.push_back(t.lines_per_second);
                                                           lags += t.lag_snapshots;
                                                           missing += t.missing;
                                                         }});
  std::printf("throughput: %d progress events, %d rounds in turns: pipe subscriber %s lines/s, plain writer loop %s "
              "lines/s, ratio %s (lag snapshots %ld, events missing %ld; %s)\n",
              kEvents, rounds, bench::spread_text(pipe, 0).c_str(), bench::spread_text(plain, 0).c_str(),
              bench::spread_text(bench::ratios(pipe, plain)).c_str(), lags, missing, bench::load_text(load).c_str());
}

void fan_out(const fs::path& data, int rate, int seconds, int subscribers) {
  const long total = long(rate) * seconds;
  const double load_before = bench::load_average();
  Server server(data);
  std::vector<platform::UniqueFd> fds;
  for (int i = 0; i < subscribers; ++i) {
    auto fd = subscribe();
    if (!fd) {
      std::printf("fan-out: subscriber %d of %d could not subscribe; not measured\n", i + 1, subscribers);
      for (auto& f : fds) end_reader(f.get());
      return;
    }
    fds.push_back(std::move(*fd));
  }
  std::vector<LineCounter> counters(static_cast<std::size_t>(subscribers));
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < fds.size(); ++i) readers.emplace_back([&, i] { counters[i].run(fds[i].get(), total); });
  const auto t0 = Clock::now();
  for (long i = 0; i < total; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(1'000'000'000 / rate) * i);
    server.publish_one();
  }
  const double published_in = seconds_since(t0);
  // How far behind each one was when the last event went out.
  std::vector<long> backlog;
  for (auto& c : counters) backlog.push_back(total - c.events);
  // Then the rest arrives, or stops arriving.
  const auto last_publish = Clock::now();
  for (;;) {
    bool all = true;
    auto latest = last_publish;
    for (auto& c : counters) {
      all = all && c.events >= total;
      latest = std::max(latest, c.last());
    }
    if (all || Clock::now() - latest > kQuiet || Clock::now() - last_publish > kStalled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double drained_in = seconds_since(last_publish);
  for (auto& fd : fds) end_reader(fd.get());
  for (auto& r : readers) r.join();
  fds.clear();

  long complete = 0, lags = 0;
  std::vector<double> missed, lag_counts;
  for (auto& c : counters) {
    lags += c.lag_snapshots;
    if (c.events >= total && c.lag_snapshots == 0) {
      ++complete;
    } else {
      missed.push_back(static_cast<double>(total - c.events));
      lag_counts.push_back(static_cast<double>(c.lag_snapshots));
    }
  }
  const long furthest = *std::max_element(backlog.begin(), backlog.end());
  std::printf("fan-out: %d subscribers, %d events/s for %d s (%ld events, published in %.2f s): lag snapshots %ld, "
              "subscribers with every event %ld/%d\n",
              subscribers, rate, seconds, total, published_in, lags, complete, subscribers);
  if (!missed.empty()) {
    std::printf("fan-out: %zu of %d subscribers fell behind: lag snapshots %s each, events missed %s each "
                "(of %ld)\n",
                missed.size(), subscribers, bench::spread_text(lag_counts, 0).c_str(),
                bench::spread_text(missed, 0).c_str(), total);
  }
  std::printf("fan-out: furthest behind at the last publish: %ld events; readers ended %.2f s after it (%s)\n",
              furthest, drained_in, bench::load_text({load_before, bench::load_average()}).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::rounds_from(argc > 1 ? argv[1] : nullptr, bench::kMinRounds);
  const int rate = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const int seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const int subscribers = argc > 4 ? std::clamp(std::atoi(argv[4]), 1, static_cast<int>(ipc::kMaxClients)) : 64;
  char tmpl[] = "/tmp/lk-ipc-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl;
  ::setenv("XDG_STATE_HOME", work.c_str(), 1);
  const fs::path data = work / "larkspire";

  throughput(data, rounds);
  fan_out(data, rate, seconds, subscribers);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
