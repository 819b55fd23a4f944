/*
 * Prepares the setup record with a newly gathered scan, then runs the console dialogue on it in a
 * blocking job, so waiting for input does not hold up the coroutine's executor.
 */
#include "runner/setup/setup_command.hpp"

#include <utility>

#include "common/async/blocking.hpp"
#include "common/platform/folders.hpp"
#include "runner/setup/setup_task.hpp"

namespace lk::setup {

asio::awaitable<Result<>> run_setup_command(SetupCommandInputs in, std::istream& console_in,
                                            std::ostream& console_out) {
  const std::filesystem::path home = platform::home_dir().value_or(std::filesystem::path());
  // These are copies, because `in.dirs` and `in.options` are needed again by the dialogue.
  SetupInputs inputs{in.dirs.data, in.server, in.daw_setting, GatherScan{}, in.source};
  auto setup = co_await prepare_setup_info(std::move(inputs));
  if (!setup) co_return fail("could not look for recording programs");
  auto dialogue = [&] {
    return run_interactive_setup(in.dirs, *setup, in.options, home, console_in, console_out);
  };
  auto done = co_await async::run_blocking(std::move(dialogue));
  co_return done;
}

}  // namespace lk::setup
