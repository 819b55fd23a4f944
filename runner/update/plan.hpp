// The update plan and the two update steps that both update drivers run, always the runner
// step first and the window-program step only when the runner step did not fail.
//
// - Asset keys from the build's platform words: "linux/x86_64" (the runner), then
//   "linux/x86_64/window" or else "linux/x86_64_window" (the window program); looked up
//   exactly.
// - `make_update_plan`: a newer runner offered (`older_than_latest`) and the window program's
//   inspection.
// - `run_runner_step`: the install-location check of the runner's file first (a refusal is a
//   `Message` with its sentence, also when the runner is current); then `Current` without a
//   newer release; `NoRelease` without the runner key; else the signed list and
//   `install_runner` with the label "runner". A runner inside an application bundle is refused
//   with `NotInstalled`: this runner does not carry the bundle update.
// - `run_window_step`: inspects anew; `SwapIn` installs the first window key's file with the
//   label "window"; every failure is one sentence and the old window program stays.
//
// The steps keep no state; each runs inside its driver's task, its blocking checks on that
// task's thread and its file work on the blocking pool. The client must outlive the call.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <variant>

#include "common/crypto/ed25519.hpp"
#include "runner/api/api.hpp"
#include "runner/status/meta.hpp"
#include "runner/update/install.hpp"
#include "runner/update/update_error.hpp"
#include "runner/update/window.hpp"

namespace lk::update {

inline constexpr std::string_view kNoWindowDownloadText =
    "The server has no window app for this computer. The old one was kept.";

std::string runner_asset_key();
std::string window_asset_key();
std::string window_asset_key_second();

struct UpdatePlan {
  bool runner = false;
  WindowProgramAction window = WindowProgramAction::Nothing;
  bool empty() const { return !runner && window == WindowProgramAction::Nothing; }
  friend bool operator==(const UpdatePlan&, const UpdatePlan&) = default;
};

UpdatePlan make_update_plan(const std::filesystem::path& program, std::string_view own_version,
                            const api::Meta& meta, const ProgramProbe& probe);

struct RunnerCurrent {
  friend bool operator==(const RunnerCurrent&, const RunnerCurrent&) = default;
};
struct RunnerUpdated {
  std::string old_version;
  std::string new_version;
  std::filesystem::path previous;
  friend bool operator==(const RunnerUpdated&, const RunnerUpdated&) = default;
};
struct RunnerFailed {
  UpdateError error;
  friend bool operator==(const RunnerFailed&, const RunnerFailed&) = default;
};
using RunnerStepOutcome = std::variant<RunnerCurrent, RunnerUpdated, RunnerFailed>;

struct WindowNothing {
  friend bool operator==(const WindowNothing&, const WindowNothing&) = default;
};
struct WindowUpdated {
  std::string from;  // empty when the installed program reported no version
  std::string to;
  friend bool operator==(const WindowUpdated&, const WindowUpdated&) = default;
};
struct WindowNeedsParts {
  friend bool operator==(const WindowNeedsParts&, const WindowNeedsParts&) = default;
};
struct WindowFailed {
  std::string sentence;
  friend bool operator==(const WindowFailed&, const WindowFailed&) = default;
};
using WindowStepOutcome = std::variant<WindowNothing, WindowUpdated, WindowNeedsParts, WindowFailed>;

// `options.probe` is required; the meta document and key are copied.
asio::awaitable<RunnerStepOutcome> run_runner_step(std::filesystem::path program, std::string own_version,
                                                   const api::ApiClient& client, api::Meta meta,
                                                   crypto::Ed25519PublicKey release_key, InstallOptions options);

asio::awaitable<WindowStepOutcome> run_window_step(std::filesystem::path program, const api::ApiClient& client,
                                                   api::Meta meta, crypto::Ed25519PublicKey release_key,
                                                   InstallOptions options);

}  // namespace lk::update
