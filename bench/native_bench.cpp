// The native-session pass when nothing changes: a home of about 20,000 entries holding 200
// saved Reaper sessions of 100 recordings each, every one settled and already sent (a done
// "session:" row). Prints the CPU time of a pass that rediscovers the session folders and of
// one that does not, beside a bare lstat walk over the same entries in the same run (medians
// with their spread (min–max) over the rounds, the three in turns), and their ratios taken
// within each round, beside the load average.
//
// Usage: lk_native_bench [sessions] [recordings] [rounds (21, at least 5)]
#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_time.hpp"
#include "runner/daemon/daemon_log.hpp"
#include "runner/daemon/native_detector.hpp"
#include "runner/status/status.hpp"

namespace fs = std::filesystem;
using namespace lk;

namespace {

// Every entry under `folder`, each looked up once without following links; returns how many.
std::size_t lstat_walk(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  std::size_t n = 0;
  std::vector<fs::path> subs;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) subs.push_back(folder / e->d_name);
  }
  ::closedir(dir);
  for (const auto& s : subs) n += lstat_walk(s);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 200;
  const int recordings = argc > 2 ? std::atoi(argv[2]) : 100;
  const int rounds = bench::rounds_from(argc > 3 ? argv[3] : nullptr, 21);
  daemon::native_log().set_level(spdlog::level::warn);

  char tmpl[] = "/tmp/lk-native-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path home = root / "home";
  const fs::path media = home / "REAPER Media";
  auto db = state::open_state_db(root / "state.db");
  if (!db) return 1;
  (void)state::upsert_file(*db, "firstrun:done", 0, 0);
  (void)state::mark_done(*db, "firstrun:done", std::nullopt);
  for (int s = 0; s < sessions; ++s) {
    char name[64];
    std::snprintf(name, sizeof name, "Practice %03d", s);
    const fs::path folder = media / name;
    fs::create_directories(folder / "Media");
    for (int r = 0; r < recordings; ++r) {
      char take[64];
      std::snprintf(take, sizeof take, "take-%03d.wav", r);
      std::ofstream(folder / "Media" / take) << "RIFF recording " << r;
    }
    const fs::path project = folder / (std::string(name) + ".rpp");
    std::ofstream(project) << "<REAPER_PROJECT 0.1 \"6.0\" 1600000000\n>\n";
    // Saved after its recordings, so it is complete; its row says it was sent.
    struct stat st;
    if (::stat(project.c_str(), &st) != 0) return 1;
    const timespec later[2] = {{st.st_mtim.tv_sec + 5, 0}, {st.st_mtim.tv_sec + 5, 0}};
    ::utimensat(AT_FDCWD, project.c_str(), later, 0);
    ::stat(project.c_str(), &st);
    const std::string row = "session:" + project.string();
    (void)state::upsert_file(*db, row, st.st_size,
                             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
    (void)state::mark_done(*db, row, std::nullopt);
  }

  async::ManualClock clock;
  status::StatusHub hub("https://band.example");
  api::Meta meta;
  meta.upload_kinds = {"session"};
  hub.set_server_meta(meta);
  const std::int64_t now_unix = ::time(nullptr);
  auto detector = daemon::new_native_sessions(home, 0, {}, *db, hub, now_unix);
  auto in_flight = std::make_shared<upload::InFlightSet>();
  bool parsed = false;
  auto pass = [&] {
    daemon::NativePassInputs in;
    in.now = clock.now();
    in.now_unix = now_unix + std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
    in.db = *db;
    in.hub = &hub;
    in.in_flight = in_flight;
    in.reader = [&](const fs::path&) -> Result<upload::SessionFile> {
      parsed = true;
      return std::unexpected(Error("not expected"));
    };
    return daemon::run_native_sessions(detector, in);
  };
  // Warm up and let every session settle (30 s without change).
  for (int i = 0; i < 20; ++i) {
    (void)pass();
    clock.advance(std::chrono::seconds(2));
  }
  if (detector.candidates.size() != static_cast<std::size_t>(std::min(sessions, 200))) {
    std::fprintf(stderr, "discovery found %zu sessions\n", detector.candidates.size());
    return 1;
  }

  std::vector<double> with_s, without_s, walk_s;
  std::size_t entries = 0, sent = 0;
  // A pass without rediscovery may come first in a round: the last discovery, a few passes
  // back, is still within the rediscovery interval.
  auto timed_pass = [&](std::vector<double>& into) {
    const double t0 = bench::process_cpu_seconds();
    sent += pass().size();
    into.push_back(bench::process_cpu_seconds() - t0);
    clock.advance(std::chrono::seconds(2));
  };
  const bench::LoadSpan load = bench::alternate(rounds, {[&](int) {
                                                          detector.last_discovery.reset();
                                                          timed_pass(with_s);
                                                        },
                                                        [&](int) { timed_pass(without_s); },
                                                        [&](int) {
                                                          const double t0 = bench::process_cpu_seconds();
                                                          entries = lstat_walk(home);
                                                          walk_s.push_back(bench::process_cpu_seconds() - t0);
                                                        }});
  if (sent != 0 || parsed) {
    std::fprintf(stderr, "an already-sent session was read or sent again\n");
    return 1;
  }

  std::printf("home: %zu entries, %d sessions of %d recordings, rounds: %d, the three in turns (medians (min–max))\n",
              entries, sessions, recordings, rounds);
  std::printf("pass with rediscovery:    %s ms CPU (%sx the walk)\n", bench::spread_text(with_s, 3, 1e3).c_str(),
              bench::spread_text(bench::ratios(with_s, walk_s)).c_str());
  std::printf("pass without rediscovery: %s ms CPU (%sx the walk)\n", bench::spread_text(without_s, 3, 1e3).c_str(),
              bench::spread_text(bench::ratios(without_s, walk_s)).c_str());
  std::printf("bare lstat walk:          %s ms CPU (%s)\n", bench::spread_text(walk_s, 3, 1e3).c_str(),
              bench::load_text(load).c_str());
  std::printf("(aim: each pass at most 2x the walk)\n");
  fs::remove_all(root);
  return 0;
}
