// The cuts of a session pack's recordings, prepared on threads of the pack's own and handed
// back in pack order.
//
// `CutPipeline::start` starts up to `encoders` threads (at the lowest scheduling priority when
// `idle_priority` is set, so that a music program recording the next take keeps its cores).
// Each thread takes the next recording, reads its size and prepares its cut into the
// recording's own temporary file (`prepare_recording`); several recordings are thus encoded at
// once. The caller takes the results strictly in order: `wait(n)` for recording n, then copies
// it into the archive, removes its temporary file and calls `taken(n)`. A recording is started
// only while fewer than `window()` recordings lie between the next one to take and it, so at
// most that many cuts exist on disk at once and memory stays bounded by the threads' encoders.
//
// Failures come in pack order, as a serial pack meets them: recording n's result is the first
// failure of its own steps (missing file, size, cut). When recording n fails, recordings after
// n that are running are stopped and none after it is started, while those before n finish,
// so the first failure in pack order is the one the caller meets.
//
// Progress: every step an encoding thread reports (each 4096-frame block of a FLAC cut, each
// 262,144 samples of a WAV cut) is handed to the caller's thread, in the order the steps were
// made, and `wait` reports each one there: as many reports as steps, however the threads are
// scheduled. The threads only note a step; `wait` collects the steps every 50 ms and when the
// recording it waits for is done, so a step costs an encoder no wake-up of another thread.
//
// Destruction stops whatever still runs, joins every thread and removes the temporary files of
// the recordings that were started but not taken. Thread-safety: the object belongs to one
// caller thread; the progress function of `wait` is called on that thread only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/error/error.hpp"
#include "runner/pack/session_file.hpp"
#include "runner/pack/track_encoding.hpp"

namespace lk::upload {

struct CutJob {
  const SessionRecording* recording = nullptr;  // read only; outlives the pipeline
  std::filesystem::path temp;                   // this recording's own temporary file
};

struct ReadyCut {
  uint64_t size = 0;  // the recording file's size, read before its cut
  PreparedRecording prepared;
};

class CutPipeline {
 public:
  // Fails only when not even one thread could be started.
  static Result<std::unique_ptr<CutPipeline>> start(std::vector<CutJob> jobs, unsigned encoders, bool idle_priority);
  ~CutPipeline();
  CutPipeline(const CutPipeline&) = delete;
  CutPipeline& operator=(const CutPipeline&) = delete;

  // Waits for recording n, which must be the next one to take. Calls `in_flight` once per
  // step made since the last call (recording n's own steps all before it returns), each time
  // with the source bytes processed so far by the recordings started and not taken.
  Result<ReadyCut> wait(size_t n, const std::function<void(uint64_t)>& in_flight);
  // Recording n is in the archive and its temporary file is gone: lets later ones start.
  void taken(size_t n);

  size_t threads() const { return threads_.size(); }
  size_t window() const {
    std::lock_guard lock(mutex_);
    return window_;
  }

 private:
  enum class State { Waiting, Running, Done, Taken };
  struct Slot {
    State state = State::Waiting;
    std::optional<Result<ReadyCut>> result;
    std::stop_source stop;
  };
  // A step of recording `slot`: its source bytes processed so far.
  struct Step {
    size_t slot = 0;
    uint64_t bytes = 0;
  };

  explicit CutPipeline(std::vector<CutJob> jobs);
  void run_thread(bool idle_priority);
  bool can_start() const;
  Result<ReadyCut> prepare(size_t n, std::stop_token stop);

  const std::vector<CutJob> jobs_;
  std::vector<Slot> slots_;
  size_t window_ = 1;

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;   // threads: a recording may start, or the pipeline closes
  std::condition_variable ready_cv_;  // caller: a result is in
  size_t next_start_ = 0;
  size_t taken_ = 0;
  size_t first_failure_ = SIZE_MAX;
  std::vector<Step> steps_;  // made and not yet reported
  bool closing_ = false;

  // The caller's own: the steps it is reporting, each recording's bytes as last reported and
  // their sum over the recordings not yet taken.
  std::vector<Step> reporting_;
  std::vector<uint64_t> reported_bytes_;
  uint64_t in_flight_bytes_ = 0;

  std::vector<std::jthread> threads_;  // last member: joined before the state above goes
};

}  // namespace lk::upload
