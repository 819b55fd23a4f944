// The share-link check, `check_share_link`: the band's share link, kept in the hub.
//
// Each cycle, by the version document's "share_link":
// - no document yet: no request; the next cycle after 60 s;
// - the word missing: the hub's share link is cleared; the next cycle after the period;
// - the word listed: GET /api/v1/band/share, read as {"url": text (required), "text": text
//   (empty when absent)}; JSON null or any other shape is unreadable. A url that is empty
//   once Unicode white space is trimmed from both ends clears the share link; any other is
//   stored as received, url and text untrimmed (`set_share`, published only when it
//   changed). HTTP 404 clears it too. Both wait the period. Any other failure (unreadable
//   replies, 403, 426 and 429 included) logs DEBUG "share link check failed: {}", keeps the
//   stored link and waits 60 s.
// The task never ends by itself; the service runs it with the fixed period of 21600 s.
// Log target "larkspire::share".
//
// Thread-safety: one task of the run; see report_task.hpp.
#pragma once

#include <asio/awaitable.hpp>

#include "runner/daemon/report_task.hpp"

namespace lk::daemon {

inline constexpr const char* kShareTarget = "larkspire::share";
inline constexpr const char* kShareLinkPath = "/api/v1/band/share";
inline constexpr async::Clock::duration kShareLinkEvery = std::chrono::seconds(21600);

asio::awaitable<void> check_share_link(async::Clock::duration period, ReportInputs in);

}  // namespace lk::daemon
