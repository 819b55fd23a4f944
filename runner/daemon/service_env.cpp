#include "runner/daemon/service_env.hpp"

namespace lk::daemon {

std::int64_t ServiceEnv::unix_seconds() const {
  const auto since = wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::function<std::int64_t()> unix_seconds_of(WallClock wall) {
  return [wall = std::move(wall)] {
    ServiceEnv e;
    e.wall_clock = wall;
    return e.unix_seconds();
  };
}

std::function<std::int64_t()> unix_nanos_of(WallClock wall) {
  return [wall = std::move(wall)] {
    ServiceEnv e;
    e.wall_clock = wall;
    const auto since = e.wall_now().time_since_epoch();
    if (since.count() < 0) return std::int64_t{0};
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  };
}

}  // namespace lk::daemon
