/*
 * Runs the update command: it goes back to the previous version, reports what is available, or
 * installs. An install asks the server for its metadata, makes a plan from it, runs the runner
 * step and then the window app step, and restarts the service last, only if the runner was
 * replaced. Progress goes out line by line through the writer, and the result is an exit code or
 * an error. The address it needs can come from the lookup at the end, which gives an empty string
 * when no server is known.
 */
#include "runner/update/update_command.hpp"

#include <cerrno>

#include "common/text/utf8.hpp"
#include "runner/api/async_api.hpp"
#include "runner/state/config.hpp"
#include "runner/state/device.hpp"
#include "runner/status/snapshot.hpp"
#include "runner/update/install.hpp"
#include "runner/update/plan.hpp"

namespace lk::update {
namespace {

std::string_view without_trailing_slashes(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return server;
}

std::string setup_page(std::string_view server) { return std::string(without_trailing_slashes(server)) + "/setup"; }

Result<int> rollback(const UpdateCommandInput& input, const LineWriter& out, const ProgramProbe& probe,
                     const SystemctlLimits& limits) {
  // The waiting notice is a courtesy, so a failure to write it is dropped and the rollback goes
  // on. The other lines here do report theirs.
  auto restored = rollback_runner(input.program, probe, [&out] { (void)out(kWaitingText); });
  if (!restored) return fail(std::move(restored.error()));
  // An unknown version comes back empty and then leaves out the parentheses as well.
  const std::string shown = restored->empty() ? std::string() : " (" + *restored + ")";
  if (auto w = out("Went back to the previous version" + shown + "."); !w) return fail(std::move(w.error()));
  if (auto r = restart_after_update(out, limits); !r) return fail(std::move(r.error()));
  return 0;
}

}  // namespace

// The arguments are taken by value so that they live in the coroutine across its suspensions.
// Pointers inside `seams`, such as the probe, are only borrowed and must stay valid until it
// finishes.
asio::awaitable<Result<int>> run_update_command(UpdateCommandInput input, LineWriter out, UpdateSeams seams) {
  const ProcessProbe default_probe;
  const ProgramProbe& probe = seams.probe ? *seams.probe : default_probe;
  const std::string own = seams.own_version.empty() ? status::runner_version() : seams.own_version;
  // Comes before the server check, so going back works without a connection, and it wins if
  // `check` is set too.
  if (input.rollback) co_return rollback(input, out, probe, seams.systemctl);

  if (input.server.empty()) co_return fail(std::string(kNotConnectedText));
  auto client = api::new_api_client(input.server, seams.client);
  if (!client) co_return fail(std::move(client.error()));
  auto fetch = api::get_server_meta_async(*client);
  auto fetched = co_await std::move(fetch);
  if (!fetched)
    co_return fail("Could not reach the server to look for updates: " + api::fmt_api_error(fetched.error()));
  if (!*fetched) co_return fail(std::string(kNoUpdatesText));
  const api::Meta meta = std::move(**fetched);
  const std::string release = meta.latest_runner ? meta.latest_runner->version : std::string();

  // Only a notice: the plan below still decides what happens, so this line can be followed by any
  // of the outcomes.
  if (status::below_minimum_version(meta, own)) {
    auto w = out("This runner (" + own + ") is too old for the server (minimum " + meta.min_runner_version +
                 "). Update required.");
    if (!w) co_return fail(std::move(w.error()));
  }
  const UpdatePlan plan = make_update_plan(input.program, own, meta, probe);
  if (plan.empty()) {
    auto w = out("Larkspire runner " + own + " is up to date.");
    if (!w) co_return fail(std::move(w.error()));
    co_return 0;
  }
  // Changes nothing and ends with 0 whether or not there is an update. Both lines can appear, when
  // the runner has a new version and the window app lacks system parts.
  if (input.check) {
    if (plan.runner || plan.window == WindowProgramAction::SwapIn) {
      auto w = out("Update available: " + own + " -> " + release + ". Run `larkspire update` to install it.");
      if (!w) co_return fail(std::move(w.error()));
    }
    if (plan.window == WindowProgramAction::NeedsSystemParts) {
      auto w = out("The newest window app needs a few new system parts. Open " + setup_page(input.server) +
                   " in a web browser for this computer.");
      if (!w) co_return fail(std::move(w.error()));
    }
    co_return 0;
  }

  if (auto w = out("Updating " + own + " -> " + release + "..."); !w) co_return fail(std::move(w.error()));
  // The options point at `probe` and `out`, which outlive both steps because they belong to this
  // coroutine or its caller.
  InstallOptions options{&probe, seams.tools, [&out] { (void)out(kWaitingText); }, seams.download};
  auto runner_step = run_runner_step(input.program, own, *client, meta, input.release_key, options);
  const RunnerStepOutcome runner = co_await std::move(runner_step);
  bool replaced = false;
  if (const auto* failed = std::get_if<RunnerFailed>(&runner)) {
    // A plain message is meant for the reader as it stands, so it is printed and the exit code is
    // 1. Other kinds become the command's error. Either way the window step and the restart are
    // skipped.
    if (failed->error.kind != UpdateError::Kind::Message) co_return fail(failed->error.display());
    auto w = out(failed->error.text);
    if (!w) co_return fail(std::move(w.error()));
    co_return 1;
  }
  if (const auto* updated = std::get_if<RunnerUpdated>(&runner)) {
    auto w = out("Installed " + updated->new_version + ". The old version is kept as " +
                 lk::text::path_lossy(updated->previous) + " (`larkspire update --rollback` goes back).");
    if (!w) co_return fail(std::move(w.error()));
    replaced = true;
  }

  int code = 0;
  auto window_step = run_window_step(input.program, *client, meta, input.release_key, options);
  const WindowStepOutcome window = co_await std::move(window_step);
  std::string line;
  if (const auto* updated = std::get_if<WindowUpdated>(&window)) {
    line = "Updated the window app " + updated->from + " -> " + updated->to + ". An open window restarts by itself.";
  } else if (std::holds_alternative<WindowNeedsParts>(window)) {
    line = "The newest window app needs a few new system parts, so it was not updated. Open " +
           setup_page(input.server) + " in a web browser for this computer.";
  } else if (const auto* failed = std::get_if<WindowFailed>(&window)) {
    line = failed->sentence;
    // A failed window app does not undo the runner: the code is remembered, and a replaced runner
    // is still restarted below.
    code = 1;
  }
  if (!line.empty()) {
    if (auto w = out(line); !w) co_return fail(std::move(w.error()));
  }
  if (replaced) {
    if (auto r = restart_after_update(out, seams.systemctl); !r) co_return fail(std::move(r.error()));
  }
  co_return code;
}

// The configured server wins over the one stored with the device. Both files are loaded before
// choosing, so an unreadable device file is an error even when the configuration names a server.
Result<std::string> update_server_address(const state::RunnerDirs& dirs) {
  auto config = state::load_runner_config(state::runner_config_path(dirs));
  if (!config) return fail(std::move(config.error()));
  auto device = state::load_device_state(state::device_state_path(dirs));
  if (!device) return fail(std::move(device.error()));
  if (config->server) return *config->server;
  if (*device) return (*device)->server;
  return std::string();
}

// The stream is borrowed and must stay open as long as the writer is used.
LineWriter stream_lines(std::FILE* stream) {
  return [stream](std::string_view line) -> Result<> {
    std::string text(line);
    text.push_back('\n');
    // Cleared so that an older error is not mistaken for this one; if the failed write sets none,
    // EIO stands in.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    // Flushing each line brings a buffered write error out here, with the line that caused it.
    if (written && std::fflush(stream) == 0) return {};
    const int code = errno != 0 ? errno : EIO;
    std::clearerr(stream);
    return fail_os(code);
  };
}

}  // namespace lk::update
