/*
 * Runs the background service until it ends and turns its result into the command's exit code. The
 * stop sender is shared by the signal listener and the service, so either can end the run. On the
 * restart code the program path recorded at the start is launched detached with this process's
 * arguments, and this process then exits with 0.
 */
#include "runner/cli/run_service_command.hpp"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include <asio/this_coro.hpp>

#include "common/platform/folders.hpp"
#include "common/proc/proc.hpp"
#include "runner/cli/signals.hpp"
#include "runner/daemon/options.hpp"

namespace lk::cli {

std::optional<std::filesystem::path> own_program_path() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long path silently and adds no terminator, so a full buffer may hold only
    // part of it. With 4096 bytes returned, the loop tries again with 8192.
    if (static_cast<std::size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Result<> run_program_file(const std::filesystem::path& program, std::span<const std::string> args) {
  proc::Command command;
  command.program = program.native();
  command.args.assign(args.begin(), args.end());
  auto started = proc::spawn_detached(command);
  if (!started) return fail(std::move(started.error()));
  return {};
}

Result<> restart_into_new_version(const std::filesystem::path& program, const RunDeps& deps) {
  const auto all = deps.process_args();
  // subspan(1) on an empty span is undefined, so an empty list is passed on as it is.
  const auto rest = all.empty() ? all : all.subspan(1);
  return deps.run_program_file(program, rest);
}

asio::awaitable<Result<int>> run_service_command(const state::RunnerDirs& dirs, const RunDeps& deps) {
  auto ex = co_await asio::this_coro::executor;
  async::StopSignal stop = async::make_stop_signal();
  SignalWatch signals = watch_console_signals(ex, stop.sender);
  // Read before the service can install an update: once the file is replaced, the link no longer
  // gives the plain path.
  const std::optional<std::filesystem::path> own = deps.own_program();

  daemon::ServiceTimings timings = daemon::default_service_timings();
  timings.home = platform::home_dir();
  timings.runner_program = own;
  timings.program_link = true;

  Result<std::uint32_t> ended = co_await deps.service(timings, dirs, stop.sender, stop.receiver);
  // The service is over; a later signal has nothing left to stop.
  signals.cancel();
  if (!ended) co_return fail(std::move(ended.error()));
  if (*ended != kRestartCode) co_return static_cast<int>(*ended);
  if (!own) co_return fail("cannot restart: the runner does not know its own path");
  std::fputs("Updated; starting the new version.\n", stderr);
  if (auto started = restart_into_new_version(*own, deps); !started)
    co_return fail(std::move(started.error()).context("could not start the new version"));
  co_return 0;
}

}  // namespace lk::cli
