/*
 * Plans and carries out an update as coroutines, one for the runner and one for its window
 * program. Each step first decides whether there is anything to do, then picks the download for
 * this system, fetches the signed sums and installs. A runner inside an application bundle takes
 * its own branch, which unpacks, checks and swaps the whole bundle under a lock on the surrounding
 * folder. The local file work and program probes written here go through run_blocking, and
 * failures come back as outcome values.
 */
#include "runner/update/plan.hpp"

#include <unistd.h>

#include "common/async/blocking.hpp"
#include "common/text/utf8.hpp"
#include "runner/update/location.hpp"

namespace lk::update {

namespace fs = std::filesystem;
using Kind = UpdateError::Kind;

std::string runner_asset_key() { return std::string(api::kOsWord) + "/" + std::string(api::kArchWord); }
std::string window_asset_key() { return runner_asset_key() + "/window"; }
// A second spelling of the window key, tried when the first is not listed: "<os>/<arch>_window"
// beside "<os>/<arch>/window".
std::string window_asset_key_second() { return runner_asset_key() + "_window"; }

UpdatePlan make_update_plan(const fs::path& program, std::string_view own_version, const api::Meta& meta,
                            const ProgramProbe& probe) {
  return UpdatePlan{status::older_than_latest(meta, own_version), inspect_window_program(program, meta, probe)};
}

// Lies beside the bundle, so a rename out of it can normally stay on one file system. The process
// id keeps two running updaters from sharing a folder.
fs::path bundle_update_folder(const fs::path& bundle_folder) {
  return bundle_folder / (".larkspire-update-" + std::to_string(::getpid()));
}

namespace {

// The bundle branch's file work, all of it blocking; run under the lock of the bundle's folder.
struct BundleUpdate {
  fs::path bundle;
  AppPaths paths;
  fs::path folder;  // the bundle's folder
  fs::path temp;    // the branch's own folder inside it
  std::string version;
  // References, not copies: the probe and the tools must outlive this object and every job started
  // on it.
  const ProgramProbe& probe;
  const SystemTools& tools;

  // An earlier update to this version already swapped it in: keep it (and the real previous).
  bool installed_is_current() const {
    // A bundle whose version cannot be read counts as not current, so the update goes on.
    auto out = probe.probe_version(bundle / kBundleRunner);
    return out && probe_shows_version(*out, version);
  }

  // The old folder is removed first because create_directories accepts an existing one, and files
  // from an earlier run would stay in it. A failed removal is ignored; what counts is whether the
  // folder can be created.
  UpdateResult<> make_temp() const {
    (void)remove_tree(temp);
    std::error_code ec;
    fs::create_directories(temp, ec);
    if (ec)
      return update_fail(Kind::NotInstalled,
                         "cannot write in " + lk::text::path_lossy(temp) + ": " + Error::from(ec).to_string());
    return {};
  }

  // The order matters: contents and signature are checked before the new runner is first started,
  // and paths.staged is touched only after every check has passed. NotVerified marks a download
  // that failed a check, NotInstalled one that could not be started or put in place.
  UpdateResult<> check_and_swap() const {
    auto app = unpack_zip_with_ditto(temp / "update.zip", temp / "app", tools);
    if (!app) return update_fail(Kind::NotVerified, app.error().to_string());
    if (auto r = check_new_app(*app, version); !r) return update_fail(Kind::NotVerified, r.error().to_string());
    // Takes the installed bundle as well as the new one, so the installed one must still be in its
    // place here.
    if (auto r = check_app_signature(bundle, *app, tools); !r)
      return update_fail(Kind::NotVerified, r.error().to_string());
    auto out = probe.probe_version(*app / kBundleRunner);
    if (!out) return update_fail(Kind::NotInstalled, "the new runner does not start: " + out.error().to_string());
    if (!probe_shows_version(*out, version))
      return update_fail(Kind::NotVerified, "the new runner does not start properly, not version " + version);
    (void)remove_tree(paths.staged);
    // Renaming onto a folder that is not empty fails, hence the removal just before.
    if (::rename(app->c_str(), paths.staged.c_str()) != 0)
      return update_fail(Kind::NotInstalled, Error::os(errno).to_string());
    auto swapped = replace_app(paths);
    // Called before the result is looked at, so it runs after a failed swap too.
    flush_folder(folder);
    if (!swapped) return update_fail(Kind::NotInstalled, swapped.error().to_string());
    return {};
  }

