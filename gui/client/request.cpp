/*
 * Turns the window's requests into JSON lines and carries each one through the request channel to
 * an outcome. The variant's active kind picks both the command word and the `add_fields` overload,
 * so the two have to be kept in step with the list of kinds. `call` writes no line itself: it
 * queues the request with a reply slot, then waits on `ReplyOrDeadline` until the slot is filled
 * or dropped or the deadline passes.
 */
#include "gui/client/request.hpp"

#include <nlohmann/json.hpp>

#include "common/async/select.hpp"
#include "common/json/json.hpp"

namespace lk::gui {

namespace {

using Json = nlohmann::json;

// The fallback is empty, so a kind left out of the list below still compiles and goes out with an
// empty `cmd`.
template <class>
constexpr std::string_view kWord = "";
#define LK_WORD(T, w) \
  template <>         \
  constexpr std::string_view kWord<request::T> = w;
LK_WORD(Hello, "hello")
LK_WORD(Snapshot, "snapshot")
LK_WORD(Subscribe, "subscribe")
LK_WORD(RetryNow, "retry_now")
LK_WORD(Pause, "pause")
LK_WORD(Resume, "resume")
LK_WORD(Rescan, "rescan")
LK_WORD(PairStart, "pair_start")
LK_WORD(PairCancel, "pair_cancel")
LK_WORD(ConfirmBand, "confirm_band")
LK_WORD(WatchAdd, "watch_add")
LK_WORD(SetupChoose, "setup_choose")
LK_WORD(WatchRemove, "watch_remove")
LK_WORD(UpdateNow, "update_now")
LK_WORD(CheckUpdates, "check_updates")
LK_WORD(SessionSkip, "session_skip")
LK_WORD(LinkRecheck, "link_recheck")
LK_WORD(SessionStart, "session_start")
LK_WORD(SessionEnd, "session_end")
LK_WORD(SessionTakeover, "session_takeover")
LK_WORD(SessionHandback, "session_handback")
LK_WORD(BitwigTrial, "bitwig_trial")
LK_WORD(BitwigExport, "bitwig_export")
LK_WORD(SoundcheckConfirm, "soundcheck_confirm")
LK_WORD(SoundcheckRetry, "soundcheck_retry")
LK_WORD(OlderSend, "older_send")
LK_WORD(OlderSkip, "older_skip")
#undef LK_WORD

// The kind's own keys; kinds without fields add nothing.
void add_fields(Json&, const auto&) {}
// Overload resolution prefers these exact overloads to the generic one above. A kind with fields
// but no overload would compile too, and send none of them.
void add_fields(Json& o, const request::Hello& r) { o["client"] = r.client; }
void add_fields(Json& o, const request::PairStart& r) {
  o["server"] = r.server;
  if (r.device_name) o["device_name"] = *r.device_name;
}
void add_fields(Json& o, const request::ConfirmBand& r) { o["yes"] = r.yes; }
void add_fields(Json& o, const request::BitwigTrial& r) { o["yes"] = r.yes; }
void add_fields(Json& o, const request::WatchAdd& r) {
  o["path"] = r.path;
  if (r.create) o["create"] = true;  // never "create": false
}
void add_fields(Json& o, const request::SetupChoose& r) {
  // The key is written even for none, as null, because that is how a choice is cleared; the other
  // optional keys are left out instead.
  o["recipe"] = r.recipe ? Json(*r.recipe) : Json(nullptr);
}
void add_fields(Json& o, const request::WatchRemove& r) { o["path"] = r.path; }
void add_fields(Json& o, const request::BitwigExport& r) { o["name"] = r.name; }
void add_fields(Json& o, const request::OlderSend& r) {
  // An empty list is not none: it goes out as `"keys":[]`, together with `skip_rest`.
  if (!r.keys) return;
  o["keys"] = *r.keys;
  o["skip_rest"] = r.skip_rest;
}

// Looks at the reply slot first, then the deadline, on every wake-up.
class ReplyOrDeadline final : public async::Branch {
 public:
  enum class Outcome { Answered, Dropped, TimedOut };
  ReplyOrDeadline(async::OneshotReceiver<Reply>& rx, async::Clock& clock, async::Clock::time_point deadline)
      : rx_(rx), sleep_(clock, deadline) {}
  async::Poll poll() override {
    switch (rx_.try_recv(value_)) {
      case async::OneshotReceiver<Reply>::State::Value: outcome_ = Outcome::Answered; return async::Poll::Ready;
      case async::OneshotReceiver<Reply>::State::Closed: outcome_ = Outcome::Dropped; return async::Poll::Ready;
      case async::OneshotReceiver<Reply>::State::Pending: break;
    }
    if (sleep_.poll() == async::Poll::Ready) {
      outcome_ = Outcome::TimedOut;
      return async::Poll::Ready;
    }
    return async::Poll::Pending;
  }
  // Both sources need the waker: without the slot's an answer would go unnoticed until the
  // deadline, without the sleep's a silent runner would never end the wait.
  void subscribe(const async::WakerPtr& w) override {
    rx_.subscribe(w);
    sleep_.subscribe(w);
  }
  void unsubscribe(const async::Waker* w) override {
    rx_.unsubscribe(w);
    sleep_.unsubscribe(w);
  }
  Outcome outcome() const { return outcome_; }
  // Only valid after `Answered`, since `value_` is empty in the other outcomes. It moves the reply
  // out, so take it once.
  Reply take() { return std::move(*value_); }

 private:
  async::OneshotReceiver<Reply>& rx_;
  async::SleepBranch sleep_;
  std::optional<Reply> value_;
  Outcome outcome_ = Outcome::TimedOut;
};

}  // namespace

std::string_view command_word(const RunnerRequest& r) {
  // `k` is a const reference; without `std::decay_t` the lookup would miss the specialisations and
  // give the empty fallback.
  return std::visit([](const auto& k) { return kWord<std::decay_t<decltype(k)>>; }, r);
}

std::string write_request(const RunnerRequest& r, const std::optional<std::string>& id) {
  Json o = Json::object();
  o["cmd"] = std::string(command_word(r));
  std::visit([&](const auto& k) { add_fields(o, k); }, r);
  if (id) o["id"] = *id;
  // `Json` keeps object keys sorted, so adding `cmd`, `yes` and `id` in that order gives `cmd`,
  // `id`, `yes`. Line breaks inside texts come out escaped, which leaves the one added next as the
  // only real one.
  std::string line = lk::json::dump_compact(o);
  line.push_back('\n');
  return line;
}

// `sender` and `clock` are held by reference across the wait and must outlive it; `r` is taken by
// value and moved into the envelope.
asio::awaitable<Reply> call(RequestSender& sender, RunnerRequest r, async::Clock& clock) {
  auto [tx, rx] = async::oneshot_channel<Reply>();
  RequestEnvelope envelope{std::move(r), std::move(tx)};
  if (!sender.send(std::move(envelope))) co_return std::unexpected(std::string(kRunnerNotRunning));
  ReplyOrDeadline wait(rx, clock, clock.now() + kCallLimit);
  co_await async::select(wait);
  switch (wait.outcome()) {
    case ReplyOrDeadline::Outcome::Answered: co_return wait.take();
    case ReplyOrDeadline::Outcome::Dropped: co_return std::unexpected(std::string(kRunnerStopped));
    case ReplyOrDeadline::Outcome::TimedOut: break;
  }
  co_return std::unexpected(std::string(kRunnerTooSlow));
}

}  // namespace lk::gui
