// The `pair` command: refuses a token given on the command line before anything is read or
// created, reads the setup token from its file or standard input when `--token-file` says so,
// runs the console pairing flow (stopped by `stop` with "cancelled"), then decides whether the
// band is confirmed: a band-bound approval with no expected band, or with one that matches, is
// confirmed silently; otherwise the band check decides (mismatch line, question at a
// terminal). The decision is saved in device.toml and one line says it; exit 0 when
// confirmed, 2 when not. Band names in its lines have terminal controls removed.
//
// Runs on the caller's executor; `ui` and `in` are used from that task alone.
#pragma once

#include <cstdio>

#include <asio/awaitable.hpp>

#include "common/async/stop.hpp"
#include "common/error/error.hpp"
#include "runner/api/pair_console.hpp"
#include "runner/cli/args.hpp"

namespace lk::cli {

inline constexpr std::string_view kTokenArgRefusal =
    "--token is not accepted: a token on the command line is visible to other users and ends up in your shell "
    "history. Save it to a file readable only by you and use `--token-file <path>` (or `--token-file -` to type or "
    "pipe it in)";

asio::awaitable<Result<int>> pair_command(const PairArgs& args, const api::PairingEnv& env, api::PairingUi& ui,
                                          async::StopReceiver& stop, std::FILE* in = stdin);

}  // namespace lk::cli
