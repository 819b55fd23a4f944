// The background service's start-up and its folder watcher, in one run.
//
// In a throw-away home with a paired device and the fake web service on loopback: a stems
// folder of 2,000 song folders (each with a takes sub-folder) and a plain watched folder.
// In each of at least five rounds the service starts (the time from run_service's start to
// "runner started for band {}" is printed; the version document is the fake's immediate 404,
// so the fetch costs about a millisecond), 10,000 files are written into the plain folder, and
// when the last path reached the main loop and how many never did is printed beside a bare
// inotify reader of the same folder (the standard tool's way of watching), which reads the
// same writes at the same time: its watch is set before the service starts in even rounds and
// after in odd ones. Then the service stops and the round's files go. The ratio of the two
// delays is taken within each round; every figure is a median with its spread (min–max).
// Then the idle share: the service (its own settling this time) watching a folder of 5,000
// exports whose rows are "done", and in turn watching an empty folder, over at least five
// pairs; each idles for a whole number of rescans (at least two, 120 s by default, so each
// window holds the same count of rescans) after its first passes, and the process's CPU time
// over that window is printed as a share of one core, with the difference within each pair
// (the finished files' part).
// Every wait is bounded (the start, the arrivals, the stop); a stalled service ends the run
// with the reason.
//
// usage: lk_service_bench [songs] [files] [idle seconds (two rescans)] [finished files (5000)] [rounds]
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bench/bench_time.hpp"
#include "bench/done_rows.hpp"
#include "common/async/stop.hpp"
#include "common/platform/memory.hpp"
#include "runner/daemon/daemon_log.hpp"
#include "runner/daemon/service.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/state/state.hpp"
#include "runner/state/device.hpp"
#include "runner/state/keystore.hpp"
#include "testing/async.hpp"
#include "testing/fake_service.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDeviceId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

std::atomic<Clock::rep> g_started{0};

// Notes the moment of the "runner started" line.
class StartSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.starts_with("runner started for band")) g_started = Clock::now().time_since_epoch().count();
  }
  void flush_() override {}
};

struct Arrivals {
  std::mutex mu;
  std::set<std::string> names;
  Clock::time_point last{};
};

class Recorder final : public lk::daemon::Settler {
 public:
  Recorder(fs::path folder, std::shared_ptr<Arrivals> a) : folder_(std::move(folder)), a_(std::move(a)) {}
  void path_reported(const fs::path& path) override {
    if (path.parent_path() != folder_) return;
    std::lock_guard lock(a_->mu);
    if (a_->names.insert(path.filename().string()).second) a_->last = Clock::now();
  }
  void rescan() override {}
  void retry_now() override {}
  asio::awaitable<void> settle_pass() override { co_return; }

 private:
  fs::path folder_;
  std::shared_ptr<Arrivals> a_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(30);
constexpr auto kArrivalLimit = std::chrono::seconds(60);
constexpr auto kQuiet = std::chrono::seconds(2);

fs::path g_root;  // removed however the run ends

// Ends the run at once: a service that does not start or stop cannot be joined.
[[noreturn]] void give_up(const std::string& why) {
  std::printf("%s; the run ends here\n", why.c_str());
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(g_root, ec);
  std::_Exit(1);
}

// One run of the service on its own threads, from its start until it has stopped.
class RunningService {
 public:
  RunningService(const lk::daemon::ServiceTimings& timings, const lk::state::RunnerDirs& dirs,
                 lk::daemon::ServiceEnv env) {
    g_started = 0;
    t0_ = Clock::now();
    done_ = std::async(std::launch::async, [this, &timings, &dirs, env = std::move(env)] {
      return lk::testing::run_async(lk::daemon::run_service(timings, dirs, stop_.sender, stop_.receiver, env), 2);
    });
    while (g_started.load() == 0) {
      if (done_.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
        auto r = done_.get();
        give_up(std::string("the service ended early: ") + (r ? "ok" : r.error().to_string()));
      }
      if (Clock::now() - t0_ > kStartLimit) give_up("the service had not started after 60 s");
    }
  }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;
  ~RunningService() { stop(); }

  // From run_service's start to its "runner started" line.
  Clock::duration start_time() const { return Clock::time_point(Clock::duration(g_started.load())) - t0_; }

  void stop() {
    if (!done_.valid()) return;
    lk::async::raise_stop(*stop_.sender);
    if (done_.wait_for(kStopLimit) != std::future_status::ready) give_up("the service had not stopped 30 s after its stop");
    auto r = done_.get();
    if (!r) give_up("the service failed: " + r.error().to_string());
  }

