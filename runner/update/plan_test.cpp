/*
 * Checks the asset key strings and the runner step's early outcomes against a fake service that
 * publishes nothing. `PlanFixture` supplies the service, client and probe. Each step test writes a
 * program file, runs the step with a hand-made meta document, then requires an empty request log,
 * so the outcome cannot rest on anything fetched.
 */
#include "runner/update/plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/async.hpp"
#include "testing/fake_release.hpp"
#include "testing/hermetic.hpp"

namespace lk::update {
namespace {

namespace fs = std::filesystem;
using lk::testing::FakeRelease;
using lk::testing::FakeService;

TEST(AssetKeys, FromThePlatformWords) {
  EXPECT_EQ(runner_asset_key(), "linux/" + std::string(api::kArchWord));
  EXPECT_EQ(window_asset_key(), runner_asset_key() + "/window");
  EXPECT_EQ(window_asset_key_second(), runner_asset_key() + "_window");
}

struct PlanFixture {
  FakeService svc;
  api::ApiClient client{*api::new_api_client(svc.url())};
  ProcessProbe probe{std::chrono::seconds(5)};

  // The running version is fixed at 0.3.12, so `meta` alone decides whether a release counts as
  // newer.
  RunnerStepOutcome runner_step(const fs::path& program, const api::Meta& meta) {
    return lk::testing::run_async(
        run_runner_step(program, "0.3.12", client, meta, FakeRelease::public_key(), InstallOptions{&probe}), 2);
  }
  static api::Meta meta(std::string version) {
    api::Meta m;
    m.latest_runner = api::Latest{};
    m.latest_runner->version = std::move(version);
    return m;
  }
};

// The same number, its beta, a lower number and a word that is no version all count as not newer,
// as does a meta document without a release.
TEST(RunnerStep, CurrentWithoutLookingForAFile) {
  PlanFixture f;
  const fs::path program = lk::testing::make_temp_dir("p") / "larkspire";
  lk::testing::write_file(program, "x");
  // No downloads at all: a key lookup would fail with NoRelease.
  for (const char* release : {"0.3.12", "0.3.12-beta", "0.3.11", "next"})
    EXPECT_EQ(f.runner_step(program, PlanFixture::meta(release)), RunnerStepOutcome{RunnerCurrent{}}) << release;
  EXPECT_EQ(f.runner_step(program, api::Meta{}), RunnerStepOutcome{RunnerCurrent{}});
  EXPECT_TRUE(f.svc.requests().empty());
}

TEST(RunnerStep, ApplicationBundleTakesTheBundleBranch) {
  PlanFixture f;
  const fs::path program = lk::testing::make_temp_dir("b") / "Larkspire.app" / "Contents" / "MacOS" / "larkspire";
  lk::testing::write_file(program, "x");
  // Current without a newer release; a newer one needs the runner key, where the zipped
  // bundle would be.
  EXPECT_EQ(f.runner_step(program, PlanFixture::meta("0.3.12")), RunnerStepOutcome{RunnerCurrent{}});
  // The error's detail is the key that was looked up. 0.3.13 is newer than 0.3.12, so the step
  // gets as far as the lookup.
  const RunnerStepOutcome want = RunnerFailed{{UpdateError::Kind::NoRelease, runner_asset_key()}};
  EXPECT_EQ(f.runner_step(program, PlanFixture::meta("0.3.13")), want);
  EXPECT_TRUE(f.svc.requests().empty());
}

}  // namespace
}  // namespace lk::update
