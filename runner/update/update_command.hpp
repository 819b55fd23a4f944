// `larkspire update`: look for, install or go back from a runner release, and restart.
//
// `run_update_command` is the command's body after the command line has read its inputs:
// - rollback (looked at first; needs no server): the runner's ".previous" file (or the
//   previous application bundle) swapped back,
//   "Went back to the previous version[ (<version>)].", then the restart.
// - otherwise the server's version document (none: "This computer is not connected ...";
//   HTTP 404: "This server does not publish runner updates."; any other failure: "Could not
//   reach the server to look for updates: <API error>"), the too-old line when the server's
//   minimum is above the own version, and the plan: up to date, the look-only lines
//   (`check`), or the install: the runner step, the window-program step (unless the runner
//   step failed) and, once a new runner is in place, the restart.
// Every line goes to `out`; a line that cannot be written fails the command with the write
// error, and what was done stays done. The result is exit code 0 or 1, or the failure that the
// command line prints after "error: ".
//
// `update_server_address` gives the address the command talks to: the `server` of runner.toml
// when set, else the `server` of device.toml when the computer is paired, else empty text;
// a settings file that cannot be read or parsed is the failure.
//
// The command runs on its caller's runtime, one step after the other; it blocks its thread
// while a program file is probed or `systemctl` runs, and uses the blocking pool for
// downloads. It keeps nothing between runs.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/crypto/ed25519.hpp"
#include "common/error/error.hpp"
#include "runner/api/api.hpp"
#include "runner/state/dirs.hpp"
#include "runner/update/bundle.hpp"
#include "runner/update/probe.hpp"
#include "runner/update/release.hpp"
#include "runner/update/restart.hpp"

namespace lk::update {

inline constexpr std::string_view kNotConnectedText =
    "This computer is not connected to a Larkspire server yet, so there is nowhere to check. Pair it first.";
inline constexpr std::string_view kNoUpdatesText = "This server does not publish runner updates.";

struct UpdateCommandInput {
  std::string server;  // empty when there is none
  std::filesystem::path program;
  crypto::Ed25519PublicKey release_key{};
  bool rollback = false;
  bool check = false;
};

// What the product fixes and tests replace.
struct UpdateSeams {
  std::string own_version;              // empty: the build's version
  const ProgramProbe* probe = nullptr;  // null: the 15 s process probe
  const SystemTools* tools = nullptr;   // null: the system's ditto and codesign
  SystemctlLimits systemctl;
  api::ClientOptions client;
  DownloadOptions download;
};

asio::awaitable<Result<int>> run_update_command(UpdateCommandInput input, LineWriter out, UpdateSeams seams = {});

Result<std::string> update_server_address(const state::RunnerDirs& dirs);

// Writes each line with a line feed to `stream` and flushes it, so the lines keep their order
// with standard error; a failure is the system's error.
LineWriter stream_lines(std::FILE* stream);

}  // namespace lk::update
