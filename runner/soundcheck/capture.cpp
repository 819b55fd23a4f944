#include "runner/soundcheck/capture.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/json/json.hpp"
#include "common/proc/proc.hpp"

namespace lk::soundcheck {
namespace {

constexpr std::size_t kReadChunk = 16384;

std::atomic<std::size_t> g_running_readers{0};

class LevelCapture final : public LevelSource {
 public:
  LevelCapture(proc::Child child, async::MpscReceiver<ReadingBlock> rx, CaptureNode node)
      : child_(std::move(child)), rx_(std::move(rx)), node_(std::move(node)) {}
  ~LevelCapture() override { stop_capture(); }
  LevelCapture(const LevelCapture&) = delete;
  LevelCapture& operator=(const LevelCapture&) = delete;

  const CaptureNode& capture_node() const override { return node_; }

  std::vector<ReadingBlock> drain_readings() override {
    std::vector<ReadingBlock> blocks;
    for (;;) {
      std::optional<ReadingBlock> block;
      switch (rx_.try_recv(block)) {
        case async::MpscReceiver<ReadingBlock>::State::Value:
          blocks.push_back(std::move(*block));
          continue;
        case async::MpscReceiver<ReadingBlock>::State::Closed:
          // Closed only once the reader has gone and every block it sent was taken.
          ended_ = true;
          return blocks;
        case async::MpscReceiver<ReadingBlock>::State::Pending:
          return blocks;
      }
    }
  }

  bool capture_ended() const override { return ended_; }

 private:
  // Kills pw-record's group and reaps it; the receiver goes with this object. Killing every
  // writer ends the reader's stream, so its thread leaves and closes the read end itself.
  void stop_capture() { (void)child_.kill_and_wait(); }

  proc::Child child_;
  async::MpscReceiver<ReadingBlock> rx_;
  CaptureNode node_;
  bool ended_ = false;
};

}  // namespace

void level_reader_thread(LevelMeter meter, int fd, async::MpscSender<ReadingBlock> tx) {
  std::array<std::byte, kReadChunk> buf;
  for (bool going = true; going;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ReadingBlock& block : meter_levels(meter, std::span(buf.data(), static_cast<std::size_t>(n)))) {
      if (!tx.send(std::move(block))) {
        going = false;
        break;
      }
    }
  }
  ::close(fd);
}

std::size_t running_level_readers() { return g_running_readers.load(); }

std::unique_ptr<LevelSource> start_level_capture(const CaptureNode& node) {
  proc::Command cmd;
  cmd.program = "pw-record";
  cmd.args = {"--target", node.name,  "--rate",    "48000", "--channels", std::to_string(node.channels),
              "--format", "f32",      "--latency", "100ms", "-"};
  cmd.out = proc::Stdio::pipe;
  auto child = proc::spawn(cmd);
  if (!child) return nullptr;
  int fd = child->take_stdout();
  if (fd < 0) return nullptr;  // the child is stopped as it goes

  std::optional<LevelMeter> meter;
  try {
    meter = new_level_meter(node.channels);
  } catch (const std::exception&) {  // a channel count too large to keep sums for
    ::close(fd);
    return nullptr;
  }
  auto [tx, rx] = async::mpsc_channel<ReadingBlock>();
  ++g_running_readers;
  try {
    std::thread([meter = std::move(*meter), fd, tx = std::move(tx)]() mutable {
      level_reader_thread(std::move(meter), fd, std::move(tx));
      --g_running_readers;
    }).detach();
  } catch (const std::system_error&) {
    // No reader: the pipe is still ours to close, and the child is stopped as it goes.
    --g_running_readers;
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LevelCapture>(std::move(*child), std::move(rx), node);
}

std::unique_ptr<LevelSource> open_pipewire_capture(std::chrono::milliseconds dump_limit) {
  proc::Command cmd;
  cmd.program = "pw-dump";
  cmd.out = proc::Stdio::pipe;
  auto dump = proc::run(cmd, dump_limit);
  if (!dump || dump->timed_out || !dump->status.success() || dump->truncated) return nullptr;
  // A studio's graph can list hundreds of thousands of values; the capture limit of `run`
  // already bounds the text.
  auto parsed = json::parse_strict(dump->out, json::kNoValueLimit);
  if (!parsed) return nullptr;
  auto node = find_capture_node(*parsed);
  if (!node) return nullptr;
  return start_level_capture(*node);
}

}  // namespace lk::soundcheck
