/*
 * Runs the program from its arguments to its exit code. The entry point records the arguments,
 * parses them once to choose logging and threading, and spawns a coroutine that parses them again,
 * this time printing help or usage errors. That coroutine performs the start steps, then
 * dispatches on the command record to one handler. Handlers return an exit code or an error, and
 * the completion handler alone turns either into the end of the process.
 */
#include "runner/cli/commands.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "common/platform/memory.hpp"
#include "common/platform/pipe_name.hpp"
#include "common/text/utf8.hpp"
#include "runner/cli/band_confirmation.hpp"
#include "runner/cli/local_commands.hpp"
#include "runner/cli/pair_command.hpp"
#include "runner/cli/signals.hpp"
#include "runner/cli/logging.hpp"
#include "runner/cli/pipe_clients.hpp"
#include "runner/cli/rotate_key.hpp"
#include "runner/cli/start.hpp"
#include "runner/cli/status_report.hpp"
#include "runner/setup/setup_command.hpp"
#include "runner/state/config.hpp"
#include "runner/daemon/release_key.hpp"
#include "runner/state/device.hpp"
#include "runner/update/update_command.hpp"

namespace lk::cli {
namespace {

void write_to(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// With `--watch` and a running service, this follows the service's output until it ends. With no
// service it explains that on standard error and falls through to the local report, so standard
// output holds just the report.
asio::awaitable<Result<int>> status_command(const StatusArgs& args, const state::RunnerDirs& dirs) {
  if (args.watch) {
    const std::filesystem::path pipe = platform::default_pipe_name();
    const bool running = co_await probe_runner(pipe);
    if (running) {
      auto ended = co_await subscribe_to_runner(pipe, stdout);
      if (!ended) co_return fail(std::move(ended.error()));
      // Only this ending gets a message; the others also return 0, but silently.
      if (*ended == WatchEnd::Closed) write_to(stderr, "The runner stopped.\n");
      co_return 0;
    }
    write_to(stderr, "The runner is not running (no status socket at " + text::path_lossy(pipe) +
                         "). Local status:\n\n");
  }
  auto report = print_status(dirs);
  if (!report) co_return fail(std::move(report.error()));
  write_to(stdout, *report);
  co_return 0;
}

// `setup`: the settings, the server address (runner.toml's, else device.toml's, else none),
// then the scan, the recipes and the dialogue on the console.
asio::awaitable<Result<int>> setup_command(const SetupArgs& args, const state::RunnerDirs& dirs) {
  auto config = state::load_runner_config(state::runner_config_path(dirs));
  if (!config) co_return fail(std::move(config.error()));
  auto device = state::load_device_state(state::device_state_path(dirs));
  if (!device) co_return fail(std::move(device.error()));
  std::string server;
  if (config->server) {
    server = *config->server;
  } else if (*device) {
    server = (*device)->server;
  }
  // Whether standard input is a terminal is settled here and passed in as a plain flag, next to
  // the streams the dialogue uses.
  setup::SetupCommandInputs inputs{dirs, std::move(server), config->daw,
                                   setup::SetupOptions{args.daw, args.yes, ::isatty(0) == 1}, {}};
  auto done = co_await setup::run_setup_command(std::move(inputs), std::cin, std::cout);
  if (!done) co_return fail(std::move(done.error()));
  co_return 0;
}

// Reads the command's inputs; `run_update_command` does the rest.
asio::awaitable<Result<int>> update_command(const UpdateArgs& args, const state::RunnerDirs& dirs) {
  auto server = update::update_server_address(dirs);
  if (!server) co_return fail(std::move(server.error()));
  // The path comes from the running program itself, not from the first argument, which is whatever
  // the caller chose to pass.
  auto program = read_own_program_path();
  if (!program) co_return fail(std::move(program.error().context("cannot find the runner's own path")));
  update::UpdateCommandInput input{std::move(*server), std::move(*program), daemon::release_public_key(),
                                   args.rollback, args.check};
  auto body = update::run_update_command(std::move(input), update::stream_lines(stdout));
  auto r = co_await std::move(body);
  co_return r;
}

}  // namespace

std::string error_line(const Error& e) { return "error: " + e.to_string() + "\n"; }

// Both parameters are references held across suspensions, so the caller must keep them alive until
// the coroutine finishes. `run_command` does so by holding the parsed command as a local while it
// waits.
asio::awaitable<Result<int>> run_parsed_command(const Cli& cli, const RunDeps& deps) {
  const auto args = deps.process_args();
  // The argument list may be empty, and `front()` on an empty one is undefined, so an empty name
  // is passed instead.
  const std::string program = args.empty() ? std::string() : args.front();
  // The start steps run before every command, and their failure stops all of them, even a plain
  // `status`.
  auto dirs = run_start_steps(program);
  if (!dirs) co_return fail(std::move(dirs.error()));
  const Command& command = cli.command;
  if (auto* status = std::get_if<StatusArgs>(&command)) {
    auto r = co_await status_command(*status, *dirs);
    co_return r;
  }
  if (std::holds_alternative<TakeArgs>(command)) {
    auto r = co_await send_take_toggle(platform::default_pipe_name());
    co_return r;
  }
  if (const auto* update = std::get_if<UpdateArgs>(&command)) {
    auto r = co_await update_command(*update, *dirs);
    co_return r;
  }
  if (std::holds_alternative<RunArgs>(command)) {
    auto r = co_await run_service_command(*dirs, deps);
    co_return r;
  }
  if (auto* setup = std::get_if<SetupArgs>(&command)) {
    auto r = co_await setup_command(*setup, *dirs);
    co_return r;
  }
  if (auto* pair = std::get_if<PairArgs>(&command)) {
    // The refusal of a token on the command line comes before the Ctrl-C listener too.
    if (pair->token) co_return fail(std::string(kTokenArgRefusal));
    auto stop = async::make_stop_signal();
    // The listener gets the sending end and the pairing gets the receiving end, so the listener
    // must be set up before the wait begins.
    watch_ctrl_c(co_await asio::this_coro::executor, stop.sender);
    api::ConsolePairingUi console;
    // Named on its own line: g++ 12 destroys a braced temporary inside a co_await twice.
    const api::PairingEnv env{.dirs = *dirs};
    auto r = co_await pair_command(*pair, env, console, stop.receiver);
    co_return r;
  }
  if (auto* confirm = std::get_if<ConfirmArgs>(&command)) {
    api::ConsolePairingUi console;
    co_return confirm_command(*dirs, confirm->expect_band, console, stdout, stderr);
  }
  if (auto* watch = std::get_if<WatchArgs>(&command)) co_return watch_command(*watch, *dirs, stdout);
  if (std::holds_alternative<UnpairArgs>(command)) co_return unpair_command(*dirs, stdout);
  if (auto* autostart = std::get_if<AutostartArgs>(&command)) co_return autostart_command(*autostart);
  // The one command left: `rotate-key`.
  auto r = co_await rotate_device_key(*dirs, stdout);
  co_return r;
}

asio::awaitable<Result<int>> run_command(const RunDeps& deps) {
  // For help, the version or a usage error this call does not return: it prints the text and ends
  // the process, so no start step runs.
  const Cli cli = parse_cli();
  auto r = co_await run_parsed_command(cli, deps);
  co_return r;
}

void runner_main(int argc, char** argv) {
  platform::bound_large_buffers();
  // Must come before either parse, since both read the arguments recorded here.
  set_process_args(argc, argv);
  // This parse prints nothing. A failure is kept only as a hint for logging and threads;
  // `parse_cli` reports it later.
  const auto pre = try_parse_cli();
  const bool service = pre && std::holds_alternative<RunArgs>(pre->command);
  init_logging(service);

  // The optional lets construction happen inside the `try` while the context itself lives on in
  // the function's scope.
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace();
  } catch (...) {
    write_to(stderr, "Failed building the Runtime\n");
    std::abort();
  }
  asio::io_context& ctx = *runtime;
  const RunDeps deps = default_run_deps();
  // `_Exit` runs no destructors or exit handlers and need not flush, so both streams are flushed
  // by hand. Skipping destructors matters because detached threads may still be inside the
  // context, which lives on this stack.
  auto finish = [](int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  };
  // Spawning only queues the coroutine; it starts once a thread calls `run`. An exception is
  // checked first because the result then carries no outcome of the command.
  asio::co_spawn(ctx, run_command(deps), [&](std::exception_ptr failed, Result<int> result) {
    if (failed) {
      try {
        std::rethrow_exception(failed);
      } catch (const std::exception& e) {
        write_to(stderr, error_line(Error(std::string("command failed: ") + e.what())));
      } catch (...) {
        write_to(stderr, error_line(Error("command failed")));
      }
      finish(1);
    }
    if (!result) {
      write_to(stderr, error_line(result.error()));
      finish(1);
    }
    // The command's own code is passed on, so an unconfirmed band ends with 2, while errors and
    // exceptions end with 1.
    finish(*result);
  });
  // The work guard keeps the extra threads in `run` even while the command body waits.
  auto guard = asio::make_work_guard(ctx);
  // The runtime's other threads start only for commands that wait on something; the local
  // report, help, version and usage errors run on this thread alone, which spares them most of
  // their start-up time.
  const bool synchronous = !pre || (std::holds_alternative<StatusArgs>(pre->command) &&
                                    !std::get<StatusArgs>(pre->command).watch);
  // `hardware_concurrency` may return 0 when the count is unknown; the floor of 2 then still gives
  // one extra thread. With 8 reported, 7 are started and this thread is the eighth.
  const unsigned extra = synchronous ? 0 : std::max(2u, std::thread::hardware_concurrency()) - 1;
  for (unsigned i = 0; i < extra; ++i) std::thread([&ctx] { ctx.run(); }).detach();
  ctx.run();
  std::_Exit(1);  // not reached: the command's completion ends the process
}

}  // namespace lk::cli
