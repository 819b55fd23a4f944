// The background service's start-up and its folder watcher, in one run.
//
// In a throw-away home with a paired device and the fake web service on loopback: a stems
// folder of 2,000 song folders (each with a takes sub-folder) and a plain watched folder.
// Prints the time from run_service's start to "runner started for band {}" (the version
// document is the fake's immediate 404, so the fetch costs about a millisecond), then writes
// 10,000 files into the plain folder and prints when the last path reached the main loop and
// how many never did, beside a bare inotify reader of the same folder in the same run (the
// standard tool's way of watching), with the ratio of the two delays.
// Then the idle share: the service (its own settling this time) watching a folder of 5,000
// exports whose rows are "done", and again watching an empty folder; each idles for the given
// seconds after its first passes, and the process's CPU time over that window is printed as a
// share of one core, with the difference (the finished files' part).
//
// usage: lk_service_bench [songs] [files] [idle seconds (20)] [finished files (5000)]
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

// The share of one core the service uses while it watches `folder` and nothing happens: a run
// of its own, measured over `seconds` once its first passes are done. Negative on failure.
double idle_share(const lk::state::RunnerDirs& dirs, const lk::daemon::ServiceTimings& timings, const fs::path& folder,
                  int seconds) {
  {
    std::ofstream toml(lk::state::runner_config_path(dirs));
    toml << "native_sessions = false\nnotifications = false\n"
         << "[[watch]]\npath = \"" << folder.string() << "\"\nstems = false\n";
  }
  g_started = 0;
  auto stop = lk::async::make_stop_signal();
  auto done = std::async(std::launch::async, [&] {
    return lk::testing::run_async(lk::daemon::run_service(timings, dirs, stop.sender, stop.receiver, {}), 2);
  });
  while (g_started.load() == 0) {
    if (done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      auto r = done.get();
      std::fprintf(stderr, "the service ended early: %s\n", r ? "ok" : r.error().to_string().c_str());
      return -1;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the first passes
  const double c0 = lk::bench::process_cpu_seconds();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = lk::bench::process_cpu_seconds() - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  lk::async::raise_stop(*stop.sender);
  auto r = done.get();
  return r ? cpu / wall : -1;
}

}  // namespace

int main(int argc, char** argv) {
  lk::platform::bound_large_buffers();
  const int songs = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  const int finished = argc > 4 ? std::atoi(argv[4]) : 5000;

  char tmpl[] = "/tmp/lk-service-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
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
  {
    std::ofstream toml(lk::state::runner_config_path(dirs));
    toml << "native_sessions = false\nnotifications = false\n"
         << "[[watch]]\npath = \"" << stems.string() << "\"\nstems = true\n"
         << "[[watch]]\npath = \"" << plain.string() << "\"\nstems = false\n";
  }

  auto arrivals = std::make_shared<Arrivals>();
  lk::daemon::ServiceTimings timings = lk::daemon::default_service_timings();
  timings.home = root / "home";
  lk::daemon::ServiceEnv env;
  env.settler = [plain, arrivals](lk::daemon::SettleInputs) -> std::unique_ptr<lk::daemon::Settler> {
    return std::make_unique<Recorder>(plain, arrivals);
  };
  lk::daemon::daemon_log().sinks().clear();
  lk::daemon::daemon_log().sinks().push_back(std::make_shared<StartSink>());

  auto stop = lk::async::make_stop_signal();
  const auto t0 = Clock::now();
  auto done = std::async(std::launch::async, [&] {
    return lk::testing::run_async(lk::daemon::run_service(timings, dirs, stop.sender, stop.receiver, env), 2);
  });
  while (g_started.load() == 0) {
    if (done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      auto r = done.get();
      std::fprintf(stderr, "the service ended early: %s\n", r ? "ok" : r.error().to_string().c_str());
      return 1;
    }
  }
  const auto started = Clock::time_point(Clock::duration(g_started.load()));
  std::printf("start with %d song folders: %.1f ms to \"runner started\"\n", songs, ms(started - t0));

  // The bare reader: the same folder through inotify alone.
  std::set<std::string> bare_names;
  Clock::time_point bare_last{};
  std::atomic<bool> bare_stop{false};
  const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(ifd, plain.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB);
  std::thread bare([&] {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd p{ifd, POLLIN, 0};
    while (!bare_stop) {
      if (::poll(&p, 1, 20) <= 0) continue;
      for (ssize_t n; (n = ::read(ifd, buf, sizeof buf)) > 0;) {
        for (ssize_t off = 0; off < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + off);
          if (ev->len && bare_names.insert(ev->name).second) bare_last = Clock::now();
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }
  });

  const auto w0 = Clock::now();
  for (int i = 0; i < files; ++i) {
    std::ofstream f(plain / ("take-" + std::to_string(i) + ".dawproject"), std::ios::binary);
    f << "take " << i;
  }
  const auto written = Clock::now();
  // Everything that will arrive has arrived once nothing new came for 2 s.
  std::size_t seen = 0;
  for (auto quiet_since = Clock::now(); Clock::now() - quiet_since < std::chrono::seconds(2);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(arrivals->mu);
    if (arrivals->names.size() != seen) {
      seen = arrivals->names.size();
      quiet_since = Clock::now();
    }
  }
  bare_stop = true;
  bare.join();
  ::close(ifd);

  Clock::time_point last;
  std::size_t got = 0;
  {
    std::lock_guard lock(arrivals->mu);
    last = arrivals->last;
    got = arrivals->names.size();
  }
  std::printf("%d files written in %.1f ms\n", files, ms(written - w0));
  std::printf("service: last path reached the loop %.1f ms after the last write; %zu lost\n", ms(last - written),
              static_cast<std::size_t>(files) - got);
  std::printf("bare inotify: last name read %.1f ms after the last write; %zu lost\n", ms(bare_last - written),
              static_cast<std::size_t>(files) - bare_names.size());
  const double ours = ms(last - w0), theirs = ms(bare_last - w0);
  if (theirs > 0) std::printf("ratio (bare delay / service delay, from the first write): %.2f\n", theirs / ours);

  lk::async::raise_stop(*stop.sender);
  auto r = done.get();
  if (!r) return 1;

  // The idle service, now with its own settling.
  const fs::path sent = root / "sent";
  const fs::path empty = root / "empty";
  fs::create_directories(sent);
  fs::create_directories(empty);
  const std::vector<fs::path> exports = lk::bench::write_exports(sent, finished);
  if (!lk::bench::write_done_rows(lk::state::state_db_path(dirs), exports)) {
    std::fprintf(stderr, "could not write the rows\n");
    return 1;
  }
  const double with_files = idle_share(dirs, timings, sent, idle_seconds);
  const double without = idle_share(dirs, timings, empty, idle_seconds);
  if (with_files < 0 || without < 0) return 1;
  std::printf("idle share with %d finished files: %.3f %% of a core over %d s "
              "(empty folder: %.3f %%; the files: %.3f %%)\n",
              finished, with_files * 100, idle_seconds, without * 100, (with_files - without) * 100);
  fs::remove_all(root);
  return 0;
}
