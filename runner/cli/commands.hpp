// The command body of every `larkspire` process, and the main block around it.
//
// `run_command` parses the command line (help, version and usage errors end the process
// there), runs the start steps and then exactly one command, giving an exit code or an error.
// `status` prints the local report or follows the running service; `take` toggles a take
// through the pipe; `setup` looks for recording programs and runs the setup dialogue on the
// console; `run` is the background service; `update` reads the server address, its own program
// path and the built-in release key and runs the update command; `pair` (stopped by Ctrl-C),
// `confirm`, `watch`, `unpair`, `autostart` and `rotate-key` are foreground tools.
//
// `runner_main` is the process: it tells `run` from the rest with `try_parse_cli`, installs
// logging, runs `run_command` on a multi-thread runtime, prints "error: " and the error chain
// (exit 1) or takes the code, flushes standard output and ends the process at once, waiting
// for no task.
#pragma once

#include <asio/awaitable.hpp>

#include "common/error/error.hpp"
#include "runner/cli/args.hpp"
#include "runner/cli/run_service_command.hpp"

namespace lk::cli {

// The real service, own-path reader and detached start.
RunDeps default_run_deps();

// One parsed command after the start steps.
asio::awaitable<Result<int>> run_parsed_command(const Cli& cli, const RunDeps& deps);

asio::awaitable<Result<int>> run_command(const RunDeps& deps);

// "error: <chain>\n".
std::string error_line(const Error& e);

[[noreturn]] void runner_main(int argc, char** argv);

}  // namespace lk::cli
