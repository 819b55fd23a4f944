// Pairing inside the service: the pairing task and its reporter into the status hub.
//
// `pairing_task` is the task the service's pairing gate starts: it reads the setup token from
// a file when one is given (never from standard input), then runs the pairing flow with a stop
// signal of its own that nothing raises (the gate ends a pairing by cancelling the task) and a
// `HubProgress`, so codes, pages, expiry and notices reach every pipe client through the hub's
// pairing record. Its output is the flow's result, unchanged; the task prints nothing and
// reports no error itself: the gate maps the output to a problem.
//
// Thread-safety: the task touches the hub only through its operations (each takes the hub's
// lock briefly); `HubProgress` is used by one run at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "runner/api/pair.hpp"
#include "runner/status/status.hpp"

namespace lk::api {

// The notice of a pairing that replaced one whose code ran out.
inline constexpr std::string_view kRenewedNotice = "renewed";
inline constexpr std::string_view kOfflineNotice = "offline";

// `timestamp_text` of now + expires_in; a sum past the year 9999 stays at its last second, so
// the text keeps its fixed form.
std::string expires_at_text(std::int64_t unix_now, std::uint64_t expires_in);

// What a pairing shows, as the hub's record takes it.
struct PairingShown {
  std::string user_code;  // empty in the setup-token flow
  std::string verification_uri;
  std::optional<std::string> confirm_code;
  std::uint64_t expires_in = 0;
};

// Builds the hub's pairing record (no band name; notice "renewed" on a renewed pairing) and
// stores it with set_pairing.
void publish_pairing_progress(status::StatusHub& hub, bool renewed, std::int64_t unix_now, const PairingShown& shown);

class HubProgress final : public PairingProgress {
 public:
  // `unix_seconds` reads the system time (0 before 1970); empty means the real one.
  HubProgress(status::StatusHub& hub, bool renewed, std::function<std::int64_t()> unix_seconds = {});

  void code_ready(std::string_view display_code, std::string_view verification_uri, std::string_view link,
                  std::uint64_t expires_in) override;
  void confirm_ready(std::string_view confirm_code, std::string_view page, const std::optional<std::string>& band_name,
                     std::uint64_t expires_in) override;
  // Offline "offline"; Cleared "renewed" on a renewed pairing, else none; Reason its word.
  void notice_changed(const PairingNotice& notice) override;

 private:
  status::StatusHub& hub_;
  bool renewed_;  // fixed for the whole task
  std::function<std::int64_t()> unix_seconds_;
};

// The inputs of one pairing task, copied into it when it starts.
struct PairingTaskInput {
  PairingEnv env;
  std::string server;
  std::optional<std::string> device_name;
  std::optional<std::filesystem::path> token_file;
  bool consume_token_file = false;
  bool renewed = false;
  std::shared_ptr<status::StatusHub> hub;
  std::function<std::int64_t()> unix_seconds;  // empty: the system's
};

// Reads the token file (a failure ends the task at once, the hub untouched), then runs the
// pairing flow reporting into the hub.
asio::awaitable<PairOutcome> pairing_task(PairingTaskInput input);

}  // namespace lk::api
