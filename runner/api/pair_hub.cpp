/*
 * Carries the progress of a pairing into the status hub, where the console variant would print it.
 * `pairing_task` reads the setup token if a file is given, then runs the pairing flow with a
 * `HubProgress` as its reporter. Code reports become a complete pairing record with an absolute
 * expiry time, while notices change only the notice text.
 */
#include "runner/api/pair_hub.hpp"

#include <algorithm>

#include "common/async/blocking.hpp"

#include "runner/api/pair_console.hpp"
#include "runner/state/state.hpp"

namespace lk::api {
namespace {

// 9999-12-31T23:59:59Z: the last second that timestamp_text writes with a four-digit year.
constexpr std::int64_t kLastFourDigitSecond = 253'402'300'799;

}  // namespace

// Compares with the room left before adding, so the sum cannot overflow and a huge `expires_in` is
// never cast. With 9 seconds of room, 5 is added as it is and 60 gives the last second. The clamp
// turns a negative clock into 0 and keeps `room` from going below zero.
std::string expires_at_text(std::int64_t unix_now, std::uint64_t expires_in) {
  const std::int64_t now = std::clamp<std::int64_t>(unix_now, 0, kLastFourDigitSecond);
  const std::uint64_t room = static_cast<std::uint64_t>(kLastFourDigitSecond - now);
  const std::int64_t at = expires_in >= room ? kLastFourDigitSecond : now + static_cast<std::int64_t>(expires_in);
  return status::timestamp_text(at);
}

void publish_pairing_progress(status::StatusHub& hub, bool renewed, std::int64_t unix_now, const PairingShown& shown) {
  status::PairingInfo info;
  info.user_code = shown.user_code;
  info.verification_uri = shown.verification_uri;
  info.expires_at = expires_at_text(unix_now, shown.expires_in);
  info.band_name = std::nullopt;
  info.confirm_code = shown.confirm_code;
  if (renewed) info.notice = std::string(kRenewedNotice);
  hub.set_pairing(info);
}

// An empty `unix_seconds` falls back to the system's own `state::unix_now`, so the stored function
// can be called without a check.
HubProgress::HubProgress(status::StatusHub& hub, bool renewed, std::function<std::int64_t()> unix_seconds)
    : hub_(hub),
      renewed_(renewed),
      unix_seconds_(unix_seconds ? std::move(unix_seconds) : std::function<std::int64_t()>(state::unix_now)) {}

void HubProgress::code_ready(std::string_view display_code, std::string_view verification_uri, std::string_view,
                             std::uint64_t expires_in) {
  publish_pairing_progress(hub_, renewed_, unix_seconds_(),
                           PairingShown{std::string(display_code), std::string(verification_uri), std::nullopt,
                                        expires_in});
}

// The user code is left empty and `page` takes the place of the verification address, so the
// record now asks for the confirm code instead.
void HubProgress::confirm_ready(std::string_view confirm_code, std::string_view page,
                                const std::optional<std::string>&, std::uint64_t expires_in) {
  // The band's name reaches the record on approval, from the gate.
  publish_pairing_progress(hub_, renewed_, unix_seconds_(),
                           PairingShown{std::string(), std::string(page), std::string(confirm_code), expires_in});
}

void HubProgress::notice_changed(const PairingNotice& notice) {
  switch (notice.kind) {
    case PairingNotice::Kind::Offline: hub_.set_pairing_notice(std::string(kOfflineNotice)); break;
    case PairingNotice::Kind::Cleared:
      // A renewed pairing goes back to its standing notice here, so clearing an offline notice
      // does not lose it.
      hub_.set_pairing_notice(renewed_ ? std::optional<std::string>(kRenewedNotice) : std::nullopt);
      break;
    case PairingNotice::Kind::Reason: hub_.set_pairing_notice(notice.reason); break;
  }
}

asio::awaitable<PairOutcome> pairing_task(PairingTaskInput input) {
  std::optional<std::string> token;
  if (input.token_file) {
    // The job refers to `input` by reference, which holds because the parameter lives in the
    // coroutine's frame until the awaited read is done.
    auto job = [&input] { return read_setup_token(TokenSource(*input.token_file), input.consume_token_file); };
    auto read = co_await async::run_blocking(std::move(job));
    // A token that cannot be read ends the task here, before `run_pairing` is called.
    if (!read) co_return std::unexpected(PairError{std::move(read.error())});
    token = std::move(*read);
  }
  // Nothing raises this: the gate ends a pairing by cancelling the task.
  async::StopSignal own_stop = async::make_stop_signal();
  HubProgress progress(*input.hub, input.renewed, input.unix_seconds);
  auto outcome = co_await run_pairing(input.env, std::move(input.server), std::move(input.device_name),
                                      std::move(token), progress, own_stop.receiver);
  co_return outcome;
}

}  // namespace lk::api