  // The temporary folder goes either way. The staged bundle is removed only after a failure.
  void clean_up(bool failed) const {
    (void)remove_tree(temp);
    if (failed) (void)remove_tree(paths.staged);
  }
};

// `client` is a reference and must outlive the coroutine; options.probe is dereferenced and must
// not be null, while options.tools may be.
asio::awaitable<RunnerStepOutcome> run_bundle_branch(fs::path bundle, std::string own_version,
                                                     const api::ApiClient& client, api::Latest latest,
                                                     crypto::Ed25519PublicKey release_key, InstallOptions options) {
  const std::string key = runner_asset_key();
  const auto found = latest.downloads.find(key);
  if (found == latest.downloads.end()) co_return RunnerFailed{{Kind::NoRelease, key}};
  // Copied, like the version below, because `found` points into `latest`, which is moved away by
  // the fetch.
  const api::Download download = found->second;
  std::string version = latest.version;
  auto fetch = fetch_signed_sums(client, std::move(latest), release_key);
  auto sums = co_await std::move(fetch);
  if (!sums) co_return RunnerFailed{std::move(sums.error())};
  auto verified = verify_download(client.base, download, *sums);
  if (!verified) co_return RunnerFailed{std::move(verified.error())};
  const AppPaths paths = app_paths(bundle);
  const fs::path folder = bundle.parent_path();
  // Reached with a bare relative bundle name, which check_bundle_location lets pass. The lock and
  // the temporary folder both need a real folder.
  if (folder.empty()) co_return RunnerFailed{{Kind::NotInstalled, "the app has no folder"}};

  const ProcessSystemTools system_tools;
  // The fallback is a local of the coroutine, so the reference held by `up` stays valid until the
  // branch ends.
  const SystemTools& tools = options.tools ? *options.tools : system_tools;
  BundleUpdate up{bundle, paths, folder, bundle_update_folder(folder), version, *options.probe, tools};
  // One updater per folder: from the temporary folder to the swap, nobody else moves bundles here.
  auto take_lock = [&folder, &options] { return FolderLock::acquire(folder, options.on_wait); };
  // The job may refer to locals because the coroutine waits for it here. `lock` itself stays alive
  // until the coroutine ends, past the clean-up.
  auto lock = co_await lk::async::run_blocking(std::move(take_lock));
  if (!lock) co_return RunnerFailed{{Kind::NotInstalled, lock.error().to_string()}};
  // Built once for both successful ends: the bundle found already current, and the one swapped in
  // below.
  RunnerUpdated updated{std::move(own_version), version, paths.previous};

  auto check_current = [&up] { return up.installed_is_current(); };
  // Asked again under the lock, since another updater may have finished while this one waited. If
  // the job itself fails, the update simply continues.
  auto current = co_await lk::async::run_blocking(std::move(check_current));
  if (current && *current) co_return updated;

  auto prepare = [&up] { return up.make_temp(); };
  auto prepared = co_await lk::async::run_blocking(std::move(prepare));
  // There are two layers of result: the outer one says whether the job ran, the inner one how the
  // work went. Both are folded into `out`.
  UpdateResult<> out = prepared ? std::move(*prepared) : update_fail(Kind::NotInstalled, prepared.error().to_string());
  // From here a failure is kept in `out` instead of returned at once, so that every path reaches
  // the clean-up.
  if (out) {
    // The name update.zip must match the one check_and_swap unpacks. The hash passed along comes
    // from the verified sums.
    auto fetch_file = download_to_file(client, verified->url, up.temp / "update.zip", verified->sha256, options.download);
    out = co_await std::move(fetch_file);
  }
  if (out) {
    auto swap = [&up] { return up.check_and_swap(); };
    auto swapped = co_await lk::async::run_blocking(std::move(swap));
    out = swapped ? std::move(*swapped) : update_fail(Kind::NotInstalled, swapped.error().to_string());
  }
  // `failed` is fixed when the lambda is made. The result of the clean-up is ignored, so it cannot
  // change the outcome.
  auto clean = [&up, failed = !out] { up.clean_up(failed); };
  (void)co_await lk::async::run_blocking(std::move(clean));
  if (!out) co_return RunnerFailed{std::move(out.error())};
  co_return updated;
}

}  // namespace

asio::awaitable<RunnerStepOutcome> run_runner_step(fs::path program, std::string own_version,
                                                   const api::ApiClient& client, api::Meta meta,
                                                   crypto::Ed25519PublicKey release_key, InstallOptions options) {
  // The location comes first, so a runner that may not replace itself says so even when it is
  // current (and its window program is then left alone too).
  auto check = [&program] { return check_writable(program); };
  auto refusal = co_await lk::async::run_blocking(std::move(check));
  if (!refusal) co_return RunnerFailed{{Kind::Message, refusal.error().to_string()}};
  // The outer value says the check ran, the inner optional holds the sentence if the location was
  // refused.
  if (*refusal) co_return RunnerFailed{{Kind::Message, std::move(**refusal)}};
  // With no newest release known there is nothing to compare with, and the runner counts as
  // current.
  if (!meta.latest_runner || !status::version_older_than(own_version, meta.latest_runner->version))
    co_return RunnerCurrent{};
  api::Latest latest = std::move(*meta.latest_runner);
  // check_writable uses the same search on the same path, so the location that was checked is the
  // one updated here. This block always returns, so the values moved into it are not used again
  // below.
  if (auto bundle = find_app_bundle(program)) {
    auto branch = run_bundle_branch(std::move(*bundle), std::move(own_version), client, std::move(latest), release_key,
                                    std::move(options));
    auto outcome = co_await std::move(branch);
    co_return outcome;
  }
  const std::string key = runner_asset_key();
  const auto found = latest.downloads.find(key);
  if (found == latest.downloads.end()) co_return RunnerFailed{{Kind::NoRelease, key}};
  // Copied before `latest` is moved into the fetch, which would leave `found` dangling.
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

namespace {

// Carries both answers out of the one blocking job. `from` stays empty when the installed program
// does not tell its version.
struct WindowLook {
  WindowProgramAction action = WindowProgramAction::Nothing;
  std::string from;  // the installed window program's version, for a swap
};

}  // namespace

asio::awaitable<WindowStepOutcome> run_window_step(fs::path program, const api::ApiClient& client, api::Meta meta,
                                                   crypto::Ed25519PublicKey release_key, InstallOptions options) {
  // The inspection and the version probe can take their 15 s each: off the runtime's threads.
  auto look = [&program, &meta, probe = options.probe] {
    WindowLook out{inspect_window_program(program, meta, *probe), {}};
    // The second probe is spent only when a swap will follow, as no other outcome shows the old
    // version.
    if (out.action == WindowProgramAction::SwapIn) {
      const auto line = probe_window_program(window_program_path(program), *probe);
      if (line) out.from = line->version;
    }
    return out;
  };
  auto looked = co_await lk::async::run_blocking(std::move(look));
  // If the job could not run, the step reports nothing to do instead of a failure.
  if (!looked) co_return WindowNothing{};
  switch (looked->action) {
    case WindowProgramAction::Nothing:
      co_return WindowNothing{};
    case WindowProgramAction::NeedsSystemParts:
      co_return WindowNeedsParts{};
    case WindowProgramAction::SwapIn:
      break;
  }
  api::Latest latest = std::move(*meta.latest_runner);  // SwapIn needs a newest release
  const fs::path target = window_program_path(program);
  std::string from = std::move(looked->from);
  auto found = latest.downloads.find(window_asset_key());
  // Both searches use the same map, so one comparison with end() covers them.
  if (found == latest.downloads.end()) found = latest.downloads.find(window_asset_key_second());
  if (found == latest.downloads.end()) co_return WindowFailed{std::string(kNoWindowDownloadText)};
  api::Download download = found->second;
  std::string version = latest.version;
  auto fetch = fetch_signed_sums(client, std::move(latest), release_key);
  auto sums = co_await std::move(fetch);
  // An error from the sums takes the place of the install result, so both kinds of failure end in
  // the one message below.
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
