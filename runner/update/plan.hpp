// The update plan and the two update steps that both update drivers run, always the runner
// step first and the window-program step only when the runner step did not fail.
//
// - Asset keys from the build's platform words: "linux/x86_64" (the runner, or the zipped
//   application bundle), then "linux/x86_64/window" or else "linux/x86_64_window" (the window
//   program); looked up exactly.
// - `make_update_plan`: a newer runner offered (`older_than_latest`) and the window program's
//   inspection.
// - `run_runner_step`: the install-location check of the runner's file first (a refusal is a
//   `Message` with its sentence, also when the runner is current); then `Current` without a
//   newer release; `NoRelease` without the runner key; else the signed list and either
//   `install_runner` with the label "runner", or, for a runner inside an application bundle,
//   the bundle branch: under the lock of the bundle's folder, a bundle whose
//   "Contents/MacOS/larkspire" already shows the release version is kept as updated (nothing
//   fetched); otherwise "update.zip" is downloaded into ".larkspire-update-<pid>" beside the
//   bundle, unpacked with the tools, checked (Info.plist, signature, a test run of the inner
//   runner), staged and swapped in with `replace_app`; the temporary folder is always removed,
//   the staging path after a failure.
// - `run_window_step`: inspects anew; `SwapIn` installs the first window key's file with the
//   label "window"; every failure is one sentence and the old window program stays.
//
// The steps keep no state; each runs inside its driver's task, its checks, test runs and file
// work on the blocking pool. The client (and the probe and tools the options point to) must
// outlive the call.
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
// The bundle branch's temporary folder in `bundle_folder`: ".larkspire-update-<pid>".
std::filesystem::path bundle_update_folder(const std::filesystem::path& bundle_folder);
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
