// A scripted stand-in for the runner's pipe server, for the tests of the command line's pipe
// clients: it listens on a Unix socket and answers connections on a thread of its own.
//
// A connection that sends nothing and closes is a probe and is only closed. The first
// connection that sends a request line gets the script: `reply` is written as it stands and
// the connection is then closed (or held until the runner is dropped, with `hold_open`), or,
// with `close_unread`, it is closed at once without reading (a reset for the client). `busy`
// fills the backlog and accepts nothing.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/fd.hpp"

namespace lk::cli::testing {

struct Script {
  std::string reply;
  bool hold_open = false;
  bool close_unread = false;
  bool busy = false;
};

class ScriptedRunner {
 public:
  ScriptedRunner(std::filesystem::path path, Script script);
  ~ScriptedRunner();

  // The bytes the working connection sent before the reply.
  std::string request() const;
  int probes() const { return probes_; }
  // Ends a held connection (the service going away).
  void close_held();

 private:
  void serve();

  std::filesystem::path path_;
  Script script_;
  platform::UniqueFd listener_;
  std::vector<platform::UniqueFd> backlog_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string request_;
  std::atomic<int> probes_{0};
};

}  // namespace lk::cli::testing
