/*
 * Finds the runner's program, starts it detached, and turns on start at login after pairing. The
 * page command, the tray item and the automatic start each take a `RunnerStarter` and run it on
 * the blocking pool; by default that is `start_runner_blocking`, which locates the file and spawns
 * it. `runner_starting` in `Shared` covers the wait of the automatic start, and that task
 * refreshes whenever it changes the flag. The login step is separate: it asks `systemctl`, prints
 * one line, and can run on a background thread guarded by `login_report_mutex`.
 */
#include "gui/app/runner_start.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/async/blocking.hpp"
#include "common/async/select.hpp"
#include "common/json/json.hpp"
#include "common/platform/folders.hpp"
#include "common/proc/proc.hpp"
#include "common/text/utf8.hpp"
#include "gui/app/refresh.hpp"
#include "gui/app/self_update.hpp"

namespace lk::gui {

namespace fs = std::filesystem;

namespace {

// Follows symbolic links, so a link to a regular file counts. The `error_code` form keeps a failed
// look from throwing.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && !ec;
}

bool have_snapshot(const Shared& sh) { return sh.snapshot->load().has_value(); }

}  // namespace

std::optional<fs::path> own_program_file() {
  auto self = own_exe_path();
  if (!self) return std::nullopt;
  return *self;
}

std::optional<fs::path> runner_user_dir() {
  auto data = platform::data_home();
  if (!data) return std::nullopt;
  return *data / "Larkspire";
}

std::optional<fs::path> locate_runner(const std::optional<fs::path>& own_program,
                                      const std::optional<fs::path>& user_dir) {
  if (own_program) {
    fs::path beside = own_program->parent_path() / kRunnerFileName;
    if (regular_file_at(beside)) return beside;
  }
  if (user_dir) {
    fs::path per_user = *user_dir / kRunnerFileName;
    if (regular_file_at(per_user)) return per_user;
  }
  return std::nullopt;
}

Result<pid_t> spawn_runner(const fs::path& path) {
  proc::Command c;
  c.program = path.string();
  if (c.program.find('/') == std::string::npos) c.program = "./" + c.program;  // never a PATH search
  c.args = {"run"};
  c.new_session = true;
  c.out = proc::Stdio::null;
  c.err = proc::Stdio::null;
  return proc::spawn_detached(c);
}

RunnerStart start_runner_blocking() {
  auto path = locate_runner(own_program_file(), runner_user_dir());
  if (!path) return std::unexpected(std::string(kStartFailed));
  if (!spawn_runner(*path)) return std::unexpected(std::string(kStartFailed));
  return {};
}

RunnerStarter runner_starter(const App& app) {
  if (app.hooks.start_runner) return app.hooks.start_runner;
  return start_runner_blocking;
}

asio::awaitable<void> start_runner_command(App* app, RunnerStarter start, ReplyFn reply) {
  (void)app;
  auto job = [start = std::move(start)] { return start(); };
  auto out = co_await async::run_blocking(std::move(job));
  // Two layers can fail: the outer value when the pool could not run the job, the inner one when
  // the starter ran and reported an error.
  if (!out) reply(std::unexpected(std::string(kStartFailed)));
  else if (!*out) reply(std::unexpected(out->error()));
  else reply(json::quote(kStarting));
}

asio::awaitable<void> tray_start_runner_task(App* app, RunnerStarter start) {
  app->shell.show_main_window();
  app->shell.emit("notice", json::quote(kStarting));
  auto job = [start = std::move(start)] { return start(); };
  auto out = co_await async::run_blocking(std::move(job));
  if (out && !*out) app->shell.emit("notice", json::quote(out->error()));
}

void expect_auto_start(Shared& sh) { sh.runner_starting.store(true); }

