#include "runner/daemon/settle.hpp"

#include "common/async/blocking.hpp"
#include "runner/daemon/native_step.hpp"
#include "runner/daemon/options.hpp"
#include "runner/daemon/settling.hpp"

namespace lk::daemon {

namespace {

class RecordingSettler final : public Settler {
 public:
  explicit RecordingSettler(SettleSetup setup) : state_(std::move(setup)) {}
  void path_reported(const std::filesystem::path& path) override { state_.path_reported(path); }
  void rescan() override { state_.rescan(); }
  void rediscover_sessions() override { state_.rediscover_sessions(); }
  void retry_now() override { state_.retry_now(); }
  // The archives are read on the blocking pool; the loop waits for the whole pass, so
  // nothing else touches the state in between.
  asio::awaitable<void> settle_pass() override {
    std::vector<ExportToCheck> exports = state_.begin_pass();
    std::vector<ExportCheck> checks;
    if (!exports.empty()) {
      auto work = [exports = std::move(exports)] { return check_exports(exports); };
      auto done = co_await async::run_blocking(std::move(work));
      if (done) checks = std::move(*done);
    }
    state_.finish_pass(std::move(checks));
  }

 private:
  SettleState state_;
};

}  // namespace

std::unique_ptr<Settler> settle_recordings(SettleInputs in) {
  SettleSetup s(std::move(in.queue));
  s.watched = std::move(in.watched);
  s.watch = std::move(in.config.watch);
  s.move_folder = std::move(in.move_folder);
  s.db = std::move(in.db);
  s.hub = std::move(in.hub);
  s.in_flight = std::move(in.in_flight);
  if (in.timings) {
    s.times.dawproject = in.timings->settle_dawproject;
    s.times.stems = in.timings->settle_stems;
    s.times.waiting_retry_secs = in.timings->waiting_retry_secs;
    s.times.onhold_recheck_secs = in.timings->onhold_recheck_secs;
  }
  if (in.clock) s.clock = in.clock;
  s.unix_seconds = std::move(in.unix_seconds);
  s.unix_nanos = std::move(in.unix_nanos);
  s.refresh_meta = std::move(in.refresh_meta);
  s.native = std::move(in.native);
  return std::make_unique<RecordingSettler>(std::move(s));
}

}  // namespace lk::daemon
