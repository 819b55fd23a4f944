// The window program's own lines on standard error: "larkspire-runner: <text>", flushed at
// once so a line is not lost when the process ends or starts another in its place right after.
//
// Thread-safety: may be called from any thread; each line goes out in one write of the stream.
#pragma once

#include <cstdio>
#include <string>

namespace lk::gui {

inline void error_line(const std::string& text) {
  const std::string line = "larkspire-runner: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace lk::gui
