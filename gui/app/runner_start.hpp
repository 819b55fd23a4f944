// Starting the runner's background service (`larkspire run`) from the window, and the
// start-at-login step after pairing.
//
// The runner's program file is `larkspire` beside the window's own program file (the folder
// of /proc/self/exe), else `larkspire` in the per-user application folder
// $XDG_DATA_HOME/Larkspire (else ~/.local/share/Larkspire). Only a regular file counts (a
// folder of that name, a missing file or one that cannot be examined does not); there is no
// search of PATH.
//
// `spawn_runner` starts [path, "run"] in a session of its own (so it has no controlling
// terminal and outlives the window), its standard streams on /dev/null, with the window's
// working folder and environment (passed explicitly), and no descriptor of the window's beyond
// the three streams (window.lock above all: a runner holding it would stop every later window
// from starting). A waiter thread reaps the child whenever it ends; nothing ever stops it.
//
// The three starters share `start_runner_blocking`, which runs on the blocking pool and fails
// with the one sentence `kStartFailed` whatever went wrong:
// - the page command `start_runner` resolves "Starting…" once the process exists (it may exit
//   at once; the view changes only when a snapshot arrives), else rejects with the sentence;
// - the tray item shows the window, sends the notice "Starting…", and on failure the sentence;
// - `auto_start_runner` waits 1.5 s after start; with no snapshot by then it sets
//   `runner_starting`, refreshes, starts the runner and, when that worked, checks for a
//   snapshot up to 30 times 500 ms apart; then clears the flag and refreshes. A failure stays
//   silent (the offline screen offers its own start button). With a snapshot by then it only
//   clears the flag (refreshing when it was set).
// - `expect_auto_start`, called before the window's first view, sets `runner_starting` at
//   once: until the automatic start has been tried the window says "Starting Larkspire…"
//   rather than that Larkspire isn't running.
//
// Start at login, once after pairing: the installed systemd user unit "larkspire.service" is
// enabled for the user's manager. `systemctl --user is-enabled larkspire.service` (LC_ALL=C,
// output captured) answering "enabled" gives `AlreadyOn`; "disabled" or "enabled-runtime" (on
// only until the next boot) is followed by `systemctl --user enable larkspire.service`, and
// `Enabled` when that exits with 0. Anything else is `NotAvailable`: no unit ("not-found"), a
// unit the user masked or that cannot be enabled, no user manager answering (no output),
// `systemctl` missing or past its 10 s limit, or a failed enable. The unit is never started
// here: the service the window started is already running. The outcome is one line on
// standard error, "larkspire-runner: start at login: <word>"; nothing is shown or stored.
// The step runs on a thread of its own (`report_start_at_login_in_background`); the program's
// end waits for it (`wait_for_start_at_login_report`, bounded by the two `systemctl` limits),
// so quitting right after pairing neither skips the enable nor loses its line.
//
// Thread-safety: `locate_runner`, `spawn_runner` and `start_runner_blocking` may run on any
// thread (they block; the starters run them on the blocking pool); the tasks run on the
// runtime's executor. The start-at-login calls may come from any thread; the program ends
// with `_exit`, never by returning, so the step's thread is never left to a destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error/error.hpp"
#include "gui/app/commands.hpp"
#include "gui/app/shared.hpp"

namespace lk::gui {

inline constexpr std::string_view kStartFailed = "Couldn't start it. Restarting the computer usually fixes this.";
inline constexpr std::string_view kStarting = "Starting…";
inline constexpr std::string_view kRunnerFileName = "larkspire";
inline constexpr auto kAutoStartDelay = std::chrono::milliseconds(1500);
inline constexpr int kStartChecks = 30;
inline constexpr auto kStartCheckInterval = std::chrono::milliseconds(500);

// The window's own program file (/proc/self/exe), none when it cannot be read.
std::optional<std::filesystem::path> own_program_file();
// $XDG_DATA_HOME/Larkspire (else ~/.local/share/Larkspire), none without either.
std::optional<std::filesystem::path> runner_user_dir();

// The first regular file of: `own_program`'s folder / "larkspire", `user_dir` / "larkspire".
std::optional<std::filesystem::path> locate_runner(const std::optional<std::filesystem::path>& own_program,
                                                   const std::optional<std::filesystem::path>& user_dir);

// Starts [path, "run"] as described above; the child's pid, or the system's error.
Result<pid_t> spawn_runner(const std::filesystem::path& path);

// Succeeds once the process exists; otherwise `kStartFailed`.
using RunnerStart = std::expected<void, std::string>;
RunnerStart start_runner_blocking();

// What the starters call (on the blocking pool); tests put their own in its place.
using RunnerStarter = std::function<RunnerStart()>;
// The app's starter: its hook when set, else `start_runner_blocking`.
RunnerStarter runner_starter(const App& app);

asio::awaitable<void> start_runner_command(App* app, RunnerStarter start, ReplyFn reply);
asio::awaitable<void> tray_start_runner_task(App* app, RunnerStarter start);
void expect_auto_start(Shared& sh);
asio::awaitable<void> auto_start_runner(App* app, RunnerStarter start);

inline constexpr std::string_view kLoginUnit = "larkspire.service";
inline constexpr auto kLoginSystemctlLimit = std::chrono::seconds(10);

enum class StartAtLoginState { Enabled, AlreadyOn, NotAvailable };
std::string_view start_at_login_word(StartAtLoginState s);
// Enables the unit as described above (blocks while `systemctl` runs; at most two calls, each
// within `limit`).
StartAtLoginState enable_start_at_login(std::chrono::milliseconds limit = kLoginSystemctlLimit);
// "larkspire-runner: start at login: <word>\n".
std::string start_at_login_line(StartAtLoginState s);
// The step's thread body: `enable_start_at_login`, then its line on standard error.
void report_start_at_login();
// Runs `report_start_at_login` on a thread of its own, unless one was already started.
void report_start_at_login_in_background();
// Waits until a step started by the call above has written its line (at once when none runs).
void wait_for_start_at_login_report();

}  // namespace lk::gui
