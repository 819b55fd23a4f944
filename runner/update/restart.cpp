/*
 * Asks systemd about the runner's user unit and restarts it, by running `systemctl` as a child
 * process. One helper builds every command, and the callers differ in whether they wait and
 * whether they capture the output. A query that cannot start, or runs out of time, is answered
 * with false instead of an error, whereas a failed restart is reported.
 */
#include "runner/update/restart.hpp"

#include <unistd.h>

#include <cstdlib>

#include "common/proc/proc.hpp"
#include "common/text/utf8.hpp"

namespace lk::update {
namespace {

proc::Command systemctl(std::vector<std::string> args, proc::Stdio streams) {
  proc::Command cmd;
  cmd.program = "systemctl";
  cmd.args = std::move(args);
  // Standard input is shared only when the other streams are; a captured query does not get ours.
  cmd.inherit_stdin = streams == proc::Stdio::inherit;
  cmd.out = streams;
  cmd.err = streams;
  return cmd;
}

}  // namespace

bool is_service_active(const SystemctlLimits& limits) {
  auto ran = proc::run(systemctl({"--user", "is-active", "--quiet", std::string(kServiceUnit)}, proc::Stdio::inherit),
                       limits.query);
  return ran && !ran->timed_out && ran->status.success();
}

Result<> restart_service() {
  auto started =
      proc::spawn_detached(systemctl({"--user", "--no-block", "restart", std::string(kServiceUnit)}, proc::Stdio::inherit));
  if (!started) return fail(std::move(started.error()));
  return {};
}

bool is_systemd_service(const SystemctlLimits& limits) {
  if (std::getenv("INVOCATION_ID") == nullptr) return false;
  proc::Command cmd =
      systemctl({"--user", "show", "-p", "MainPID", "--value", std::string(kServiceUnit)}, proc::Stdio::pipe);
  auto ran = proc::run(cmd, limits.query);
  if (!ran || ran->timed_out) return false;
  const std::string out = lk::text::lossy_utf8(ran->out);
  // Compared as text, so "0" from a stopped unit or an id with a leading zero does not match.
  return lk::text::trim_white_space(out) == std::to_string(::getpid());
}

Result<> restart_after_update(const LineWriter& out, const SystemctlLimits& limits) {
  // An unanswered query also lands here, so a machine without systemd gets the sentence and a
  // success.
  if (!is_service_active(limits)) return out(kSignInSentence);
  auto ran = proc::run(systemctl({"--user", "restart", std::string(kServiceUnit)}, proc::Stdio::inherit), limits.restart);
  if (!ran) return fail(std::move(ran.error().context(std::string(kRestartContext))));
  if (ran->timed_out) return fail(Error(std::string(kRestartTimeoutText)).context(std::string(kRestartContext)));
  const proc::ExitStatus& st = ran->status;
  if (!st.success()) {
    // Without an exit code the process was ended by a signal.
    const std::string why = st.code ? "systemctl exited with status " + std::to_string(*st.code)
                                    : "systemctl was ended by signal " + std::to_string(st.signal.value_or(0));
    return fail(Error(why).context(std::string(kRestartContext)));
  }
  return out(kRestartedSentence);
}

}  // namespace lk::update
