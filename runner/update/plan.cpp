#include "runner/update/plan.hpp"

#include "runner/update/location.hpp"

namespace lk::update {

using Kind = UpdateError::Kind;

std::string runner_asset_key() { return std::string(api::kOsWord) + "/" + std::string(api::kArchWord); }
std::string window_asset_key() { return runner_asset_key() + "/window"; }
std::string window_asset_key_second() { return runner_asset_key() + "_window"; }

UpdatePlan make_update_plan(const std::filesystem::path& program, std::string_view own_version,
                            const api::Meta& meta, const ProgramProbe& probe) {
  return UpdatePlan{status::older_than_latest(meta, own_version), inspect_window_program(program, meta, probe)};
}

asio::awaitable<RunnerStepOutcome> run_runner_step(std::filesystem::path program, std::string own_version,
                                                   const api::ApiClient& client, api::Meta meta,
                                                   crypto::Ed25519PublicKey release_key, InstallOptions options) {
  // The location comes first, so a runner that may not replace itself says so even when it is
  // current (and its window program is then left alone too).
  if (auto refusal = check_writable(program)) co_return RunnerFailed{{Kind::Message, std::move(*refusal)}};
  if (find_app_bundle(program))
    co_return RunnerFailed{{Kind::NotInstalled, "updating an application bundle is not supported by this runner"}};
  if (!meta.latest_runner || !status::version_older_than(own_version, meta.latest_runner->version))
    co_return RunnerCurrent{};
  api::Latest latest = std::move(*meta.latest_runner);
  const std::string key = runner_asset_key();
  const auto found = latest.downloads.find(key);
  if (found == latest.downloads.end()) co_return RunnerFailed{{Kind::NoRelease, key}};
  api::Download download = found->second;
  std::string version = latest.version;
  auto fetch = fetch_signed_sums(client, std::move(latest), release_key);
  auto sums = co_await std::move(fetch);
  if (!sums) co_return RunnerFailed{std::move(sums.error())};
  auto install =
      install_runner(client, std::move(download), std::move(*sums), program, version, "runner", std::move(options));
  auto installed = co_await std::move(install);
  if (!installed) co_return RunnerFailed{std::move(installed.error())};
  co_return RunnerUpdated{std::move(own_version), std::move(version), previous_path(program)};
}

asio::awaitable<WindowStepOutcome> run_window_step(std::filesystem::path program, const api::ApiClient& client,
                                                   api::Meta meta, crypto::Ed25519PublicKey release_key,
                                                   InstallOptions options) {
  switch (inspect_window_program(program, meta, *options.probe)) {
    case WindowProgramAction::Nothing:
      co_return WindowNothing{};
    case WindowProgramAction::NeedsSystemParts:
      co_return WindowNeedsParts{};
    case WindowProgramAction::SwapIn:
      break;
  }
  api::Latest latest = std::move(*meta.latest_runner);  // SwapIn needs a newest release
  const std::filesystem::path target = window_program_path(program);
  const auto line = probe_window_program(target, *options.probe);
  std::string from = line ? line->version : std::string();
  auto found = latest.downloads.find(window_asset_key());
  if (found == latest.downloads.end()) found = latest.downloads.find(window_asset_key_second());
  if (found == latest.downloads.end()) co_return WindowFailed{std::string(kNoWindowDownloadText)};
  api::Download download = found->second;
  std::string version = latest.version;
  auto fetch = fetch_signed_sums(client, std::move(latest), release_key);
  auto sums = co_await std::move(fetch);
  UpdateResult<> installed = sums ? UpdateResult<>{} : std::unexpected(std::move(sums.error()));
  if (installed) {
    auto install =
        install_runner(client, std::move(download), std::move(*sums), target, version, "window", std::move(options));
    installed = co_await std::move(install);
  }
  if (!installed)
    co_return WindowFailed{"The window app could not be updated, so the old one was kept. (" +
                           installed.error().display() + ")"};
  co_return WindowUpdated{std::move(from), std::move(version)};
}

}  // namespace lk::update
