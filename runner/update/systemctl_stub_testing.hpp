// A stand-in `systemctl` for tests: a script put first on PATH that appends its arguments as
// one line to `log` and answers as told by files beside it (the exit status of `is-active`,
// the output and delay of `show`, the status and delay of `restart`). The no-block restart logs, then
// lingers for `no_block_delay`, so a test can see that nobody waits for it.
//
// Test-only; one per test process (it changes PATH).
#pragma once

#include <string>
#include <vector>

#include "testing/path_script.hpp"

namespace lk::update::testing {

class SystemctlStub {
 public:
  SystemctlStub()
      : script_("systemctl", R"sh(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
echo "$*" >> "$here/log"
case "$2" in
  is-active) exit "$(cat "$here/active")" ;;
  show) sleep "$(cat "$here/show_delay")"; cat "$here/show" ;;
  restart) sleep "$(cat "$here/restart_delay")"; exit "$(cat "$here/restart_status")" ;;
  --no-block) sleep "$(cat "$here/no_block_delay")" ;;
esac
)sh") {
    set_active(false);
    set_show("");
    set_restart(0);
    set_no_block_delay("0");
  }

  // `is-active` exits 0 when active, else 3 (what systemd answers for an inactive unit).
  void set_active(bool active) { put("active", active ? "0" : "3"); }
  void set_show(const std::string& output, const std::string& delay = "0") {
    put("show", output);
    put("show_delay", delay);
  }
  void set_restart(int status, const std::string& delay = "0") {
    put("restart_status", std::to_string(status));
    put("restart_delay", delay);
  }
  void set_no_block_delay(const std::string& delay) { put("no_block_delay", delay); }

  // One entry per call: its arguments joined by spaces.
  std::vector<std::string> log() const { return script_.lines("log"); }

  // Leaves `systemctl` off PATH altogether.
  static void remove_from_path() { lk::testing::PathScript::remove_from_path(); }

 private:
  void put(const char* name, const std::string& text) { script_.put(name, text); }
  lk::testing::PathScript script_;
};

}  // namespace lk::update::testing
