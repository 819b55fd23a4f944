#include "runner/daemon/settle.hpp"

namespace lk::daemon {

namespace {

class NoSettling final : public Settler {
 public:
  void path_reported(const std::filesystem::path&) override {}
  void rescan() override {}
  void retry_now() override {}
  asio::awaitable<void> settle_pass() override { co_return; }
};

}  // namespace

std::unique_ptr<Settler> no_settling(SettleInputs) { return std::make_unique<NoSettling>(); }

}  // namespace lk::daemon
