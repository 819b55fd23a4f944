// The window program's one shared state, and what its commands, tasks and refresh reach of the
// window shell.
//
// `Shared` is created once at start and lives until the program ends. Every field that changes
// after start is a `Guarded<T>` (its own mutex, held only to copy or change that field) or an
// atomic flag; no field is guarded by another field's lock. Where several locks are held at
// once they are taken in this order: `update_state`, `update_unit`, `known_server`,
// `setup_choice`, `share_state`, `just_connected_band`, `update_check`, `check_failed_at`,
// `celebrated_finish`. `share_state` is also held while window.json is written, so two saves
// never interleave. `refresh_lock` is outermost: `refresh` holds it from its first step to its
// last, so refreshes run one at a time and their views go out in the order they were built;
// nobody calls `refresh` while holding another lock of `Shared`.
//
// `Shell` is the window shell as the refresh and the commands see it. Its calls never wait for
// the UI thread: they queue work there, in call order (a refresh that runs while the UI thread
// waits for the refresh lock must not deadlock).
//
// `pick_folder` shows the native folder dialog without blocking anyone: the shell queues it to
// the UI thread and calls `done` exactly once, from the UI thread, when the user answered. A
// shell without a dialog answers at once as if the user cancelled.
//
// `App` bundles what every command and task needs: the shared state, the shell, the async
// runtime's executor, the clock (monotonic, injected) and the wall clock in Unix seconds.
//
// Thread-safety: every member of `Shared` may be used from any thread as described above; the
// fixed fields are set before the shell starts and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "common/async/clock.hpp"
#include "gui/app/self_update.hpp"
#include "gui/client/app_handle.hpp"
#include "gui/client/request.hpp"
#include "gui/view/inputs.hpp"
#include "gui/view/view_model.hpp"

namespace lk::gui {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T v) {
    T old;  // dropped after unlocking
    std::lock_guard lock(mutex_);
    old = std::exchange(value_, std::move(v));
  }
  // Runs `f(value&)` under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  std::mutex& mutex() const { return mutex_; }
  T& value_locked() { return value_; }  // only with mutex() held

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// An update check asked of the runner whose outcome the window has not shown yet.
struct PendingCheck {
  std::uint64_t checks_before = 0;  // the runner's finished-check count when it was asked
  async::Clock::time_point started;
};

struct Shared {
  explicit Shared(RequestSender sender) : request_sender(std::move(sender)) {}

  // Fixed after start.
  std::string computer_name;
  std::optional<std::string> home_dir;
  std::optional<std::filesystem::path> ui_state_path;
  RequestSender request_sender;

  std::shared_ptr<SnapshotSlot> snapshot = std::make_shared<SnapshotSlot>();
  Guarded<std::optional<ViewModel>> last_view;
  Guarded<std::optional<std::string>> just_connected_band;
  Guarded<SetupChoice> setup_choice;
  Guarded<ShareState> share_state;
  Guarded<std::optional<std::string>> known_server;
  Guarded<WindowUpdateState> update_state;
  Guarded<std::optional<std::string>> update_unit;
  Guarded<std::optional<std::string>> installed_version;
  Guarded<std::optional<async::Clock::time_point>> outdated_since;
  Guarded<std::optional<PendingCheck>> update_check;
  Guarded<std::optional<async::Clock::time_point>> check_failed_at;
  Guarded<std::optional<std::string>> celebrated_finish;

  std::atomic<bool> has_tray{false};
  std::atomic<bool> picker_open{false};
  std::atomic<bool> runner_starting{false};
  std::atomic<bool> login_item_done{false};
  std::atomic<bool> seen_unpaired{false};
  std::atomic<bool> band_captured{false};
  std::atomic<bool> setup_panel_open{false};
  std::atomic<bool> window_outdated{false};
  std::atomic<bool> restarting{false};
  std::atomic<bool> attention_shown{false};
  std::atomic<bool> auto_pair_done{false};
  std::atomic<bool> restarted{false};

  // Outermost: held by `refresh` for its whole run.
  std::mutex refresh_lock;
};

// What the folder dialog is opened with.
struct FolderDialogSpec {
  std::string title;
  std::optional<std::filesystem::path> start_folder;  // none: the dialog's own default
};

// The folder dialog's answer.
struct FolderAnswer {
  enum class Kind {
    Cancelled,  // no folder chosen
    NotLocal,   // a location that is no file-system path
    Path,       // `path`: the path bytes as the system gives them (not checked as UTF-8)
  };
  Kind kind = Kind::Cancelled;
  std::string path;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an event to the page: `payload_json` is the payload as JSON text (a view's JSON, or
  // a quoted string). Queued; a failure is dropped.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Shows, restores and focuses the window "main". Queued; failures ignored.
  virtual void show_main_window() = 0;
  // Brings the tray in line with the view (nothing while there is no tray). Queued.
  virtual void update_tray(const TrayView& tray) = 0;
  // Shows the folder dialog, modal to the window; `done` gets the answer (see above).
  virtual void pick_folder(FolderDialogSpec spec, std::function<void(FolderAnswer)> done) {
    (void)spec;
    done(FolderAnswer{});
  }
};

// Steps that later parts of the window fill in; each is optional.
struct AppHooks {
  // The start-at-login step after a pairing completed in this run (runs detached).
  std::function<void()> report_start_at_login;
  // Starts the runner's service (blocking, on the blocking pool): success once the process
  // exists, else the sentence for the user. Empty: the real start (runner_start.hpp).
  std::function<std::expected<void, std::string>()> start_runner;
  // Opens a checked address for the tray's link items; empty: the default browser
  // (`open_in_browser`).
  std::function<void(const std::string& url)> open_url;
  // The window's own update (self_update.hpp): the system names, the sleeper between polls
  // and passes, the limits and the own program file.
  SelfUpdateSetup self_update;
  // Starts `program` in this process's place and ends the process (relaunch.hpp); returns
  // only on failure, with the system's description. `restarted`: the successor is told it
  // was restarted. Empty: this process cannot relaunch itself (tests that do not set it).
  std::function<std::string(const std::filesystem::path& program, bool restarted)> relaunch;
};

struct App {
  Shared& sh;
  Shell& shell;
  asio::any_io_executor executor;
  async::Clock& clock;
  std::function<std::int64_t()> unix_now;  // wall clock, Unix seconds
  AppHooks hooks;
};

// The wall clock in Unix seconds.
std::int64_t system_unix_now();

}  // namespace lk::gui
