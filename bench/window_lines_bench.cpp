// The window's handling of outsized runner lines, beside nlohmann's parser on the same text in
// the same run, the two in turns over at least five rounds (medians with their spread
// (min–max), each ratio taken within its round, and the load average):
// - one hostile line just under the window's 16 MiB line limit, {"t":"x","a":[0,0,…]}, fed to
//   the line splitter in 8 KiB reads and read as a message: CPU time and the peak resident
//   memory the handling adds (each measured in a child process of its own, so memory freed by
//   one step cannot hide the next one's; a child that gives no answer within 5 min is killed);
// - the view built from snapshots whose setup lists N recipes and the same N detected programs
//   (lines of about 3.2 MB and 12.8 MB): CPU time of one build, and a hash of the view's JSON
//   text, so two builds of this program show whether the view stayed byte for byte the same.
//
// Usage: lk_window_lines_bench [megabytes...]   (default: 3.2 12.8)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_process.hpp"
#include "bench/bench_time.hpp"
#include "gui/client/line_splitter.hpp"
#include "gui/client/message.hpp"
#include "gui/view/build.hpp"
#include "gui/view/view_model.hpp"

using namespace lk;
using bench::process_cpu_seconds;

namespace {

struct Measured {
  double seconds = 0;
  long added_kib = 0;  // peak resident memory above the resident memory before the step
  bool ok = false;     // what the step reported
};

// Runs `step` in a child process and reports its CPU time and the peak memory it added.
Measured in_child(const std::function<bool()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Start the high-water mark at the memory the child already holds.
    bench::reset_peak_memory();
    const long before = bench::status_kib("self", "VmRSS");
    const double t0 = process_cpu_seconds();
    const bool ok = step();
    Measured m{process_cpu_seconds() - t0, bench::own_peak_kib() - before, ok};
    (void)!::write(fds[1], &m, sizeof m);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measured m;
  pollfd p{fds[0], POLLIN, 0};
  if (pid < 0 || ::poll(&p, 1, 5 * 60 * 1000) != 1 || ::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) {
    m = {};
    if (pid > 0) ::kill(pid, SIGKILL);  // not yet waited for: still this child
  }
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return m;
}

// {"t":"x","a":[0,0,…,0]} with its newline, `bytes` long in all.
std::string hostile_line(std::size_t bytes) {
  std::string line = R"({"t":"x","a":[0)";
  const std::string tail = "]}\n";
  while (line.size() + 2 + tail.size() <= bytes) line += ",0";
  line += tail;
  return line;
}

// The line splitter fed in reads of 8 KiB, then every complete line read as a message.
bool window_reads(const std::string& bytes) {
  gui::LineSplitter splitter;
  bool any = false;
  for (std::size_t at = 0; at < bytes.size(); at += 8192) {
    const std::size_t n = std::min<std::size_t>(8192, bytes.size() - at);
    auto lines = splitter.feed(std::span<const char>(bytes.data() + at, n));
    if (!lines) return false;
    for (const auto& l : *lines) any = gui::read_message(l).has_value() || any;
  }
  return any;
}

std::string program_id(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "p%07zu", i);
  return buf;
}

// A paired, idle snapshot whose setup lists `n` recipes and the same `n` programs detected.
gui::Snapshot setup_snapshot(std::size_t n) {
  gui::Snapshot s;
  s.runner_version = "0.3.12";
  s.device.name = "Band Room";
  s.device.server = "https://band.example";
  s.device.paired = true;
  s.device.band_confirmed = true;
  s.device.band_name = "The Larks";
  s.state = "idle";
  s.watch.push_back({"/home/band/Practice"});
  gui::Setup setup;
  for (std::size_t i = 0; i < n; ++i) {
    gui::SetupRecipe r;
    r.id = program_id(i);
    r.name = "P" + r.id;
    r.tier = "tested";
    setup.recipes.push_back(r);
    setup.detected.push_back(gui::SetupFound{r.id, r.name, {}, {}});
  }
  s.setup = std::move(setup);
  return s;
}

