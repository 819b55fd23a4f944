// Test helpers of the self-update tests: stand-in programs a test installs or publishes (a
// window program that prints its version line), and `ReleaseRig`: a program folder holding a
// window program of 0.3.12, a fake release of the runner and its window programs, and a
// stand-in `systemctl`.
//
// Test-only, header-only. A rig changes PATH (through `SystemctlStub`): one at a time per test
// process. Safe from any thread as far as `FakeRelease` and `FakeService` are.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/update/plan.hpp"
#include "runner/update/systemctl_stub_testing.hpp"
#include "testing/fake_release.hpp"
#include "testing/hermetic.hpp"

namespace lk::update::testing {

// A window program that prints `line` and exits 0.
inline std::string window_script(std::string_view line) { return "#!/bin/sh\necho " + std::string(line) + "\n"; }

// The version line a window program of `version` prints.
inline std::string window_line(std::string_view version) {
  return "larkspire-runner " + std::string(version) + " gui_deps=1";
}

// Writes `text` to `path` as a program anyone may run (0755).
inline void install_program(const std::filesystem::path& path, const std::string& text) {
  lk::testing::write_file(path, text);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// Publishes `version`: the runner under its key unless `runner` is false, and one window
// program of that version per key of `window_keys`, named "larkspire-runner0", "larkspire-runner1"…
inline void publish_release(lk::testing::FakeRelease& release, std::string version,
                            const std::vector<std::string>& window_keys, bool runner = true) {
  std::vector<lk::testing::ReleaseFile> files;
  if (runner) files.push_back({runner_asset_key(), "larkspire", lk::testing::FakeRelease::program_script(version)});
  for (std::size_t i = 0; i < window_keys.size(); ++i)
    files.push_back({window_keys[i], "larkspire-runner" + std::to_string(i), window_script(window_line(version))});
  release.publish(std::move(version), std::move(files));
}

// Serves the release's meta document after `edit`.
inline void serve_edited_meta(lk::testing::FakeService& svc, const lk::testing::FakeRelease& release,
                              const std::function<void(nlohmann::json&)>& edit) {
  nlohmann::json meta = nlohmann::json::parse(release.meta_json());
  edit(meta);
  svc.route("GET", "/api/v1/meta",
            [text = meta.dump()](const lk::testing::LoggedRequest&) { return lk::testing::Reply::json(text); });
}

struct ReleaseRig {
  lk::testing::FakeService svc;
  lk::testing::FakeRelease release{svc};
  SystemctlStub systemctl;
  std::filesystem::path dir = lk::testing::make_temp_dir("prog");
  std::filesystem::path program = dir / "larkspire";
  std::filesystem::path window = dir / "larkspire-runner";

  ReleaseRig() { install_program(window, window_script(window_line("0.3.12"))); }

  // The newer runner and its window programs; `window_keys` lists the window files' keys.
  void publish(std::string version, const std::vector<std::string>& window_keys = {window_asset_key()},
               bool runner = true) {
    publish_release(release, std::move(version), window_keys, runner);
  }
  // Serves the published document after `edit`.
  void edit_meta(const std::function<void(nlohmann::json&)>& edit) { serve_edited_meta(svc, release, edit); }
};

}  // namespace lk::update::testing
