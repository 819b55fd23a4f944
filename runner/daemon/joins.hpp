// The pending-joins poller, `poll_pending_joins`: how many people wait to join the band.
//
// Each cycle: a version document without "pending_joins" logs DEBUG "server does not advertise
// pending_joins; join notifications are off" and ends the task; with the word, or while no
// document is stored, GET /api/v1/band/pending-joins and read {"count": u32} (other keys
// ignored). A count goes out as the `pending_joins` event on the hub's event channel in every
// cycle, also when it is 0 or unchanged (the snapshot does not carry it; with no subscriber
// it is lost). HTTP 404 logs DEBUG "server has no pending-joins endpoint; join notifications
// are off" and ends the task; HTTP 426 marks the update as required (`set_update_required`)
// without a log line; any other failure (429, 403 and unreadable replies included) logs DEBUG
// "pending-joins check failed: {}". The next cycle follows one period after the end of this
// one. Log target "larkspire::joins".
//
// Thread-safety: one task of the run; see report_task.hpp.
#pragma once

#include <asio/awaitable.hpp>

#include "runner/daemon/report_task.hpp"

namespace lk::daemon {

inline constexpr const char* kJoinsTarget = "larkspire::joins";
inline constexpr const char* kPendingJoinsPath = "/api/v1/band/pending-joins";

asio::awaitable<void> poll_pending_joins(async::Clock::duration period, ReportInputs in);

}  // namespace lk::daemon
