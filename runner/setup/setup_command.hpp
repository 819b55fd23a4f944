// The `setup` command once its settings are read: the user's home folder, the whole recipe
// and detection sequence (gathered here, with the service's sources, limits and logs), then
// the dialogue on the given console.
//
// Errors are the command's: "could not look for recording programs" when the sequence gives
// no record (a scan or detection job failed; its own failure is not kept), else the
// dialogue's. The dialogue runs on the blocking pool; `in` and `out` must outlive the call.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/error/error.hpp"
#include "runner/setup/dialogue.hpp"
#include "runner/setup/recipe_source.hpp"
#include "runner/state/dirs.hpp"

namespace lk::setup {

struct SetupCommandInputs {
  state::RunnerDirs dirs;
  std::string server;                      // runner.toml's, else device.toml's, else empty
  std::optional<std::string> daw_setting;  // `daw` of runner.toml
  SetupOptions options;                    // --daw, --yes, standard input is a terminal
  RecipeSource source;
};

asio::awaitable<Result<>> run_setup_command(SetupCommandInputs in, std::istream& console_in,
                                            std::ostream& console_out);

}  // namespace lk::setup
