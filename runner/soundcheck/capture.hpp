// Level capture from PipeWire: discovery with `pw-dump`, recording with `pw-record`, and the
// `LevelSource` through which the soundcheck reads the levels.
//
// `open_pipewire_capture` runs `pw-dump` (by name on PATH, with the service's own environment,
// so it finds the user's PipeWire through XDG_RUNTIME_DIR and the PIPEWIRE_* variables) and
// waits for it, at most `dump_limit`; past that its process group is killed. A dump that cannot
// be had (no such program, a non-zero exit, the limit, output that is not JSON) or that holds
// no suitable node gives no capture, and nothing is reported: the soundcheck then reads the
// program link's meters instead.
//
// A capture records the node with
//   pw-record --target <node> --rate 48000 --channels <n> --format f32 --latency 100ms -
// (standard input and error on the null device, standard output a pipe, its own process
// group) and meters the stream on one detached reader thread of its own, which sends every
// reading block on an unbounded channel. The reader thread alone owns the pipe's read end and
// closes it when it leaves: at the end of the stream, on a read error, or when a send fails
// because the capture is gone. Destroying a capture kills pw-record's process group, reaps it
// and drops the channel's receiving end; it never touches the pipe and never joins the thread,
// which then meets the end of its stream by itself.
//
// Blocking: `open_pipewire_capture` waits for pw-dump (run it on the blocking pool);
// `drain_readings` and `capture_ended` never wait. A LevelSource is used by one holder at a
// time; the factory may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "common/async/mpsc.hpp"
#include "runner/soundcheck/capture_node.hpp"
#include "runner/soundcheck/levels.hpp"

namespace lk::soundcheck {

class LevelSource {
 public:
  virtual ~LevelSource() = default;  // stops the capture
  virtual const CaptureNode& capture_node() const = 0;
  // Every block that arrived since the last call, oldest first (possibly none). Once the
  // reader has stopped and every block it sent has been taken, the capture counts as ended.
  virtual std::vector<ReadingBlock> drain_readings() = 0;
  virtual bool capture_ended() const = 0;
};

// What the service gives the soundcheck task to make a capture (`open_pipewire_capture` with
// its default limit; stand-ins in tests); null means none. Callable from any thread.
using LevelSourceFactory = std::function<std::unique_ptr<LevelSource>()>;

inline constexpr std::chrono::milliseconds kDumpLimit{5000};

std::unique_ptr<LevelSource> open_pipewire_capture(std::chrono::milliseconds dump_limit = kDumpLimit);

// Starts pw-record for `node` and its reader thread; null when either cannot be started (a
// child already started is stopped again).
std::unique_ptr<LevelSource> start_level_capture(const CaptureNode& node);

// The body of a capture's reader thread: reads `fd` in chunks of 16384 bytes, meters them and
// sends the blocks in order; leaves at the end of the stream, on a read error or when a send
// fails, then closes `fd` and drops `tx`.
void level_reader_thread(LevelMeter meter, int fd, async::MpscSender<ReadingBlock> tx);

// How many capture reader threads have not left yet (for tests and diagnostics).
std::size_t running_level_readers();

}  // namespace lk::soundcheck
