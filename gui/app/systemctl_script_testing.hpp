// A scripted `systemctl` for the window's self-update tests: a script put first on PATH that
// logs each call's arguments as one line (and the `LC_ALL` it was given) and answers
// - `start …`: after `start_delay` seconds, writes `start_err` to standard error and exits with
//   `start_status`;
// - `show -p LoadState --value UNIT`: "loaded" for the units marked loaded, else "not-found";
// - `show -p ActiveState …`: the n-th scripted answer on the n-th call, then the last one;
// - `--user is-enabled UNIT`: after `is_enabled_delay` seconds, prints `is_enabled` and exits
//   with `is_enabled_status` (by default: no user manager, nothing printed and status 1);
// - `--user enable UNIT`: exits with `enable_status`.
//
// Test-only; one per test process (it changes PATH before any thread of the test runs).
#pragma once

#include <string>
#include <vector>

#include "testing/path_script.hpp"

namespace lk::gui::testing_rig {

class SystemctlScript {
 public:
  SystemctlScript()
      : script_("systemctl", R"sh(#!/bin/sh
here=$(dirname "$0")
PATH=/usr/bin:/bin
echo "$*" >> "$here/log"
echo "LC_ALL=${LC_ALL-unset}" >> "$here/env"
case "$1" in
  start)
    sleep "$(cat "$here/start_delay")"
    printf '%s' "$(cat "$here/start_err")" >&2
    exit "$(cat "$here/start_status")" ;;
  show)
    if [ "$3" = LoadState ]; then
      if [ -f "$here/loaded.$5" ]; then echo loaded; else echo not-found; fi
      exit 0
    fi
    n=$(( $(cat "$here/polls") + 1 ))
    echo "$n" > "$here/polls"
    if [ -f "$here/poll.$n" ]; then cat "$here/poll.$n"; else cat "$here/poll.last"; fi
    exit 0 ;;
  --user)
    case "$2" in
      is-enabled)
        sleep "$(cat "$here/is_enabled_delay")"
        cat "$here/is_enabled"
        exit "$(cat "$here/is_enabled_status")" ;;
      enable) exit "$(cat "$here/enable_status")" ;;
    esac ;;
esac
exit 1
)sh") {
    start(0);
    polls({""});
    is_enabled("", 1);
    enable(0);
  }

  void start(int status, const std::string& err = "", const std::string& delay = "0") {
    put("start_status", std::to_string(status));
    put("start_err", err);
    put("start_delay", delay);
  }
  // The answers of the status queries in order; the last one repeats.
  void polls(const std::vector<std::string>& answers) {
    put("polls", "0");
    for (std::size_t i = 0; i < answers.size(); ++i) put("poll." + std::to_string(i + 1), answers[i]);
    put("poll.last", answers.back());
  }
  void loaded(const std::string& unit) { put("loaded." + unit, ""); }
  // What `--user is-enabled` prints (a line feed is added to a non-empty answer) and its status.
  void is_enabled(const std::string& answer, int status, const std::string& delay = "0") {
    put("is_enabled", answer.empty() ? answer : answer + "\n");
    put("is_enabled_status", std::to_string(status));
    put("is_enabled_delay", delay);
  }
  void enable(int status) { put("enable_status", std::to_string(status)); }

  std::vector<std::string> log() const { return script_.lines("log"); }
  std::vector<std::string> env() const { return script_.lines("env"); }

  // Leaves `systemctl` off PATH altogether.
  static void remove_from_path() { lk::testing::PathScript::remove_from_path(); }

 private:
  void put(const std::string& name, const std::string& text) { script_.put(name, text); }
  lk::testing::PathScript script_;
};

// "ActiveState=…\nResult=…\nExecMainStatus=…\n".
inline std::string unit_status(const std::string& active, const std::string& result = "",
                               const std::string& status = "0") {
  return "ActiveState=" + active + "\nResult=" + result + "\nExecMainStatus=" + status + "\n";
}

}  // namespace lk::gui::testing_rig
