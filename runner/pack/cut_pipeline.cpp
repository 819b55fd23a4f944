#include "runner/pack/cut_pipeline.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <system_error>

#include "common/platform/threads.hpp"
#include "runner/pack/file_io.hpp"
#include "runner/pack/path_names.hpp"

namespace lk::upload {
namespace {

// How often the caller collects the steps of the recordings being cut while it waits; each is
// reported then. Often enough for a progress bar, seldom enough to cost nothing.
constexpr auto kStepsEvery = std::chrono::milliseconds(50);

std::unexpected<Error> pack_error(const std::string& text) {
  return fail("reading chunk: could not pack the session: " + text);
}

}  // namespace

CutPipeline::CutPipeline(std::vector<CutJob> jobs)
    : jobs_(std::move(jobs)), slots_(jobs_.size()), reported_bytes_(jobs_.size(), 0) {}

Result<std::unique_ptr<CutPipeline>> CutPipeline::start(std::vector<CutJob> jobs, unsigned encoders,
                                                        bool idle_priority) {
  std::unique_ptr<CutPipeline> p(new CutPipeline(std::move(jobs)));
  const size_t wanted = std::min<size_t>(std::max(encoders, 1u), p->jobs_.size());
  // Twice the threads: a thread that finishes while an earlier, longer recording is still
  // being encoded can go on with the next one instead of waiting for the archive to catch up.
  // Set before any thread reads it.
  p->window_ = std::max<size_t>(2 * wanted, 1);
  p->threads_.reserve(wanted);
  for (size_t i = 0; i < wanted; ++i) {
    try {
      p->threads_.emplace_back([raw = p.get(), idle_priority] { raw->run_thread(idle_priority); });
    } catch (const std::system_error& e) {
      if (p->threads_.empty()) return pack_error(e.what());
      break;  // fewer threads are slower, not wrong
    }
  }
  if (p->threads_.size() < wanted) {
    std::lock_guard lock(p->mutex_);
    p->window_ = 2 * p->threads_.size();
  }
  return p;
}

CutPipeline::~CutPipeline() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (size_t k = taken_; k < next_start_; ++k) slots_[k].stop.request_stop();
  }
  work_cv_.notify_all();
  threads_.clear();  // joins
  // Cuts that were started and never taken: finished, failed or stopped halfway.
  for (size_t k = 0; k < next_start_; ++k)
    if (slots_[k].state != State::Taken) ::unlink(jobs_[k].temp.c_str());
}

bool CutPipeline::can_start() const {
  return next_start_ < jobs_.size() && next_start_ < taken_ + window_ && next_start_ < first_failure_;
}

void CutPipeline::run_thread(bool idle_priority) {
  if (idle_priority) (void)platform::lower_this_thread_priority();
  ::pthread_setname_np(::pthread_self(), "lk-encode");
  std::unique_lock lock(mutex_);
  for (;;) {
    work_cv_.wait(lock, [&] { return closing_ || can_start(); });
    if (closing_) return;
    const size_t n = next_start_++;
    Slot& slot = slots_[n];
    slot.state = State::Running;
    std::stop_token stop = slot.stop.get_token();
    lock.unlock();
    Result<ReadyCut> result = prepare(n, stop);
    lock.lock();
    if (!result && n < first_failure_) {
      // Later recordings cannot be reached any more: stop them, start no more.
      first_failure_ = n;
      for (size_t k = n + 1; k < next_start_; ++k) slots_[k].stop.request_stop();
    }
    slot.result = std::move(result);
    slot.state = State::Done;
    ready_cv_.notify_all();
  }
}

Result<ReadyCut> CutPipeline::prepare(size_t n, std::stop_token stop) {
  const SessionRecording& rec = *jobs_[n].recording;
  try {
    if (!rec.file) return fail("The recording " + short_file_name(rec.source) + " is missing.");
    auto st = stat_path(*rec.file);
    if (!st) return pack_error(st.error().to_string());
    // Noted only: the caller collects the steps at its own pace, so a step costs the
    // encoder no wake-up of another thread.
    auto progress = [&](uint64_t bytes) {
      std::lock_guard lock(mutex_);
      steps_.push_back(Step{n, bytes});
    };
    auto prepared = prepare_recording(rec, jobs_[n].temp, progress, stop);
    if (!prepared) return fail(prepared.error());
    return ReadyCut{static_cast<uint64_t>(st->st_size), std::move(*prepared)};
  } catch (const std::exception& e) {
    return pack_error(e.what());
  } catch (...) {
    return pack_error("unexpected failure");
  }
}

Result<ReadyCut> CutPipeline::wait(size_t n, const std::function<void(uint64_t)>& in_flight) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool done = ready_cv_.wait_for(lock, kStepsEvery, [&] { return slots_[n].state == State::Done; });
    // A recording's steps are all noted before it is done, so none of n's is left behind.
    if (steps_.empty()) {
      if (done) break;
      continue;
    }
    reporting_.swap(steps_);
    lock.unlock();
    for (const Step& step : reporting_) {
      in_flight_bytes_ += step.bytes - reported_bytes_[step.slot];
      reported_bytes_[step.slot] = step.bytes;
      if (in_flight) in_flight(in_flight_bytes_);
    }
    reporting_.clear();
    lock.lock();
  }
  return std::move(*slots_[n].result);
}

void CutPipeline::taken(size_t n) {
  in_flight_bytes_ -= reported_bytes_[n];
  reported_bytes_[n] = 0;
  {
    std::lock_guard lock(mutex_);
    slots_[n].state = State::Taken;
    taken_ = n + 1;
  }
  work_cv_.notify_all();
}

}  // namespace lk::upload
