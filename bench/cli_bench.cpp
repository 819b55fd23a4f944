// Command-line benchmark (aims, not tests).
//
// 1. Wall and CPU time of a few hundred rounds, each running `larkspire status` (a paired
//    home with 5,000 rows in state.db), `larkspire --version` and /bin/true once, in turns
//    (round r starts with the r-th of the three): medians with their spread (min–max) and the
//    ratios taken within each round (aim: `status` at most 1.5 x `--version`).
// 2. `larkspire status --watch` fed one snapshot and 100,000 progress events by a scripted
//    runner, output on /dev/null: the client's CPU time per event (aim: under 10 us), taken as
//    the difference to a run fed the snapshot alone, the two in turns over five rounds.
// Each run is bounded (60 s); one that fails or is stopped ends the benchmark with the reason.
//
// Usage: lk_cli_bench <larkspire program> [rounds]   (a temporary home under /tmp; removed after)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_process.hpp"
#include "bench/bench_time.hpp"
#include "common/platform/pipe_name.hpp"
#include "runner/cli/scripted_runner_testing.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/state/dirs.hpp"
#include "runner/state/state.hpp"

namespace fs = std::filesystem;

namespace {

using Run = lk::bench::ProcessRun;
using lk::bench::spread_text;

fs::path g_home;  // removed however the run ends

// One run; a failed one ends the benchmark with the reason.
Run run(const std::vector<std::string>& argv) {
  const Run r = lk::bench::run_measured(argv, true, std::chrono::seconds(60));
  if (r.status != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), lk::bench::failure_text(r).c_str());
    std::exit(1);
  }
  return r;
}

struct Samples {
  std::vector<double> wall, cpu;
  void add(const Run& r) {
    wall.push_back(r.seconds);
    cpu.push_back(r.cpu_seconds);
  }
};

void paired_home_with_rows(int rows) {
  const auto dirs = *lk::state::dirs_for_name(lk::state::kProgramName);
  (void)lk::state::save_device_state({"https://bench.example", "Bench PC", "dev-1", "band-1", "The Wrens", true, true, false},
                                     lk::state::device_state_path(dirs));
  lk::state::RunnerConfig c;
  c.watch = {{"/music/practice", "dawproject", true}};
  (void)lk::state::save_runner_config(c, lk::state::runner_config_path(dirs));
  { std::FILE* f = std::fopen(lk::state::device_key_path(dirs).c_str(), "w"); std::fputs(std::string(32, 'k').c_str(), f); std::fclose(f); }
  (void)lk::state::open_state_db(lk::state::state_db_path(dirs));
  sqlite3* db = nullptr;
  sqlite3_open(lk::state::state_db_path(dirs).c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO files(path,size,mtime,status,last_error,updated) VALUES(?,1,1,?,?,?)", -1, &st,
                     nullptr);
  for (int i = 0; i < rows; ++i) {
    const std::string path = "/music/practice/take-" + std::to_string(i) + ".dawproject";
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, i % 10 == 0 ? "failed" : "done", -1, SQLITE_STATIC);
    if (i % 10 == 0)
      sqlite3_bind_text(st, 3, "the server said no", -1, SQLITE_STATIC);
    else
      sqlite3_bind_null(st, 3);
    sqlite3_bind_int(st, 4, 1'700'000'000 + i);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

double watch_cpu(const std::string& program, int events) {
  std::string script = "{\"t\":\"snapshot\",\"v\":1,\"state\":\"uploading\",\"current\":{\"file\":\"Tuesday.dawproject\","
                       "\"chunk\":1,\"chunks\":100,\"rate_bps\":1520000,\"eta_s\":42}}\n";
  for (int i = 0; i < events; ++i)
    script += "{\"chunk\":" + std::to_string(i % 100) +
              ",\"chunks\":100,\"file\":\"Tuesday.dawproject\",\"rate_bps\":" + std::to_string(1'000'000 + i) +
              ",\"t\":\"progress\"}\n";
  lk::cli::testing::ScriptedRunner runner(lk::platform::default_pipe_name(), {script});
  return run({program, "status", "--watch"}).cpu_seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lk_cli_bench <larkspire program> [rounds]\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const int rounds = lk::bench::rounds_from(argc > 2 ? argv[2] : nullptr, 300);
  char tmpl[] = "/tmp/lk-cli-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  g_home = root;
  std::atexit([] {
    if (!std::getenv("LK_BENCH_KEEP_HOME")) fs::remove_all(g_home);
  });
  ::setenv("HOME", root.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "LARKSPIRE_LOG"}) ::unsetenv(v);
  paired_home_with_rows(5000);

  Samples status, version, truth;
  const lk::bench::LoadSpan load = lk::bench::alternate(rounds, {[&](int) { status.add(run({program, "status"})); },
                                                                  [&](int) { version.add(run({program, "--version"})); },
                                                                  [&](int) { truth.add(run({"/bin/true"})); }});
  using lk::bench::ratios;
  std::printf("median wall time over %d rounds, the three in turns: status %s ms, --version %s ms, /bin/true %s ms\n",
              rounds, spread_text(status.wall, 3, 1e3).c_str(), spread_text(version.wall, 3, 1e3).c_str(),
              spread_text(truth.wall, 3, 1e3).c_str());
  std::printf("status / --version = %s (aim <= 1.5); status / true = %s; --version / true = %s (%s)\n",
              spread_text(ratios(status.wall, version.wall)).c_str(), spread_text(ratios(status.wall, truth.wall)).c_str(),
              spread_text(ratios(version.wall, truth.wall)).c_str(), lk::bench::load_text(load).c_str());
  std::printf("median CPU time: status %s ms, --version %s ms, /bin/true %s ms (status / --version = %s)\n",
              spread_text(status.cpu, 3, 1e3).c_str(), spread_text(version.cpu, 3, 1e3).c_str(),
              spread_text(truth.cpu, 3, 1e3).c_str(), spread_text(ratios(status.cpu, version.cpu)).c_str());

  constexpr int kEvents = 100'000;
  std::vector<double> base, fed;
  const lk::bench::LoadSpan watch_load =
      lk::bench::alternate(lk::bench::kMinRounds, {[&](int) { base.push_back(watch_cpu(program, 0)); },
                                                   [&](int) { fed.push_back(watch_cpu(program, kEvents)); }});
  std::vector<double> per_event;
  for (std::size_t i = 0; i < base.size(); ++i) per_event.push_back((fed[i] - base[i]) / kEvents);
  std::printf("status --watch: %s s CPU for the snapshot alone, %s s with %d events: %s us per event (aim < 10; "
              "%d rounds in turns, %s)\n",
              spread_text(base, 3).c_str(), spread_text(fed, 3).c_str(), kEvents, spread_text(per_event, 2, 1e6).c_str(),
              lk::bench::kMinRounds, lk::bench::load_text(watch_load).c_str());
  if (std::getenv("LK_BENCH_KEEP_HOME")) std::printf("home kept: %s\n", root.c_str());
  return 0;
}
