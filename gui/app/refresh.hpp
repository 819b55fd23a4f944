// The view refresh: the only producer of the window's view.
//
// `refresh` runs on any thread after anything the window shows may have changed. Holding
// `refresh_lock` for its whole run (so two refreshes never interleave and views reach the page
// in the order they were built), it: notes the connected band (once per run, only after the
// device was seen unpaired); keeps the last non-empty server; decides restart-needed (versions
// out of step for 20 s, or at once when a package manager or a system update unit does the
// updates); marks the first finished session in window.json; settles a pending update check
// (the runner's check count grew, or 45 s passed); gathers `ViewInputs` under the nine locks
// in their order; builds the view from one copy of the snapshot; then queues to the UI thread,
// in this order, the restarted toast, the check's toast or notice, the tray update, the window
// show on entering a screen that needs the user, and the `view` event; starts the first
// automatic pairing (once per run) and the start-at-login step (once, after a pairing in this
// run); and stores the view as the last view. It never fails towards its caller and sends
// nothing to the runner itself.
//
// `periodic_refresh` runs `refresh` every 30 s on the injected clock, forever.
//
// Thread-safety: any thread; callers hold no lock of `Shared`. The refresh never waits for the
// UI thread, so the UI thread may call it.
#pragma once

#include <asio/awaitable.hpp>

#include "gui/app/shared.hpp"

namespace lk::gui {

inline constexpr std::int64_t kCheckTimeoutSecs = 45;
inline constexpr std::int64_t kCheckFailedRecentSecs = 60;
inline constexpr std::int64_t kOutdatedGraceSecs = 20;
inline constexpr auto kPeriodicRefresh = std::chrono::seconds(30);

// Screens on whose entry the window comes forward.
bool screen_needs_attention(std::string_view screen);

void refresh(App& app);

asio::awaitable<void> periodic_refresh(App& app);

}  // namespace lk::gui
