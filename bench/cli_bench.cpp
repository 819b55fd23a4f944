// Command-line benchmark (aims, not tests).
//
// 1. Median wall time of a few hundred runs each of `larkspire status` (a paired home with
//    5,000 rows in state.db), `larkspire --version` and /bin/true, with the ratios (aim:
//    `status` at most 1.5 x `--version`).
// 2. `larkspire status --watch` fed one snapshot and 100,000 progress events by a scripted
//    runner, output on /dev/null: the client's CPU time per event (aim: under 10 us), taken as
//    the difference to a run fed the snapshot alone.
//
// Usage: lk_cli_bench <larkspire program> [runs]   (a temporary home under /tmp; removed after)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_process.hpp"
#include "common/platform/pipe_name.hpp"
#include "runner/cli/scripted_runner_testing.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/state/dirs.hpp"
#include "runner/state/state.hpp"

namespace fs = std::filesystem;

namespace {

using Run = lk::bench::ProcessRun;

Run run(const std::vector<std::string>& argv) { return lk::bench::run_measured(argv, true); }

struct Medians {
  double wall = 0;
  double cpu = 0;
};

Medians medians(const std::vector<std::string>& argv, int runs) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const Run r = run(argv);
    if (r.status != 0) {
      std::fprintf(stderr, "%s exited with %d\n", argv[0].c_str(), r.status);
      std::exit(1);
    }
    wall.push_back(r.seconds);
    cpu.push_back(r.cpu_seconds);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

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
  const Run r = run({program, "status", "--watch"});
  if (r.status != 0) {
    std::fprintf(stderr, "status --watch exited with %d\n", r.status);
    std::exit(1);
  }
  return r.cpu_seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lk_cli_bench <larkspire program> [runs]\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 300;
  char tmpl[] = "/tmp/lk-cli-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", root.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "LARKSPIRE_LOG"}) ::unsetenv(v);
  paired_home_with_rows(5000);

  const Medians status = medians({program, "status"}, runs);
  const Medians version = medians({program, "--version"}, runs);
  const Medians truth = medians({"/bin/true"}, runs);
  std::printf("median wall time over %d runs: status %.3f ms, --version %.3f ms, /bin/true %.3f ms\n", runs,
              status.wall * 1e3, version.wall * 1e3, truth.wall * 1e3);
  std::printf("status / --version = %.2f (aim <= 1.5); status / true = %.2f; --version / true = %.2f\n",
              status.wall / version.wall, status.wall / truth.wall, version.wall / truth.wall);
  std::printf("median CPU time: status %.3f ms, --version %.3f ms, /bin/true %.3f ms (status / --version = %.2f)\n",
              status.cpu * 1e3, version.cpu * 1e3, truth.cpu * 1e3, status.cpu / version.cpu);

  constexpr int kEvents = 100'000;
  const double base = watch_cpu(program, 0);
  const double fed = watch_cpu(program, kEvents);
  std::printf("status --watch: %.3f s CPU for the snapshot alone, %.3f s with %d events: %.2f us per event (aim < 10)\n",
              base, fed, kEvents, (fed - base) / kEvents * 1e6);
  if (std::getenv("LK_BENCH_KEEP_HOME")) std::printf("home kept: %s\n", root.c_str()); else fs::remove_all(root);
  return 0;
}
