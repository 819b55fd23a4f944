// The settle pass when nothing changes: 5,000 exports with "done" rows pending in one watched
// folder. Prints the CPU time of one pass, its cost per file, and the cost per file of a bare
// lstat loop over the same files in the same run (medians with their spread (min–max) over the
// rounds, the two in turns), and their ratio taken within each round, beside the load average.
// Then the idle share: the CPU time of an idle minute of the service's settling (one rescan,
// as the 60 s rescan tick does, and 30 passes of the 2 s settle tick) over 60 s of one core;
// the minute is stepped on a clock of its own, so it holds exactly one rescan.
//
// Usage: lk_settle_bench [files] [rounds (21, at least 5)]
#include <sqlite3.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_time.hpp"
#include "bench/done_rows.hpp"
#include "runner/daemon/daemon_log.hpp"
#include "runner/daemon/settling.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/status/status.hpp"

namespace fs = std::filesystem;
using namespace lk;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = bench::rounds_from(argc > 2 ? argv[2] : nullptr, 21);
  daemon::daemon_log().set_level(spdlog::level::warn);

  char tmpl[] = "/tmp/lk-settle-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path watched = root / "Practice";
  fs::create_directories(watched);
  const std::vector<fs::path> files = bench::write_exports(watched, count);

  const fs::path db_path = root / "state.db";
  auto db = state::open_state_db(db_path);
  if (!db || !bench::write_done_rows(db_path, files)) {
    std::fprintf(stderr, "could not set up the database\n");
    return 1;
  }
  async::ManualClock clock;
  auto hub = status::new_status_hub("https://band.example", status::HubClocks{&clock, {}});
  hub->set_paired("Band");
  auto [tx, rx] = async::mpsc_channel<upload::UploadJob>();
  daemon::SettleInputs setup{.queue = tx};
  setup.watched = {watched};
  setup.config.watch = {{watched.string(), "dawproject", false}};
  setup.db = *db;
  setup.hub = hub;
  setup.in_flight = std::make_shared<upload::InFlightSet>();
  setup.clock = &clock;
  daemon::SettleState settle(std::move(setup));
  settle.rescan();
  if (settle.pending().size() != files.size()) {
    std::fprintf(stderr, "listing found %zu of %zu files\n", settle.pending().size(), files.size());
    return 1;
  }
  settle.settle_pass();  // warm the caches

  std::vector<double> pass_s, lstat_s;
  std::size_t regular = 0;
  const bench::LoadSpan load = bench::alternate(rounds, {[&](int) {
                                                          clock.advance(std::chrono::seconds(2));
                                                          const double t0 = bench::process_cpu_seconds();
                                                          settle.settle_pass();
                                                          pass_s.push_back(bench::process_cpu_seconds() - t0);
                                                        },
                                                        [&](int) {
                                                          const double t0 = bench::process_cpu_seconds();
                                                          for (const auto& f : files) {
                                                            struct stat s;
                                                            if (::lstat(f.c_str(), &s) == 0 && S_ISREG(s.st_mode))
                                                              ++regular;
                                                          }
                                                          lstat_s.push_back(bench::process_cpu_seconds() - t0);
                                                        }});
  // For comparison: the same due tests one autocommit query at a time.
  std::vector<double> single_s;
  for (int r = 0; r < 5; ++r) {
    const double t0 = bench::process_cpu_seconds();
    for (const auto& f : files) {
      struct stat s;
      if (::lstat(f.c_str(), &s) != 0) continue;
      (void)state::should_consider_path(*db, f.string(), s.st_size, static_cast<std::int64_t>(upload::modified_ns(s)),
                                        state::unix_now(), 300, 1800);
    }
    single_s.push_back(bench::process_cpu_seconds() - t0);
  }
  // An idle minute: the rescan tick lists the folder and the 2 s tick passes 30 times.
  std::vector<double> minute_s;
  for (int m = 0; m < 5; ++m) {
    const double t0 = bench::process_cpu_seconds();
    settle.rescan();
    for (int i = 0; i < 30; ++i) {
      clock.advance(std::chrono::seconds(2));
      settle.settle_pass();
    }
    minute_s.push_back(bench::process_cpu_seconds() - t0);
  }
  std::optional<upload::UploadJob> job;
  if (rx.try_recv(job) == async::MpscReceiver<upload::UploadJob>::State::Value) {
    std::fprintf(stderr, "a done file was queued\n");
    return 1;
  }

  const double n = static_cast<double>(files.size());
  std::printf("files: %zu, rounds: %d, the two in turns (medians (min–max))\n", files.size(), rounds);
  std::printf("settle pass: %s ms CPU, %s us per file\n", bench::spread_text(pass_s, 3, 1e3).c_str(),
              bench::spread_text(pass_s, 3, 1e6 / n).c_str());
  std::printf("lstat loop:  %s ms CPU, %s us per file\n", bench::spread_text(lstat_s, 3, 1e3).c_str(),
              bench::spread_text(lstat_s, 3, 1e6 / n).c_str());
  std::printf("ratio: %sx (aim: at most 3x; %s)\n", bench::spread_text(bench::ratios(pass_s, lstat_s), 3).c_str(),
              bench::load_text(load).c_str());
  std::printf("(lstat plus one autocommit due test per file: %s us per file)\n",
              bench::spread_text(single_s, 3, 1e6 / n).c_str());
  std::printf("idle share with %zu files: %s %% of a core (%s ms CPU per idle minute: one rescan, 30 passes)\n",
              files.size(), bench::spread_text(minute_s, 3, 100.0 / 60).c_str(),
              bench::spread_text(minute_s, 2, 1e3).c_str());
  if (regular == 0) std::printf("(no regular file seen)\n");
  fs::remove_all(root);
  return 0;
}
