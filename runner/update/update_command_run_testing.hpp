// Test helper: runs the update command to its end and keeps what it printed, as the command
// line would show it.
//
// Test-only; blocks its caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runner/update/update_command.hpp"
#include "testing/async.hpp"

namespace lk::update::testing {

struct Ran {
  std::optional<int> code;
  std::string out;
  std::string err;  // as the command line prints a failure
};

inline Ran run_update_command_to_end(UpdateCommandInput in, const UpdateSeams& seams) {
  Ran ran;
  LineWriter out = [&ran](std::string_view line) -> Result<> {
    ran.out += std::string(line) + "\n";
    return {};
  };
  auto r = lk::testing::run_async(run_update_command(std::move(in), out, seams), 2);
  if (r)
    ran.code = *r;
  else
    ran.err = "error: " + r.error().to_string() + "\n";
  return ran;
}

}  // namespace lk::update::testing
