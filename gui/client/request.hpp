// The window's requests to the runner: the request kinds, the line each one becomes, and
// `call`, the one way a command sends a request and waits for its outcome.
//
// `write_request` turns a request and an optional id into one compact JSON line (keys in
// ascending byte order, escaped so it stays one line) ending in "\n". `call` puts the request
// with a one-shot reply slot on the request channel that the connection task reads
// (connection.hpp) and waits at most 5 s on the injected clock; the outcome is success or one
// sentence for the user. A request is never withdrawn: after a time-out the runner may still
// carry it out, and its late reply goes into a closed slot.
//
// Thread-safety: `write_request` is pure; any number of `call`s may wait at once from any
// thread (the channel's sender is copyable, each call has its own slot and deadline).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "common/async/mpsc.hpp"
#include "common/async/oneshot.hpp"

namespace lk::gui {

// Sentences `call` and the connection task give for failures of their own.
inline constexpr std::string_view kRunnerNotRunning = "The runner isn't running.";
inline constexpr std::string_view kRunnerStopped = "The runner stopped before it answered.";
inline constexpr std::string_view kRunnerTooSlow = "The runner didn't answer in time.";

// How long `call` waits for its outcome, time in the channel included.
inline constexpr auto kCallLimit = std::chrono::seconds(5);

namespace request {
struct Hello { std::string client; };
struct Snapshot {};
struct Subscribe {};
struct RetryNow {};
struct Pause {};
struct Resume {};
struct Rescan {};
struct PairStart {
  std::string server;  // sent as given; the runner trims it
  std::optional<std::string> device_name;
};
struct PairCancel {};
struct ConfirmBand { bool yes = false; };
struct WatchAdd {
  std::string path;
  bool create = false;
};
struct SetupChoose { std::optional<std::string> recipe; };  // none clears the choice
struct WatchRemove { std::string path; };
struct UpdateNow {};
struct CheckUpdates {};
struct SessionSkip {};
struct LinkRecheck {};
struct SessionStart {};
struct SessionEnd {};
struct SessionTakeover {};
struct SessionHandback {};
struct BitwigTrial { bool yes = false; };
struct BitwigExport { std::string name; };
struct SoundcheckConfirm {};
struct SoundcheckRetry {};
struct OlderSend {
  std::optional<std::vector<std::string>> keys;  // session keys; none sends neither keys nor skip_rest
  bool skip_rest = false;
};
struct OlderSkip {};
}  // namespace request

using RunnerRequest =
    std::variant<request::Hello, request::Snapshot, request::Subscribe, request::RetryNow, request::Pause,
                 request::Resume, request::Rescan, request::PairStart, request::PairCancel, request::ConfirmBand,
                 request::WatchAdd, request::SetupChoose, request::WatchRemove, request::UpdateNow,
                 request::CheckUpdates, request::SessionSkip, request::LinkRecheck, request::SessionStart,
                 request::SessionEnd, request::SessionTakeover, request::SessionHandback, request::BitwigTrial,
                 request::BitwigExport, request::SoundcheckConfirm, request::SoundcheckRetry, request::OlderSend,
                 request::OlderSkip>;

// The command word of a request ("hello", "pair_start", ...).
std::string_view command_word(const RunnerRequest& r);

// The request's line: compact JSON with sorted keys, "id" only when given, then "\n".
std::string write_request(const RunnerRequest& r, const std::optional<std::string>& id);

// The outcome of a request: success, or a sentence for the user.
using Reply = std::expected<void, std::string>;

// One item of the request channel: the request and the sending side of its reply slot.
struct RequestEnvelope {
  RunnerRequest request;
  async::OneshotSender<Reply> reply;
};
using RequestSender = async::MpscSender<RequestEnvelope>;
using RequestReceiver = async::MpscReceiver<RequestEnvelope>;

// Sends the request and waits for its outcome: the runner's answer, "The runner isn't
// running." when the channel is closed, "The runner stopped before it answered." when the slot
// is dropped unanswered, "The runner didn't answer in time." after 5 s. An answer already in
// the slot wins over a deadline that has just passed.
asio::awaitable<Reply> call(RequestSender& sender, RunnerRequest r, async::Clock& clock);

}  // namespace lk::gui
