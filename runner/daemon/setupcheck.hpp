// The setup-check report, `report_setup_check`: sends this computer's setup checklist when it
// changed, and refreshes it every 30 minutes.
//
// Each cycle: nothing without "setup_check" in the version document (also while none is
// stored). The checklist is built from a snapshot of the hub by the given builder; none (no
// setup record yet) ends the cycle. With now from the Unix-seconds source, the items' times
// are carried and the due rule decides (setup_check.hpp); a due report goes out as POST
// /api/v1/device/setup-check with the body {"items":[…],"v":1}, whose reply must be JSON (its
// content is ignored). Success is remembered with that now. HTTP 404 logs DEBUG "server has
// no setup-check endpoint; not reporting the setup check" and ends the task; HTTP 429 is
// dropped without a log line and nothing is remembered, so a later cycle sends again; HTTP 426
// marks the update as required (`set_update_required`) without a log line; any other failure
// logs DEBUG "reporting the setup check failed: {}". The next cycle follows one period after
// the end of this one. Every run of the main loop starts with an empty memory, so a reload
// reports again at once. Log target "larkspire::setupcheck".
//
// Thread-safety: one task of the run; the builder runs on it, with its own snapshot copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "runner/daemon/report_task.hpp"
#include "runner/setup/setup_check.hpp"

namespace lk::status {
struct Snapshot;
}

namespace lk::daemon {

inline constexpr const char* kSetupCheckTarget = "larkspire::setupcheck";
inline constexpr const char* kSetupCheckPath = "/api/v1/device/setup-check";

// Builds the checklist (every `at` 0) from a snapshot; none when the snapshot has no setup
// record yet.
using SetupCheckBuilder = std::function<std::optional<std::vector<setup::SetupCheckItem>>(const status::Snapshot&)>;
// Unix seconds of the wall clock; 0 before 1970.
using UnixSeconds = std::function<std::int64_t()>;

asio::awaitable<void> report_setup_check(async::Clock::duration period, SetupCheckBuilder build,
                                         UnixSeconds unix_seconds, ReportInputs in);

}  // namespace lk::daemon
