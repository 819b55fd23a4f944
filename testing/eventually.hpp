// Waiting on the real clock for something another thread or process brings about.
//
// `eventually(pred, limit, every)` calls `pred` every `every` until it holds (true), or once more
// after `limit` has passed (its answer then). For what no event announces: a child process, a
// file another program writes, a window on the display. Where a test owns the clock, it steps
// the clock instead.
//
// Test helper; `pred` runs on the calling thread only.
#pragma once

#include <chrono>
#include <thread>

namespace lk::testing {

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

}  // namespace lk::testing