 private:
  lk::async::StopSignal stop_ = lk::async::make_stop_signal();
  Clock::time_point t0_;
  std::future<lk::Result<std::uint32_t>> done_;
};

// The share of one core the service uses while it watches `folder` and nothing happens: a run
// of its own, measured over `seconds` once its first passes are done.
double idle_share(const lk::state::RunnerDirs& dirs, const lk::daemon::ServiceTimings& timings, const fs::path& folder,
                  int seconds) {
  {
    std::ofstream toml(lk::state::runner_config_path(dirs));
    toml << "native_sessions = false\nnotifications = false\n"
         << "[[watch]]\npath = \"" << folder.string() << "\"\nstems = false\n";
  }
  RunningService service(timings, dirs, {});
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the first passes
  const double c0 = lk::bench::process_cpu_seconds();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = lk::bench::process_cpu_seconds() - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  service.stop();
  return cpu / wall;
}

// A bare inotify reader of one folder on a thread of its own: the names it read and when it
// read the last new one.
class BareReader {
 public:
  explicit BareReader(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB);
    thread_ = std::thread([this] {
      alignas(inotify_event) char buf[64 * 1024];
      pollfd p{fd_, POLLIN, 0};
      while (!stop_) {
        if (::poll(&p, 1, 20) <= 0) continue;
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
          for (ssize_t off = 0; off < n;) {
            auto* ev = reinterpret_cast<inotify_event*>(buf + off);
            if (ev->len && names_.insert(ev->name).second) last_ = Clock::now();
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          }
        }
      }
    });
  }
  BareReader(const BareReader&) = delete;
  BareReader& operator=(const BareReader&) = delete;
  ~BareReader() { end(); }
  void end() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // After end().
  std::size_t count() const { return names_.size(); }
  Clock::time_point last() const { return last_; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::set<std::string> names_;
  Clock::time_point last_{};
  std::thread thread_;
};

struct WatchRound {
  double start_ms = 0;
  double write_ms = 0;
  double service_after_ms = 0;  // last arrival after the last write
  double bare_after_ms = 0;
  double ratio = 0;  // bare delay / service delay, from the first write
  std::size_t service_lost = 0;
  std::size_t bare_lost = 0;
};

}  // namespace

