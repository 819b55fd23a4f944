#include "runner/daemon/service_env.hpp"

namespace lk::daemon {

std::int64_t ServiceEnv::unix_seconds() const {
  const auto since = wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace lk::daemon
