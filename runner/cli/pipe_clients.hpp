// The command line's clients of the runner's local pipe (a Unix stream socket): `take` and
// `status --watch`.
//
// `open_runner_pipe` connects without ever blocking (the platform's connect, which also checks
// that the server runs as this user or root): busy (a full backlog) is retried every 20 ms, at
// most 50 times, then "the runner is busy"; a socket nobody listens on, or a server of another
// user, is "the runner is not running"; any other failure is returned at once. `probe_runner`
// is true when an open succeeds (the connection is closed at once).
//
// Lines end at "\n"; bytes after the last one still form a last line. A line longer than the
// reader's limit ends the exchange with "runner sent an oversized line". Each line is read with
// the strict JSON reader; one it refuses (a raw NUL byte, ill-formed UTF-8, anything after the
// value) is skipped like any line that is not JSON. A connection reset
// before any line arrived counts as the end of input (the server closed a socket that still
// held our unread request).
//
// `send_take_toggle` is the `take` exchange: one request, the first "ok" or "error" line is
// the reply (64 KiB line limit, no time limit). `watch_runner` is the stream of
// `status --watch`: it subscribes and prints one line per snapshot and per event with a text,
// each made safe for a terminal and flushed at once; it races Ctrl-C. Its line limit is 16 MiB,
// since a snapshot with the longest older-session list passes 64 KiB.
//
// Each client is one task on the caller's runtime; nothing is shared between calls.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "common/error/error.hpp"
#include "common/platform/fd.hpp"

namespace lk::cli {

inline constexpr std::size_t kTakeLineLimit = 65'536;
inline constexpr std::size_t kWatchLineLimit = std::size_t{16} << 20;
inline constexpr int kBusyAttempts = 50;
inline constexpr std::chrono::milliseconds kBusyPause{20};

asio::awaitable<Result<platform::UniqueFd>> open_runner_pipe(const std::filesystem::path& path,
                                                             async::Clock& clock = async::system_clock());

asio::awaitable<bool> probe_runner(const std::filesystem::path& path, async::Clock& clock = async::system_clock());

struct TakeReply {
  bool ok = false;
  std::optional<std::string> message;  // an error reply's "message", when it is a string
};

// The exchange after the probe: open, request, the reply.
asio::awaitable<Result<TakeReply>> take_exchange(const std::filesystem::path& path,
                                                 async::Clock& clock = async::system_clock());

// The `take` command: its texts on standard output or error, and its exit code.
asio::awaitable<Result<int>> send_take_toggle(const std::filesystem::path& path,
                                              async::Clock& clock = async::system_clock());

enum class WatchEnd { Closed, Interrupted };

// The stream of `status --watch` printed to `out`, raced against Ctrl-C.
asio::awaitable<Result<WatchEnd>> subscribe_to_runner(const std::filesystem::path& path, std::FILE* out,
                                                      async::Clock& clock = async::system_clock());

}  // namespace lk::cli
