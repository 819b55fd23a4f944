/*
 * Turns status hub events into desktop notifications. `spawn_toast_tasks` subscribes and starts
 * one event task, which passes each received event through the `EventToast` visitor. Most
 * notifications go through `show_toast`, which drops repeats by key, while a problem first waits
 * in a separate delayed task that reads the hub again when it wakes. Both tasks share one
 * `ToastState`, and the slot holding the delayed task belongs to the event task, so the two end
 * together.
 */
#include "runner/status/toast.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "common/async/select.hpp"
#include "runner/state/state.hpp"

namespace lk::status {
namespace {

constexpr std::string_view kPlanKind = "plan";

// The NUL keeps kind and key apart, so the prefix for "plan" cannot match a longer kind that
// merely starts with those letters.
std::string shown_key(std::string_view kind, std::string_view key) {
  std::string k(kind);
  k.push_back('\0');
  k.append(key);
  return k;
}

// The order of the tests matters: a track count selects the file wording even if a message or song
// count is present, and a message wins over a song count.
std::string ready_title(const DoneEvent& e) {
  if (e.tracks) return fmt::format("Song ready: {}", e.file);
  if (e.message) return *e.message;
  if (!e.songs) return "Session ready";
  if (*e.songs == 1) return "Session ready: 1 song";
  return fmt::format("Session ready: {} songs", *e.songs);
}

std::string_view problem_label(std::string_view kind) {
  if (kind == "file") return "file problem";
  if (kind == "server") return "server unavailable";
  if (kind == "config") return "setup problem";
  if (kind == "network") return "no internet";
  return "problem";
}

// A missing or unreadable retry time gives the general wording instead of an error.
std::string retry_body(const Problem& p, std::int64_t now) {
  std::optional<std::int64_t> at;
  if (p.retry_at) at = parse_retry_time(*p.retry_at);
  if (!at) return "Trying again soon. Nothing is lost.";
  // Whole seconds left, rounded up to minutes; a time in the past counts as no time left.
  const std::int64_t s = *at > now ? *at - now : 0;
  // True for up to 60 seconds left, including 0, which the division below would show as 0 minutes.
  // With 61 seconds, (61 + 59) / 60 gives 2.
  if (s + 59 < 120) return "Trying again in 1 minute. Nothing is lost.";
  return fmt::format("Trying again in {} minutes. Nothing is lost.", (s + 59) / 60);
}

// Days from 1970-01-01 to the given proleptic Gregorian date (March-based years, 400-year
// eras of 146,097 days).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it out of the month formula.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, where plain division would
  // give 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  // The fraction yields the days before month `mp`, counted from March: 0 for March, 31 for April,
  // 61 for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and `doe` is 135,080, so 584,388 + 135,080 - 719,468 = 0.
  return era * 146097 + doe - 719468;
}

// Holds references, so it must not outlive the `std::visit` call it is made for. The template
// overload at the end accepts whatever has no overload of its own, so a new event type compiles
// and shows nothing until one is added.
struct EventToast {
  const std::shared_ptr<ToastState>& state;
  std::optional<async::JoinHandle<void>>& problem_task;
  async::Clock::duration problem_delay;
  const asio::any_io_executor& ex;