asio::awaitable<void> auto_start_runner(App* app, RunnerStarter start) {
  Shared& sh = app->sh;
  co_await async::sleep_for(app->clock, kAutoStartDelay);
  if (have_snapshot(sh)) {
    // The runner was there already; a window that showed "starting" meanwhile stops saying so.
    if (sh.runner_starting.exchange(false)) refresh(*app);
    co_return;
  }
  // Set here as well, for a window that never called `expect_auto_start`.
  sh.runner_starting.exchange(true);
  refresh(*app);
  auto job = [start = std::move(start)] { return start(); };
  auto out = co_await async::run_blocking(std::move(job));
  if (out && *out) {
    // At most 30 × 500 ms = 15 s, ending early once a snapshot arrives. After a failed start the
    // wait is skipped and the flag below is cleared at once.
    for (int check = 0; check < kStartChecks; ++check) {
      if (have_snapshot(sh)) break;
      co_await async::sleep_for(app->clock, kStartCheckInterval);
    }
  }
  sh.runner_starting.exchange(false);
  refresh(*app);
}

std::string_view start_at_login_word(StartAtLoginState s) {
  switch (s) {
    case StartAtLoginState::Enabled: return "Enabled";
    case StartAtLoginState::AlreadyOn: return "AlreadyOn";
    case StartAtLoginState::NotAvailable: return "NotAvailable";
  }
  // Reached only by a value outside the enum.
  return "NotAvailable";
}

namespace {

// `systemctl --user <verb> larkspire.service` with its output captured in the C locale; none
// when it could not start or passed the limit.
std::optional<proc::Output> user_systemctl(std::string_view verb, std::chrono::milliseconds limit) {
  proc::Command c;
  c.program = "systemctl";
  c.args = {"--user", std::string(verb), std::string(kLoginUnit)};
  // The answer is compared word for word, so it must not be translated.
  c.env_set = {{"LC_ALL", "C"}};
  c.out = proc::Stdio::pipe;
  c.err = proc::Stdio::pipe;
  c.max_capture = std::size_t{64} << 10;
  auto ran = proc::run(c, limit);
  // A non-zero exit still counts as an answer: `is-enabled` exits that way for a disabled unit
  // while printing the word the caller needs.
  if (!ran || ran->timed_out) return std::nullopt;
  return std::move(*ran);
}

}  // namespace

StartAtLoginState enable_start_at_login(std::chrono::milliseconds limit) {
  const auto state = user_systemctl("is-enabled", limit);
  if (!state) return StartAtLoginState::NotAvailable;
  const std::string text = text::lossy_utf8(state->out);
  // `systemctl` ends its answer with a newline; without the trim the comparisons below would match
  // nothing.
  const std::string_view word = text::trim_white_space(text);
  if (word == "enabled") return StartAtLoginState::AlreadyOn;
  if (word != "disabled" && word != "enabled-runtime") return StartAtLoginState::NotAvailable;
  const auto enabled = user_systemctl("enable", limit);
  // Here the exit status decides, not the output, unlike the query above.
  if (!enabled || !enabled->status.success()) return StartAtLoginState::NotAvailable;
  return StartAtLoginState::Enabled;
}

std::string start_at_login_line(StartAtLoginState s) {
  return "larkspire-runner: start at login: " + std::string(start_at_login_word(s)) + "\n";
}

void report_start_at_login() {
  const std::string line = start_at_login_line(enable_start_at_login());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace {
std::mutex login_report_mutex;
std::thread login_report;
}  // namespace

void report_start_at_login_in_background() {
  std::lock_guard lock(login_report_mutex);
  // A thread that has finished stays joinable until joined, so this also blocks a second start
  // after the first report is done.
  if (!login_report.joinable()) login_report = std::thread(report_start_at_login);
}

void wait_for_start_at_login_report() {
  std::thread running;
  {
    std::lock_guard lock(login_report_mutex);
    // Taken out under the lock but joined outside it: the join can last about 2 × 10 s, and the
    // mutex stays free meanwhile.
    running = std::move(login_report);
  }
  if (running.joinable()) running.join();
}

}  // namespace lk::gui
