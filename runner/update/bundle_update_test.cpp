// The bundle branch of `larkspire update` on a temporary tree: a runner inside
// "Applications/Larkspire.app", the zipped bundle on the fake release, the fake macOS tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "runner/update/bundle_tools_testing.hpp"
#include "runner/update/plan.hpp"
#include "runner/update/systemctl_stub_testing.hpp"
#include "runner/update/update_command.hpp"
#include "runner/update/update_command_run_testing.hpp"
#include "runner/update/window.hpp"
#include "testing/async.hpp"
#include "testing/fake_release.hpp"
#include "testing/hermetic.hpp"

namespace lk::update {
namespace {

using testing::Ran;

namespace fs = std::filesystem;
using lk::testing::FakeRelease;
using lk::testing::FakeService;
using testing::BundleSpec;
using testing::FakeSystemTools;
using testing::SystemctlStub;
using namespace std::chrono_literals;

// Expected at the end of standard output after an update or rollback that worked; the refused
// update below prints only its "Updating" line.
const std::string kSignIn = std::string(kSignInSentence) + "\n";

// `svc` has to be declared before `release`, which is built on it. `app`, `paths` and `program`
// all derive from the installed bundle, so the constructor fills them in once that bundle is
// written.
struct BundleFixture {
  FakeService svc;
  FakeRelease release{svc};
  SystemctlStub systemctl;
  FakeSystemTools tools;
  ProcessProbe probe{5s};
  fs::path apps = lk::testing::make_temp_dir("apps") / "Applications";
  fs::path app;
  AppPaths paths;
  fs::path program;

  // The default is one step below the "0.3.13" of a default `BundleSpec`, so `publish({})` offers
  // a newer release.
  explicit BundleFixture(const std::string& installed = "0.3.12") {
    BundleSpec spec;
    spec.version = installed;
    app = testing::make_bundle(apps, "Larkspire.app", spec);
    paths = app_paths(app);
    program = app / kBundleRunner;
  }
  // The release: the zipped bundle built from `spec` under the runner key.
  void publish(const BundleSpec& spec) {
    // Built in a folder of its own, so that `leftovers()` sees only what the update itself puts
    // beside the installed app.
    const fs::path src = lk::testing::make_temp_dir("src");
    testing::make_bundle(src, "Larkspire.app", spec);
    const fs::path zip = src / "Larkspire.zip";
    // The prefix puts the bundle folder itself into the archive, so entries read
    // "Larkspire.app/Contents/..." and not "Contents/...".
    testing::write_zip(zip, testing::tree_entries(src / "Larkspire.app", "Larkspire.app/"));
    release.publish(spec.version, {{runner_asset_key(), "Larkspire-" + spec.version + ".zip", lk::testing::read_file(zip)}});
  }
  // Each call is a fresh command run: only the files on disk and the fixture's fakes carry over
  // from an update to the rollback after it. `seams` holds plain pointers, which stay valid
  // because the run ends before this returns.
  Ran run(bool rollback = false) {
    UpdateCommandInput in{svc.url(), program, FakeRelease::public_key(), rollback, false};
    UpdateSeams seams;
    seams.probe = &probe;
    seams.tools = &tools;
    return testing::run_update_command_to_end(std::move(in), seams);
  }
  // An unreadable or absent bundle gives "none", so a comparison fails with a readable value and
  // never dereferences an empty result.
  static std::string version_of(const fs::path& bundle) {
    auto info = read_bundle_info(bundle);
    return info ? info->version : std::string("none");
  }
  // Counts archive fetches only; requests for release metadata or the signed list have other
  // endings.
  std::size_t zip_requests() const {
    std::size_t n = 0;
    for (const auto& r : svc.requests())
      if (r.path.ends_with(".zip")) ++n;
    return n;
  }
  // Hidden names are listed too, so a staging folder or temporary file that was not removed shows
  // up here.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(apps))
      if (e.path() != paths.current && e.path() != paths.previous) out.push_back(e.path().filename().string());
    return out;
  }
  // Fits only a command that reports going from 0.3.12 to 0.3.13, whichever version the bundle on
  // disk has.
  std::string installed_lines() const {
    return "Updating 0.3.12 -> 0.3.13...\nInstalled 0.3.13. The old version is kept as " + paths.previous.string() +
           " (`larkspire update --rollback` goes back).\n";
  }
};

TEST(BundleUpdate, SwapsTheVerifiedBundleInAndRollsBack) {
  BundleFixture f;
  f.publish({});
  Ran r = f.run();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, f.installed_lines() + kSignIn);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(BundleFixture::version_of(f.paths.current), "0.3.13");
  EXPECT_EQ(BundleFixture::version_of(f.paths.previous), "0.3.12");
  EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(f.zip_requests(), 1u);
  // The signature was checked against the installed bundle's team.
  const auto calls = f.tools.calls();
  EXPECT_EQ(calls.size(), 4u);

