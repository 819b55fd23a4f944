/*
 * Starts a program with `--version` and turns its exit, signal or timeout into a `ProbeOutput` or
 * an error. The text helpers then read that output: one tests for a version, another picks the
 * words that explain a failure.
 */
#include "runner/update/probe.hpp"

#include <cerrno>
#include <thread>

#include "common/proc/proc.hpp"
#include "common/text/utf8.hpp"
#include "runner/status/version.hpp"

namespace lk::update {

Result<ProbeOutput> ProcessProbe::probe_version(const std::filesystem::path& program) const {
  proc::Command cmd;
  // A bare name would be looked up on the search path; the probe always means this file.
  cmd.program = program.native().find('/') == std::string::npos ? "./" + program.native() : program.native();
  cmd.args = {"--version"};
  cmd.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
  cmd.out = proc::Stdio::pipe;
  cmd.err = proc::Stdio::pipe;
  // A file still open for writing (ETXTBSY) cannot be started yet: 20 retries, 50 ms apart.
  Result<proc::Output> ran = proc::run(cmd, timeout_);
  // Other errors end the loop at once, and so does a timeout, which arrives as a result with
  // `timed_out` set. The waits add about one second at most.
  for (int retry = 0; retry < 20 && !ran && ran.error().os_code() == ETXTBSY; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ran = proc::run(cmd, timeout_);
  }
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->timed_out) return fail(std::string(kProbeTimeoutText));
  ProbeOutput out;
  const auto& st = ran->status;
  // An end by signal 9 gives 128 + 9 = 137, so it can't pass for exit code 0.
  out.exit_code = st.code ? static_cast<std::uint32_t>(*st.code) : static_cast<std::uint32_t>(128 + st.signal.value_or(0));
  out.out = std::move(ran->out);
  out.err = std::move(ran->err);
  return out;
}

std::string probe_output_text(const ProbeOutput& output) {
  return std::string(lk::text::trim_white_space(lk::text::lossy_utf8(output.out)));
}

bool probe_shows_version(const ProbeOutput& output, std::string_view version) {
  return output.exit_code == 0 && status::list_contains_word(lk::text::lossy_utf8(output.out), version);
}

std::string probe_failure_detail(const ProbeOutput& output) {
  std::string out = probe_output_text(output);
  if (!out.empty()) return out;
  // Kept in a named string because `line` is a view into it.
  const std::string err = lk::text::lossy_utf8(output.err);
  std::string_view line = lk::text::trim_white_space(err);
  // Without a newline `find` gives npos and the whole text stays; "bad\r\nmore" becomes "bad".
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace lk::update