int main(int argc, char** argv) {
  lk::platform::bound_large_buffers();
  const int songs = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int finished = argc > 4 ? std::atoi(argv[4]) : 5000;
  const int rounds = lk::bench::rounds_from(argc > 5 ? argv[5] : nullptr, lk::bench::kMinRounds);

  char tmpl[] = "/tmp/lk-service-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  g_root = root;
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  fs::create_directories(root / "home");

  lk::testing::FakeService svc;
  svc.route("GET", "/api/v1/meta", [](const lk::testing::LoggedRequest&) { return lk::testing::Reply::json("{}", 404); });
  auto dirs = *lk::state::dirs_for_name("larkspire");
  fs::create_directories(dirs.config);
  fs::create_directories(dirs.data);
  auto key = *lk::state::generate_device_key();
  (void)lk::state::create_device_key_file(lk::state::device_key_path(dirs), key);
  svc.register_device(kDeviceId, key.public_key());
  lk::state::DeviceState device;
  device.server = svc.url();
  device.device_id = kDeviceId;
  device.band_name = "The Wrens";
  device.paired = device.band_confirmed = true;
  (void)lk::state::save_device_state(device, lk::state::device_state_path(dirs));

  const fs::path stems = root / "stems";
  const fs::path plain = root / "plain";
  for (int i = 0; i < songs; ++i) fs::create_directories(stems / ("Song " + std::to_string(i)) / "takes");
  fs::create_directories(plain);

  lk::daemon::ServiceTimings timings = lk::daemon::default_service_timings();
  timings.home = root / "home";
  const int rescan_s =
      std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(timings.rescan_every).count()));
  const int asked_idle = argc > 3 ? std::atoi(argv[3]) : 0;
  const int idle_rescans = std::max(2, (asked_idle + rescan_s - 1) / rescan_s);
  const int idle_seconds = idle_rescans * rescan_s;
  lk::daemon::daemon_log().sinks().clear();
  lk::daemon::daemon_log().sinks().push_back(std::make_shared<StartSink>());

  std::vector<WatchRound> watched;
  const double load_before = lk::bench::load_average();
  for (int round = 0; round < rounds; ++round) {
    {
      std::ofstream toml(lk::state::runner_config_path(dirs));
      toml << "native_sessions = false\nnotifications = false\n"
           << "[[watch]]\npath = \"" << stems.string() << "\"\nstems = true\n"
           << "[[watch]]\npath = \"" << plain.string() << "\"\nstems = false\n";
    }
    auto arrivals = std::make_shared<Arrivals>();
    lk::daemon::ServiceEnv env;
    env.settler = [plain, arrivals](lk::daemon::SettleInputs) -> std::unique_ptr<lk::daemon::Settler> {
      return std::make_unique<Recorder>(plain, arrivals);
    };
    std::optional<BareReader> bare;
    if (round % 2 == 0) bare.emplace(plain);
    RunningService service(timings, dirs, env);
    if (round % 2 == 1) bare.emplace(plain);
    WatchRound w;
    w.start_ms = ms(service.start_time());

    const std::string prefix = "r" + std::to_string(round) + "-take-";
    const auto w0 = Clock::now();
    for (int i = 0; i < files; ++i) {
      std::ofstream f(plain / (prefix + std::to_string(i) + ".dawproject"), std::ios::binary);
      f << "take " << i;
    }
    const auto written = Clock::now();
    // Everything that will arrive has arrived once nothing new came for 2 s (60 s at most).
    std::size_t seen = 0;
    for (auto quiet_since = Clock::now();
         Clock::now() - quiet_since < kQuiet && Clock::now() - written < kArrivalLimit;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(arrivals->mu);
      if (arrivals->names.size() != seen) {
        seen = arrivals->names.size();
        quiet_since = Clock::now();
      }
    }
    bare->end();
    service.stop();
    Clock::time_point last;
    std::size_t got = 0;
    {
      std::lock_guard lock(arrivals->mu);
      last = arrivals->last;
      got = arrivals->names.size();
    }
    w.write_ms = ms(written - w0);
    w.service_after_ms = ms(last - written);
    w.bare_after_ms = ms(bare->last() - written);
    w.service_lost = static_cast<std::size_t>(files) - got;
    w.bare_lost = static_cast<std::size_t>(files) - bare->count();
    w.ratio = ms(bare->last() - w0) / ms(last - w0);
    watched.push_back(w);
    for (int i = 0; i < files; ++i) fs::remove(plain / (prefix + std::to_string(i) + ".dawproject"));
  }
  const lk::bench::LoadSpan watch_load{load_before, lk::bench::load_average()};
  auto column = [&](auto field, int decimals = 1) {
    std::vector<double> v;
    for (const auto& w : watched) v.push_back(static_cast<double>(field(w)));
    return lk::bench::spread_text(v, decimals);
  };
  std::printf("%d rounds, medians (min–max)\n", rounds);
  std::printf("start with %d song folders: %s ms to \"runner started\"\n", songs,
              column([](const WatchRound& w) { return w.start_ms; }).c_str());
  std::printf("%d files written in %s ms\n", files, column([](const WatchRound& w) { return w.write_ms; }).c_str());
  std::printf("service: last path reached the loop %s ms after the last write; %s lost\n",
              column([](const WatchRound& w) { return w.service_after_ms; }).c_str(),
              column([](const WatchRound& w) { return w.service_lost; }, 0).c_str());
  std::printf("bare inotify: last name read %s ms after the last write; %s lost\n",
              column([](const WatchRound& w) { return w.bare_after_ms; }).c_str(),
              column([](const WatchRound& w) { return w.bare_lost; }, 0).c_str());
  std::vector<double> ratio;
  for (const auto& w : watched) ratio.push_back(w.ratio);
  std::printf("ratio (bare delay / service delay, from the first write): %s (%s)\n",
              lk::bench::spread_text(ratio).c_str(), lk::bench::load_text(watch_load).c_str());

  // The idle service, now with its own settling.
  const fs::path sent = root / "sent";
  const fs::path empty = root / "empty";
  fs::create_directories(sent);
  fs::create_directories(empty);
  const std::vector<fs::path> exports = lk::bench::write_exports(sent, finished);
  if (!lk::bench::write_done_rows(lk::state::state_db_path(dirs), exports)) give_up("could not write the rows");
  std::vector<double> with_files, without;
  const lk::bench::LoadSpan idle_load = lk::bench::alternate(
      rounds, {[&](int) { with_files.push_back(idle_share(dirs, timings, sent, idle_seconds)); },
               [&](int) { without.push_back(idle_share(dirs, timings, empty, idle_seconds)); }});
  std::vector<double> part;
  for (std::size_t i = 0; i < with_files.size(); ++i) part.push_back(with_files[i] - without[i]);
  std::printf("idle share with %d finished files: %s %% of a core over %d s (%d rescans), %d pairs in turns "
              "(empty folder: %s %%; the files: %s %%; %s)\n",
              finished, lk::bench::spread_text(with_files, 3, 100).c_str(), idle_seconds, idle_rescans, rounds,
              lk::bench::spread_text(without, 3, 100).c_str(), lk::bench::spread_text(part, 3, 100).c_str(),
              lk::bench::load_text(idle_load).c_str());
  fs::remove_all(root);
  return 0;
}
