// Restarting into a newly installed runner through the systemd user unit "larkspire".
//
// `systemctl` is found by name on the search path and gets exactly these arguments:
// - `is_service_active`: "--user is-active --quiet larkspire" with our own standard streams;
//   true only when it started and exited with 0.
// - `is_systemd_service`: false without starting anything when `INVOCATION_ID` is unset (set
//   to anything, even empty, counts); else "--user show -p MainPID --value larkspire" with its
//   output captured: true when that output, lossy UTF-8 trimmed of White_Space, is this
//   process's id in decimal.
// - `restart_service`: "--user --no-block restart larkspire" started detached with our own
//   streams, never waited for (a thread of ours reaps it); the start failure is returned as
//   the system's error.
// - `restart_after_update`: with an active unit, "--user restart larkspire" with our own
//   streams, waited for; "Restarted the runner." only when it exits with 0. A start failure,
//   another status or the time-out fails with the context "restarting the runner". Without an
//   active unit it writes the sign-in sentence. A failed write is the error.
//
// Time limits: the two questions get 10 s each, and a tool past its limit (killed with its
// process group) counts as one that cannot start; the waited restart gets 120 s, above
// systemd's default stop time-out of 90 s, so a unit that stops slowly is not cut short.
//
// No state; the blocking calls block their caller while `systemctl` runs; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace lk::update {

inline constexpr std::string_view kServiceUnit = "larkspire";
inline constexpr std::string_view kRestartedSentence = "Restarted the runner.";
inline constexpr std::string_view kSignInSentence =
    "The new version starts the next time you sign in to Windows, or when you open Larkspire from the Start menu.";
inline constexpr std::string_view kRestartContext = "restarting the runner";
inline constexpr std::string_view kRestartTimeoutText = "systemctl did not finish in 120 seconds";

struct SystemctlLimits {
  std::chrono::milliseconds query = std::chrono::seconds(10);
  std::chrono::milliseconds restart = std::chrono::seconds(120);  // tests shorten it; the text stays
};

// Writes one line (a line feed is added); the write failure or nothing.
using LineWriter = std::function<Result<>(std::string_view line)>;

bool is_service_active(const SystemctlLimits& limits = {});
Result<> restart_service();
bool is_systemd_service(const SystemctlLimits& limits = {});
Result<> restart_after_update(const LineWriter& out, const SystemctlLimits& limits = {});

}  // namespace lk::update