  // The rollback trades the two bundles: 0.3.13 moves to the previous path and is not deleted.
  Ran back = f.run(/*rollback=*/true);
  EXPECT_EQ(back.err, "");
  EXPECT_EQ(back.out, "Went back to the previous version (larkspire 0.3.12).\n" + kSignIn);
  EXPECT_EQ(BundleFixture::version_of(f.paths.current), "0.3.12");
  EXPECT_EQ(BundleFixture::version_of(f.paths.previous), "0.3.13");
}

TEST(BundleUpdate, NewRunnerWithoutTheVersionChangesNothing) {
  BundleFixture f;
  BundleSpec spec;
  // The script exits 0 and the bundle still declares 0.3.13, so the refusal can only come from the
  // version missing in the runner's own output.
  spec.runner_script = "echo larkspire\n";
  f.publish(spec);
  Ran r = f.run();
  EXPECT_EQ(r.out, "Updating 0.3.12 -> 0.3.13...\n");
  EXPECT_EQ(r.err,
            "error: The download could not be verified: the new runner does not start properly, not version 0.3.13. "
            "Nothing was changed.\n");
  EXPECT_EQ(r.code, std::nullopt);
  EXPECT_EQ(BundleFixture::version_of(f.paths.current), "0.3.12");
  // With no previous bundle present, the installed one was not left moved aside.
  EXPECT_FALSE(fs::exists(f.paths.previous));
  EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
}

// Every case starts from the default, acceptable spec and edits one field, which ties the refusal
// to that field. The second signature still starts with "valid", so verification passes and only
// the team differs.
TEST(BundleUpdate, RefusedBundlesTable) {
  struct Case {
    const char* name;
    std::function<void(BundleSpec&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"another identifier", [](BundleSpec& s) { s.identifier = "org.example.other"; },
       "the new app is \"org.example.other\", not Larkspire"},
      {"another team", [](BundleSpec& s) { s.signature = "valid\nTeamIdentifier=SOMEONE\n"; },
       "the new app was not signed by the same developer as this one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps files and recorded calls of one case out of the next.
    BundleFixture f;
    BundleSpec spec;
    c.edit(spec);
    f.publish(spec);
    Ran r = f.run();
    EXPECT_EQ(r.err, "error: The download could not be verified: " + c.error + ". Nothing was changed.\n");
    EXPECT_EQ(BundleFixture::version_of(f.paths.current), "0.3.12");
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
  }
}

TEST(BundleUpdate, BundleAlreadyAtTheReleaseIsKept) {
  BundleFixture f("0.3.13");  // swapped in by an earlier update; this runner still runs 0.3.12
  BundleSpec old;
  old.version = "0.3.12";
  // The name comes from `paths.previous`, so the test follows the naming of `app_paths` without
  // repeating it.
  testing::make_bundle(f.apps, f.paths.previous.filename().string(), old);
  f.publish({});
  Ran r = f.run();
  EXPECT_EQ(r.out, f.installed_lines() + kSignIn);
  EXPECT_EQ(f.zip_requests(), 0u);
  EXPECT_EQ(BundleFixture::version_of(f.paths.current), "0.3.13");
  // Swapping again would have put 0.3.13 in the previous place too and lost the one older version.
  EXPECT_EQ(BundleFixture::version_of(f.paths.previous), "0.3.12");
}

TEST(BundleUpdate, WindowProgramInsideABundleIsLeftToTheBundle) {
  BundleFixture f;
  // The release does offer a window program, so `Nothing` below cannot be explained by a missing
  // asset.
  f.release.publish("0.3.13", {{window_asset_key(), "larkspire-runner", "#!/bin/sh\necho larkspire-runner 0.3.13\n"}});
  auto client = api::new_api_client(f.svc.url());
  auto meta = api::get_server_meta(*client);
  // Both layers are checked, the request and the optional inside it, because `**meta` below needs
  // both.
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ(inspect_window_program(f.program, **meta, f.probe), WindowProgramAction::Nothing);
}

}  // namespace
}  // namespace lk::update
