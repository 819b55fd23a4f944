#include "runner/cli/commands.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "common/platform/memory.hpp"
#include "common/platform/pipe_name.hpp"
#include "common/text/utf8.hpp"
#include "runner/cli/logging.hpp"
#include "runner/cli/pipe_clients.hpp"
#include "runner/cli/start.hpp"
#include "runner/cli/status_report.hpp"

namespace lk::cli {
namespace {

void write_to(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

asio::awaitable<Result<int>> status_command(const StatusArgs& args, const state::RunnerDirs& dirs) {
  if (args.watch) {
    const std::filesystem::path pipe = platform::default_pipe_name();
    const bool running = co_await probe_runner(pipe);
    if (running) {
      auto ended = co_await subscribe_to_runner(pipe, stdout);
      if (!ended) co_return fail(std::move(ended.error()));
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

std::string not_built(std::string_view command) {
  return "the `" + std::string(command) + "` command is not available in this build yet";
}

}  // namespace

std::string error_line(const Error& e) { return "error: " + e.to_string() + "\n"; }

asio::awaitable<Result<int>> run_parsed_command(const Cli& cli, const RunDeps& deps) {
  const auto args = deps.process_args();
  const std::string program = args.empty() ? std::string() : args.front();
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
  if (std::holds_alternative<RunArgs>(command)) {
    auto r = co_await run_service_command(*dirs, deps);
    co_return r;
  }
  static constexpr std::string_view kNames[] = {"pair",   "confirm", "watch", "status",    "setup",  "run",
                                                "update", "take",    "autostart", "unpair", "rotate-key"};
  co_return fail(not_built(kNames[command.index()]));
}

asio::awaitable<Result<int>> run_command(const RunDeps& deps) {
  const Cli cli = parse_cli();
  auto r = co_await run_parsed_command(cli, deps);
  co_return r;
}

void runner_main(int argc, char** argv) {
  platform::bound_large_buffers();
  set_process_args(argc, argv);
  const auto pre = try_parse_cli();
  const bool service = pre && std::holds_alternative<RunArgs>(pre->command);
  init_logging(service);

  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace();
  } catch (...) {
    write_to(stderr, "Failed building the Runtime\n");
    std::abort();
  }
  asio::io_context& ctx = *runtime;
  const RunDeps deps = default_run_deps();
  auto finish = [](int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  };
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
    finish(*result);
  });
  // The work guard keeps the extra threads in `run` even while the command body waits.
  auto guard = asio::make_work_guard(ctx);
  // The runtime's other threads start only for commands that wait on something; the local
  // report, help, version and usage errors run on this thread alone, which spares them most of
  // their start-up time.
  const bool synchronous = !pre || (std::holds_alternative<StatusArgs>(pre->command) &&
                                    !std::get<StatusArgs>(pre->command).watch);
  const unsigned extra = synchronous ? 0 : std::max(2u, std::thread::hardware_concurrency()) - 1;
  for (unsigned i = 0; i < extra; ++i) std::thread([&ctx] { ctx.run(); }).detach();
  ctx.run();
  std::_Exit(1);  // not reached: the command's completion ends the process
}

}  // namespace lk::cli
