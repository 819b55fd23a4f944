/*
 * Builds the defaults from the member initialisers, then fills in the release key.
 */
#include "runner/daemon/options.hpp"

#include "runner/daemon/release_key.hpp"

namespace lk::daemon {

ServiceTimings default_service_timings() {
  ServiceTimings t;
  t.release_key = release_public_key();
  return t;
}

}  // namespace lk::daemon
