// Reads and presses the page of a window program running as its own process, the way a screen
// reader does: through the session's accessibility bus (AT-SPI). The window must run with its
// accessibility bridge on (without NO_AT_BRIDGE).
//
// `status_items` describes the messages in the page's status area (its toasts and notices).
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
  // What the page's status area (the element with the status role) holds: one entry per child,
  // the child's role name followed by its texts, joined by "|".
  std::vector<std::string> status_items(pid_t pid);
};

}  // namespace lk::gui::testing_display
