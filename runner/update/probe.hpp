// Running a program file once with `--version` to learn what it is.
//
// `ProgramProbe` is the one way the updater starts a program file: the argument `--version`,
// our environment minus DISPLAY and WAYLAND_DISPLAY, input from the null device, both outputs
// captured, a start that fails with ETXTBSY (26: the file is still open for writing) retried
// 20 times 50 ms apart, and at most 15 s before the program's process group is killed and the
// probe fails with "it did not answer --version in 15 seconds". A program ended by a signal
// reports 128 plus the signal's number as its exit code. The updater's steps take the probe as
// an argument, so tests can stand in their own.
//
// Implementations must be thread-safe: the updater calls them from the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace lk::update {

inline constexpr std::string_view kProbeTimeoutText = "it did not answer --version in 15 seconds";

struct ProbeOutput {
  std::uint32_t exit_code = 0;
  std::string out;
  std::string err;
  friend bool operator==(const ProbeOutput&, const ProbeOutput&) = default;
};

class ProgramProbe {
 public:
  virtual ~ProgramProbe() = default;
  virtual Result<ProbeOutput> probe_version(const std::filesystem::path& program) const = 0;
};

// The probe that starts the program (through common/proc). `timeout` is 15 s in the product;
// tests shorten it, the message stays the same.
class ProcessProbe final : public ProgramProbe {
 public:
  explicit ProcessProbe(std::chrono::milliseconds timeout = std::chrono::seconds(15)) : timeout_(timeout) {}
  Result<ProbeOutput> probe_version(const std::filesystem::path& program) const override;

 private:
  std::chrono::milliseconds timeout_;
};

// Standard output as lossy UTF-8, White_Space trimmed at both ends.
std::string probe_output_text(const ProbeOutput& output);

// Exit code 0 and `version` among the words of standard output (exact, case-sensitive).
bool probe_shows_version(const ProbeOutput& output, std::string_view version);

// Why a test run did not pass: the trimmed standard output when it is not empty, else the
// first line of the trimmed standard error (a final carriage return dropped).
std::string probe_failure_detail(const ProbeOutput& output);

}  // namespace lk::update
