// Reads and presses the page of a window program running as its own process, the way a screen
// reader does: through the session's accessibility bus (AT-SPI). The window must run with its
// accessibility bridge on (without NO_AT_BRIDGE).
//
// `texts` gives the text of every element of the process's accessible tree that has one (names
// and text contents), in tree order; `press` runs the default action of the first push button
// with the given name. Both answer nothing or false when the process has no accessible
// application (yet).
//
// Test helper; one thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lk::gui::testing_display {

class PageReader {
 public:
  PageReader();
  std::vector<std::string> texts(pid_t pid);
  bool press(pid_t pid, const std::string& button);
};

}  // namespace lk::gui::testing_display
