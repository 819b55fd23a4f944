// The Java fake of the music program (testing/fake_bitwig/FakeBitwigHost.java) as a child
// process, for C++ tests that meet the real extension: it loads the built extension archive,
// runs it on the wall clock and is scripted over a line-based control channel on its standard
// input and output (the commands are listed in FakeBitwigHost.command).
//
// The child inherits this process's environment with `env_set` applied, so the extension finds
// the same data folder as the runner unless a test points it elsewhere. Destroying the object
// closes the channel (the host then exits) and kills the child if it does not end within 2 s.
// One thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lk::testing {

struct FakeBitwigHostSetup {
  std::string java;                     // the java program
  std::string classpath;                // the stub's and the fake host's classes
  std::filesystem::path archive;        // the built extension archive
  std::vector<std::pair<std::string, std::string>> env_set;
};

class FakeBitwigHostProcess {
 public:
  // Starts the child and waits (up to 20 s) for its "ready" line; `started()` tells.
  explicit FakeBitwigHostProcess(const FakeBitwigHostSetup& setup);
  ~FakeBitwigHostProcess();
  FakeBitwigHostProcess(const FakeBitwigHostProcess&) = delete;
  FakeBitwigHostProcess& operator=(const FakeBitwigHostProcess&) = delete;

  bool started() const { return started_; }
  const std::string& start_error() const { return error_; }

  // Sends one control line and returns its result lines, or none when the host answered
  // "error …" or said nothing within `limit` (the text is in `last_error`).
  std::optional<std::vector<std::string>> command(const std::string& line,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& last_error() const { return error_; }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int in_ = -1;   // the child's standard input
  int out_ = -1;  // the child's standard output
  std::string buffer_;
  bool started_ = false;
  std::string error_;
};

}  // namespace lk::testing
