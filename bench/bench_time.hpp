// Timing helpers of the in-process benchmarks: this process's CPU time and the median of a
// round's samples. Header-only.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

namespace lk::bench {

// CPU seconds used by this process so far (all threads).
inline double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The middle sample (the upper one of an even count); `v` must not be empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace lk::bench
