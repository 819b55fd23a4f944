// `larkspire run`: the background service in this process, and the restart into a newly
// installed program file after the service ended with code 42.
//
// The command makes a stop signal whose shared sender goes to the console-signal listener
// (SIGINT, SIGTERM, SIGHUP), reads its own program path (/proc/self/exe) before the service
// starts, builds the service's options (home, own path, program link on) and runs the
// service body until it returns. Code 42: "Updated; starting the new version." on standard
// error, then the recorded program file is started with this process's arguments after the
// first, detached (own process group, streams on /dev/null, not waited for); exit 0, or
// "could not start the new version: <cause>". Any other code passes through. The restart
// starts only after the service body returned, so its lock and socket are closed; they are
// close-on-exec in any case.
//
// The service body, the own-path reader and the detached start are injected (`RunDeps`), so
// the command runs against stand-ins in tests. Thread-safety: one command per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "common/async/stop.hpp"
#include "common/error/error.hpp"
#include "runner/state/dirs.hpp"

namespace lk::daemon {
struct ServiceTimings;
}

namespace lk::cli {

inline constexpr int kRestartCode = 42;

using ServiceBody = std::function<asio::awaitable<Result<std::uint32_t>>(
    const daemon::ServiceTimings& timings, const state::RunnerDirs& dirs, std::shared_ptr<async::StopSender> stop,
    async::StopReceiver stop_rx)>;

// Starts `program` with `args` (after the program name), detached; the start failure or nothing.
using RunProgramFile = std::function<Result<>(const std::filesystem::path& program, std::span<const std::string> args)>;

struct RunDeps {
  ServiceBody service;
  std::function<std::optional<std::filesystem::path>()> own_program;
  RunProgramFile run_program_file;
  // The raw process arguments, the program path first.
  std::function<std::span<const std::string>()> process_args;
};

// Starts `program` with `args`, detached: its own process group, standard streams on the null
// device, no descriptor of ours, not waited for (a thread of ours reaps it).
Result<> run_program_file(const std::filesystem::path& program, std::span<const std::string> args);

// The running program's file from /proc/self/exe; none when it cannot be read.
std::optional<std::filesystem::path> own_program_path();

// Starts `program` with this process's arguments after the first.
Result<> restart_into_new_version(const std::filesystem::path& program, const RunDeps& deps);

asio::awaitable<Result<int>> run_service_command(const state::RunnerDirs& dirs, const RunDeps& deps);

}  // namespace lk::cli