// The same snapshot's line as the runner writes it (the members the view reads).
std::string setup_line(std::size_t n) {
  std::string recipes, detected;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = program_id(i);
    if (i) {
      recipes += ',';
      detected += ',';
    }
    recipes += R"({"id":")" + id + R"(","name":"P)" + id + R"(","tier":"tested"})";
    detected += R"({"id":")" + id + R"(","name":"P)" + id + R"("})";
  }
  return R"({"device":{"band_confirmed":true,"band_name":"The Larks","name":"Band Room","paired":true,)"
         R"("server":"https://band.example"},"runner_version":"0.3.12","setup":{"chosen":null,"detected":[)" +
         detected + R"(],"recipes":[)" + recipes +
         R"(]},"state":"idle","t":"snapshot","v":1,"watch":[{"path":"/home/band/Practice"}]})" + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> sizes_mb;
  for (int i = 1; i < argc; ++i) sizes_mb.push_back(std::atof(argv[i]));
  if (sizes_mb.empty()) sizes_mb = {3.2, 12.8};
  const int rounds = bench::kMinRounds;

  {
    const std::string line = hostile_line(gui::kMaxLineBytes);
    std::vector<double> window_s, window_mib, plain_s, plain_mib;
    bool read = true;
    const bench::LoadSpan load = bench::alternate(rounds, {[&](int) {
                                                            const Measured m = in_child([&] { return window_reads(line); });
                                                            window_s.push_back(m.seconds);
                                                            window_mib.push_back(static_cast<double>(m.added_kib) / 1024);
                                                            read = read && m.ok;
                                                          },
                                                          [&](int) {
                                                            const Measured m = in_child([&] {
                                                              return !nlohmann::json::parse(line, nullptr, false)
                                                                          .is_discarded();
                                                            });
                                                            plain_s.push_back(m.seconds);
                                                            plain_mib.push_back(static_cast<double>(m.added_kib) / 1024);
                                                          }});
    std::printf("hostile line of %zu bytes, %d rounds in turns: window %s s, +%s MiB peak (read: %s); nlohmann %s s, "
                "+%s MiB; ratio %s (%s)\n",
                line.size(), rounds, bench::spread_text(window_s, 3).c_str(), bench::spread_text(window_mib, 0).c_str(),
                read ? "yes" : "refused", bench::spread_text(plain_s, 3).c_str(), bench::spread_text(plain_mib, 0).c_str(),
                bench::spread_text(bench::ratios(window_s, plain_s)).c_str(), bench::load_text(load).c_str());
  }

  gui::ViewInputs in;
  in.home = "/home/band";
  in.now = 1798117200;
  in.computer_name = "band-room";
  for (double mb : sizes_mb) {
    // About 90 bytes of line per recipe and detected program.
    const auto target = static_cast<std::size_t>(mb * 1e6);
    std::size_t n = target / 90;
    std::string line = setup_line(n);
    while (line.size() < target) line = setup_line(n += n / 50 + 1);
    const gui::Snapshot snap = setup_snapshot(n);
    std::vector<double> build_s, parse_s;
    std::string text;
    bool parsed = true;
    const bench::LoadSpan load = bench::alternate(rounds, {[&](int) {
                                                            const double t0 = process_cpu_seconds();
                                                            const gui::ViewModel view = gui::build_view(&snap, in);
                                                            build_s.push_back(process_cpu_seconds() - t0);
                                                            text = gui::view_json(view);
                                                          },
                                                          [&](int) {
                                                            const double t0 = process_cpu_seconds();
                                                            parsed = !nlohmann::json::parse(line, nullptr, false)
                                                                          .is_discarded() &&
                                                                     parsed;
                                                            parse_s.push_back(process_cpu_seconds() - t0);
                                                          }});
    std::printf("setup of %zu programs, line of %zu bytes: view built in %s s (view hash %016zx, %zu bytes); "
                "nlohmann parse %s s%s; ratio %s (%s)\n",
                n, line.size(), bench::spread_text(build_s, 3).c_str(), std::hash<std::string>{}(text), text.size(),
                bench::spread_text(parse_s, 3).c_str(), parsed ? "" : " (refused)",
                bench::spread_text(bench::ratios(build_s, parse_s)).c_str(), bench::load_text(load).c_str());
  }
  return 0;
}
