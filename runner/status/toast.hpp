// Desktop notifications of the running service.
//
// One event task follows the status hub's events and decides per event: a finished item
// ("Song ready"), an item that could not be processed, the computer connected to or removed
// from a band, people asking to join, an update the runner must have, and the notices of the
// program link and the Bitwig care. A problem starts one short-lived problem task that looks
// at the hub again after a delay (the full delay for server and network problems, at most
// 10 s for others) and notifies about the problem present then; a problem-clear event cancels
// it. While that task's slot is filled, further problems start nothing, so one stretch of
// problems gives at most one notification.
//
// De-duplication: "ready" and "failed" once per file, "revoked" once, "guide" and "bitwig"
// once per notice number, "plan" (plan hold and storage full) once until an item is done or
// found to be a duplicate, other problems once per current file; update notifications once per
// minimum version; "connected" every time; join requests when the count changes (0 shows
// nothing). Keys are never removed except the "plan" ones.
//
// Every notification ends in a `NotificationSink`, which must return at once. The service's
// sink is the desktop one (desktop_notify.hpp); tests pass a recording one.
//
// Thread-safety: the tasks run on the async runtime; `ToastState`'s sets are each behind
// their own mutex, never held across a sleep, a snapshot or a sink call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/async/broadcast.hpp"
#include "common/async/clock.hpp"
#include "common/async/task.hpp"
#include "runner/status/notification_sink.hpp"
#include "runner/status/status.hpp"

namespace lk::status {


// What the service passes as the problem delay.
inline constexpr async::Clock::duration kProblemNotificationDelay = std::chrono::seconds(3600);
// Problems other than server and network ones are notified after at most this long.
inline constexpr async::Clock::duration kShortProblemDelay = std::chrono::seconds(10);

struct ToastState {
  std::shared_ptr<StatusHub> hub;
  NotificationSink sink;
  async::Clock* clock = nullptr;
  std::function<std::int64_t()> unix_seconds;  // the wall clock of retry times

  std::mutex shown_mutex;
  std::set<std::string> shown_keys;  // kind + NUL + key
  std::mutex join_mutex;
  std::uint32_t last_join_count = 0;
  std::mutex required_mutex;
  std::set<std::string> required_keys;  // "required:" + minimum version
};

// The clocks of the notification tasks; empty members mean the system's clocks.
struct ToastClocks {
  async::Clock* monotonic = nullptr;
  std::function<std::int64_t()> unix_seconds;
};

// Subscribes to the hub's events before it returns (every later event is seen) and starts
// the event task on `ex`. The task ends when the hub's event channel closes or when it is
// aborted; its problem task, if one waits, is aborted with it.
async::JoinHandle<void> spawn_toast_tasks(const asio::any_io_executor& ex, std::shared_ptr<StatusHub> hub,
                                          NotificationSink sink, async::Clock::duration problem_delay,
                                          ToastClocks clocks = {});

asio::awaitable<void> event_toast_task(async::BroadcastReceiver<Event> rx, std::shared_ptr<ToastState> state,
                                       async::Clock::duration problem_delay);

// The decision for one event; `problem_task` is the slot of the one problem task.
void toast_for_event(const std::shared_ptr<ToastState>& state, const Event& event,
                     std::optional<async::JoinHandle<void>>& problem_task, async::Clock::duration problem_delay,
                     const asio::any_io_executor& ex);

// Sleeps for `delay`, then notifies about the hub's problem at that moment (if any).
asio::awaitable<void> toast_task(std::shared_ptr<ToastState> state, async::Clock::duration delay);

// Hands the notification to the sink unless kind + NUL + key was shown before.
void show_toast(ToastState& state, std::string_view kind, std::string_view key, Notification n);
// Forgets every "plan" key.
void forget_plan_keys(ToastState& state);
// The band's name, or "the band" while it is unknown.
std::string band_display_name(const StatusHub& hub);

// Reads exactly the form timestamp_text writes ("2024-03-01T12:00:00Z"): 20 bytes, "T" at 10,
// "Z" at 19, each number field digits with an optional sign; no range checks.
std::optional<std::int64_t> parse_retry_time(std::string_view text);
// text[start, end) as a signed decimal number: an optional sign, then digits only.
std::optional<std::int64_t> parse_decimal_int(std::string_view text, std::size_t start, std::size_t end);

}  // namespace lk::status
