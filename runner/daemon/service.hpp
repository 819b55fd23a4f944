// The background service, `run_service`: start-up, the pairing gate, the main loop and the
// shutdown. The body of `larkspire run`.
//
// Start-up: reads and checks runner.toml (a refusal ends the service under "invalid
// runner.toml" before any pipe exists), creates the status hub, records the runner's program
// file, starts the recipes task (never awaited; it publishes the setup record as
// `timings.program_detection` says), creates the status pipe (which holds the single-instance lock) and starts its server,
// starts the notification tasks when `notifications` is on, and waits at the pairing gate.
// Pipe failures: any failure to take the lock ends the service under "status socket"; a
// socket failure with the lock held ends it too on an unpaired computer, and on a paired one
// logs WARN "status socket disabled: {:#}" and goes on without a pipe, the lock kept.
//
// The gate answers forwarded pairing commands (pair_start, pair_cancel, confirm_band) until
// the device is paired and its band confirmed, runs the pairing task, takes up a device.toml
// written by another process at its 2 s tick, and runs `watch_and_upload` (again after every
// reload) under a stop signal of its own that follows the service's.
//
// A refused device (revoked in device.toml, or refused by the server while the main loop ran)
// keeps the service at the gate in the state "revoked", so the pipe can show why: "uploads
// refused: {}" goes to standard error and the log once per refusal; `pair_start` then forgets
// the old pairing (device.toml and device.key) and starts a new one; a device.toml removed or
// paired again by another process is taken up at the tick. A service stopped while refused
// ends with exit code 3. The result is the exit code (0, 3 or 42) or an error.
//
// Whatever the way out, `run_service` stops the pipe server and waits for it (closing the
// socket and releasing the lock) and aborts the notification tasks before it returns: the
// command line's restart after an update relies on it.
//
// Thread-safety: one task on the service's runtime; the recipes, pipe, notification and
// pairing tasks are tasks of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/async/stop.hpp"
#include "common/error/error.hpp"
#include "runner/daemon/options.hpp"
#include "runner/daemon/service_env.hpp"
#include "runner/state/dirs.hpp"

namespace lk::daemon {

asio::awaitable<Result<std::uint32_t>> run_service(ServiceTimings timings, state::RunnerDirs dirs,
                                                   std::shared_ptr<async::StopSender> stop_sender,
                                                   async::StopReceiver stop, ServiceEnv env = {});

// Removes device.toml, then device.key; a missing file is skipped, any other failure ends the
// operation under "removing {}".
Result<> forget_pairing(const state::RunnerDirs& dirs);

// The gate's period.
inline constexpr async::Clock::duration kGateTick = std::chrono::seconds(2);
// The "waiting on the status socket" line is written again after this long.
inline constexpr async::Clock::duration kWaitingLineRepeat = std::chrono::seconds(600);

}  // namespace lk::daemon
