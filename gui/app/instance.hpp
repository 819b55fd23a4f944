// The window's single-instance guard: an exclusive `flock` on window.lock in the window's
// folder plus the Unix socket window.sock beside it, held for the life of the program.
//
// `take_window_instance` locks the file without waiting (close-on-exec, so a program the window
// starts never inherits it). When it gets the lock it removes a stale socket, listens on
// window.sock (0600) and returns the guard; when another process holds the lock it returns
// nothing, and the caller asks that one to show itself with `ask_first_to_show` and ends.
// `serve_show_requests` starts a thread that accepts connections, drops every peer of another
// uid (SO_PEERCRED) before reading, and calls `on_show` for each line "show". `release` lets go
// of the socket and the lock (before a relaunch starts its successor); dropping the guard does
// the same.
//
// Thread-safety: a guard has one owner; `on_show` runs on the guard's own thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/error/error.hpp"
#include "common/platform/instance_lock.hpp"

namespace lk::gui {

class WindowInstance {
 public:
  WindowInstance(WindowInstance&&) noexcept;
  WindowInstance& operator=(WindowInstance&&) noexcept;
  ~WindowInstance();

  void serve_show_requests(std::function<void()> on_show);
  void release();

 private:
  friend Result<std::optional<WindowInstance>> take_window_instance(const std::filesystem::path& dir);
  struct State;
  explicit WindowInstance(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

// The guard, nothing when another window holds it, or an error (the folder or lock failed).
Result<std::optional<WindowInstance>> take_window_instance(const std::filesystem::path& dir);

// Asks the running window to show itself; retries for up to `patience` while its socket is
// not there yet.
Result<> ask_first_to_show(const std::filesystem::path& dir,
                           std::chrono::milliseconds patience = std::chrono::milliseconds(2000));

}  // namespace lk::gui
