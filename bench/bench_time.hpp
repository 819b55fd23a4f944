// Timing and reading of the benchmarks' figures: CPU time, rounds run in turns, the median
// with its spread, and the load average they were taken under. Header-only.
//
// A figure compared with a peer is taken in rounds (at least kMinRounds) of which each runs
// ours and the peer in the same process tree, in turns: `alternate` starts round r with step
// r mod n, so each goes first as often as the others and neither always meets the machine
// first. Each ratio is taken within its round and printed as its median with the spread
// (min–max) over the rounds, beside the one-minute load average before and after them.
//
// Thread-safety: plain functions; `alternate` runs its steps on the calling thread.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace lk::bench {

inline constexpr int kMinRounds = 5;

// CPU seconds used by this process so far (all threads).
inline double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds used by the calling thread so far.
inline double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The middle sample (the upper one of an even count); `v` must not be empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

// `v` must not be empty.
inline Spread spread_of(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return {median(v), *lo, *hi};
}

// top[i] / bottom[i] for each round; both of the same length.
inline std::vector<double> ratios(const std::vector<double>& top, const std::vector<double>& bottom) {
  std::vector<double> out;
  for (std::size_t i = 0; i < top.size() && i < bottom.size(); ++i) out.push_back(top[i] / bottom[i]);
  return out;
}

// "1.23 (1.01–1.40)": the median and its spread, each value times `scale`, with `decimals`
// places.
inline std::string spread_text(const Spread& s, int decimals = 2, double scale = 1) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f (%.*f–%.*f)", decimals, s.median * scale, decimals, s.min * scale, decimals,
                s.max * scale);
  return buf;
}
inline std::string spread_text(const std::vector<double>& v, int decimals = 2, double scale = 1) {
  return spread_text(spread_of(v), decimals, scale);
}

// The one-minute load average; -1 when the system does not tell.
inline double load_average() {
  double load[1] = {};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct LoadSpan {
  double before = -1;
  double after = -1;
};

// "load 12.31 → 13.05" (the one-minute load average before and after the rounds).
inline std::string load_text(const LoadSpan& l) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "load %.2f → %.2f", l.before, l.after);
  return buf;
}

// Runs `rounds` rounds of the steps, round r in the order step r mod n, r+1 mod n, …; each step
// is given the round's number. Returns the load average before and after.
inline LoadSpan alternate(int rounds, const std::vector<std::function<void(int round)>>& steps) {
  LoadSpan load{load_average(), -1};
  for (int r = 0; r < rounds; ++r)
    for (std::size_t k = 0; k < steps.size(); ++k) steps[(static_cast<std::size_t>(r) + k) % steps.size()](r);
  load.after = load_average();
  return load;
}

// The rounds a benchmark runs: `asked` when given (argument text), else `fallback`; never
// fewer than kMinRounds.
inline int rounds_from(const char* asked, int fallback) {
  const int n = asked ? std::atoi(asked) : fallback;
  return std::max(n, kMinRounds);
}

}  // namespace lk::bench