  void operator()(const DoneEvent& e) const {
    // Done even if the "ready" notification is a repeat for this file, so the next plan or storage
    // hold can notify again.
    forget_plan_keys(*state);
    show_toast(*state, "ready", e.file, {ready_title(e), "Your band can play along."});
  }
  void operator()(const DuplicateEvent&) const { forget_plan_keys(*state); }
  void operator()(const FailedEvent& e) const {
    show_toast(*state, "failed", e.file, {fmt::format("Couldn't process {}", e.file), e.message});
  }
  void operator()(const ProblemEvent& e) const {
    const auto& kind = e.problem.kind;
    if (kind == "update" || kind == "revoked") return;  // their own events notify
    // A task that has finished still fills the slot; only a clear event or the end of the event
    // task empties it. If the kind changes meanwhile, the first delay stands.
    if (problem_task) return;                           // one notification per stretch of problems
    const bool long_wait = kind == "server" || kind == "network";
    // With a delay of one hour a file problem waits 10 s; with a delay of 1 s both sorts wait 1 s.
    const auto delay = long_wait ? problem_delay : std::min(problem_delay, kShortProblemDelay);
    problem_task.emplace(async::spawn(ex, toast_task(state, delay)));
  }
  void operator()(const ProblemClearedEvent&) const {
    if (!problem_task) return;
    // Abort comes first, as the slot holds the handle needed for it. Emptying the slot then lets
    // the next problem start a new wait.
    problem_task->abort();
    problem_task.reset();
  }
  void operator()(const PairedEvent& e) const {
    state->sink({fmt::format("Larkspire is connected to {}", e.band_name),
                 "Your sessions will now show up for the band by themselves."});
  }
  void operator()(const RevokedEvent&) const {
    show_toast(*state, "revoked", "",
               {fmt::format("This computer was removed from {}", band_display_name(*state->hub)), "Uploads stopped."});
  }
  void operator()(const PendingJoinsEvent& e) const {
    {
      std::lock_guard lock(state->join_mutex);
      if (state->last_join_count == e.count) return;
      // Zero is stored too, so counts of 2, 2, 0, 2 notify at the first and the last. The stored
      // count starts at 0, so a first event with 0 ends at the comparison above.
      state->last_join_count = e.count;
    }
    if (e.count == 0) return;
    const std::string band = band_display_name(*state->hub);
    std::string title = e.count == 1 ? fmt::format("1 person wants to join {}", band)
                                     : fmt::format("{} people want to join {}", e.count, band);
    state->sink({std::move(title), "Approve on your phone."});
  }
  void operator()(const UpdateEvent& e) const {
    if (e.update.status != "required") return;
    // Without a minimum version the key is just "required:", so that case is also shown once.
    std::string key = "required:" + e.update.min_version.value_or("");
    bool inserted;
    {
      std::lock_guard lock(state->required_mutex);
      inserted = state->required_keys.insert(std::move(key)).second;
    }
    if (inserted)
      state->sink({"Update Larkspire", "Uploads are paused until it is updated. Your files are safe on this computer."});
  }
  void operator()(const LinkEvent& e) const {
    if (!e.link || !e.link->guide) return;
    // The number alone decides: the same number with a different text stays silent.
    show_toast(*state, "guide", std::to_string(e.link->guide->n), {"Larkspire", e.link->guide->text});
  }
  void operator()(const BitwigEvent& e) const {
    if (!e.bitwig || !e.bitwig->toast) return;
    const auto& t = *e.bitwig->toast;
    show_toast(*state, "bitwig", std::to_string(t.n), {t.title, t.body});
  }
  // state, progress, detected, pairing, share, ardour_folder, setup, session, sound, take_key
  template <class E>
  void operator()(const E&) const {}
};

}  // namespace

async::JoinHandle<void> spawn_toast_tasks(const asio::any_io_executor& ex, std::shared_ptr<StatusHub> hub,
                                          NotificationSink sink, async::Clock::duration problem_delay,
                                          ToastClocks clocks) {
  auto state = std::make_shared<ToastState>();
  // The state keeps a plain pointer, so a clock passed in must live as long as the tasks.
  state->clock = clocks.monotonic ? clocks.monotonic : &async::system_clock();
  state->unix_seconds = clocks.unix_seconds ? std::move(clocks.unix_seconds) : std::function<std::int64_t()>(state::unix_now);
  state->sink = std::move(sink);
  // Must come before the move on the next line, which leaves `hub` null.
  auto rx = hub->events().subscribe();
  state->hub = std::move(hub);
  return async::spawn(ex, event_toast_task(std::move(rx), std::move(state), problem_delay));
}

asio::awaitable<void> event_toast_task(async::BroadcastReceiver<Event> rx, std::shared_ptr<ToastState> state,
                                       async::Clock::duration problem_delay) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<async::JoinHandle<void>> problem_task;
  // The problem task ends with this one, however it ends (aborted with the service, too):
  // otherwise its delay, up to an hour, would keep the runtime busy after the service ended.
  struct EndsWithMe {
    std::optional<async::JoinHandle<void>>& task;
    // The guard is declared after `problem_task` and so is destroyed before it, while the slot it
    // refers to still exists.
    ~EndsWithMe() {
      if (task) task->abort();
    }
  } ends_with_me{problem_task};
  for (;;) {
    auto got = co_await async::recv(rx);
    if (got.kind == async::BroadcastRecv<Event>::Kind::Closed) break;
    // A receiver that fell behind goes on with what it still holds; the missed events are lost.
    if (got.kind == async::BroadcastRecv<Event>::Kind::Lagged) continue;
    toast_for_event(state, *got.value, problem_task, problem_delay, ex);
  }
}

