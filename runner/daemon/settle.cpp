#include "runner/daemon/settle.hpp"

#include "common/async/blocking.hpp"
#include "runner/daemon/settling.hpp"

namespace lk::daemon {

namespace {

class RecordingSettler final : public Settler {
 public:
  explicit RecordingSettler(SettleInputs in) : stopping_(in.stopping), state_(std::move(in)) {}
  void path_reported(const std::filesystem::path& path) override { state_.path_reported(path); }
  void rescan() override { state_.rescan(); }
  void rediscover_sessions() override { state_.rediscover_sessions(); }
  void retry_now() override { state_.retry_now(); }
  // The archives are read on the blocking pool; the loop waits for the whole pass, so
  // nothing else touches the state in between. A stop ends the reading at its next block.
  asio::awaitable<void> settle_pass() override {
    std::vector<ExportToCheck> exports = state_.begin_pass();
    std::vector<ExportCheck> checks;
    if (!exports.empty()) {
      auto work = [exports = std::move(exports), stopping = stopping_] { return check_exports(exports, stopping); };
      auto done = co_await async::run_blocking(std::move(work));
      if (done) checks = std::move(*done);
    }
    state_.finish_pass(std::move(checks));
  }

 private:
  std::function<bool()> stopping_;
  SettleState state_;
};

}  // namespace

std::unique_ptr<Settler> settle_recordings(SettleInputs in) {
  return std::make_unique<RecordingSettler>(std::move(in));
}

}  // namespace lk::daemon