void toast_for_event(const std::shared_ptr<ToastState>& state, const Event& event,
                     std::optional<async::JoinHandle<void>>& problem_task, async::Clock::duration problem_delay,
                     const asio::any_io_executor& ex) {
  std::visit(EventToast{state, problem_task, problem_delay, ex}, event);
}

asio::awaitable<void> toast_task(std::shared_ptr<ToastState> state, async::Clock::duration delay) {
  // The state is taken by value, so this coroutine keeps it alive during the wait.
  co_await async::sleep_for(*state->clock, delay);
  // Read after the wait, so a problem that has changed is reported as it is now. `p` points into
  // this copy, which must stay in scope while it is used.
  const Snapshot snap = state->hub->get_snapshot();
  if (!snap.problem) co_return;
  const Problem& p = *snap.problem;
  if (p.kind == "plan") {
    show_toast(*state, kPlanKind, "", {"Uploads on hold", p.message});
  } else if (p.kind == "storage") {
    // Shares kind and empty key with the plan hold, so whichever is shown first silences the other
    // until the plan keys are forgotten.
    show_toast(*state, kPlanKind, "", {"Your band's storage is full", p.message});
  } else {
    // The problem's kind is not part of the key: a network problem after a server problem on the
    // same file is not shown again. Problems without a current file share the empty key.
    show_toast(*state, "problem", snap.current ? snap.current->file : std::string(),
               {fmt::format("Upload paused: {}", problem_label(p.kind)), retry_body(p, state->unix_seconds())});
  }
}

void show_toast(ToastState& state, std::string_view kind, std::string_view key, Notification n) {
  bool inserted;
  {
    std::lock_guard lock(state.shown_mutex);
    // Testing and marking are one step under the lock, so two tasks with the same key cannot both
    // notify. The sink runs after the lock is released.
    inserted = state.shown_keys.insert(shown_key(kind, key)).second;
  }
  if (inserted) state.sink(std::move(n));
}

void forget_plan_keys(ToastState& state) {
  const std::string prefix = shown_key(kPlanKind, "");
  std::lock_guard lock(state.shown_mutex);
  std::erase_if(state.shown_keys, [&](const std::string& k) { return k.starts_with(prefix); });
}

std::string band_display_name(const StatusHub& hub) {
  std::string name = hub.get_snapshot().device.band_name;
  return name.empty() ? std::string("the band") : name;
}

std::optional<std::int64_t> parse_decimal_int(std::string_view text, std::size_t start, std::size_t end) {
  if (end > text.size() || start >= end) return std::nullopt;
  std::string_view s = text.substr(start, end - start);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate towards the sign so that the most negative value still fits.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (negative) {
      // Division truncates towards zero, which makes the limit exact: for digit 8 it is
      // -922337203685477580, so INT64_MIN itself is accepted, while digit 9 after the same value
      // is refused.
      if (v < (INT64_MIN + digit) / 10) return std::nullopt;
      v = v * 10 - digit;
    } else {
      if (v > (INT64_MAX - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
    }
  }
  return v;
}

std::optional<std::int64_t> parse_retry_time(std::string_view text) {
  // The length test comes first, which keeps the fixed positions within the text.
  if (text.size() != 20 || text[10] != 'T' || text[19] != 'Z') return std::nullopt;
  auto year = parse_decimal_int(text, 0, 4);
  auto month = parse_decimal_int(text, 5, 7);
  auto day = parse_decimal_int(text, 8, 10);
  auto hour = parse_decimal_int(text, 11, 13);
  auto minute = parse_decimal_int(text, 14, 16);
  auto second = parse_decimal_int(text, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // "1970-01-02T00:01:05Z" gives 1 * 86400 + 0 + 60 + 5 = 86465. Fields have at most four
  // characters, so the sum cannot overflow.
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace lk::status
