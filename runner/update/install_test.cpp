/*
 * Exercises installing, rolling back and probing with real files, real shell scripts and a fake
 * release server. `InstallFixture` sets up a folder with 0.3.12 installed and 0.3.13 published,
 * and most tests then compare file contents and the exact list of names left in that folder.
 * Locking is tested with two threads and again with two processes. For the processes, and for the
 * kill test, `install_child` starts this same test program with a filter that selects only
 * `InstallRunnerChild`, which takes its server and target from the environment. The last tests
 * cover the text helpers and `ProcessProbe` directly.
 */
#include "runner/update/install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/crypto/sha256.hpp"
#include "common/proc/proc.hpp"
#include "testing/async.hpp"
#include "testing/fake_release.hpp"
#include "testing/hermetic.hpp"

namespace lk::update {
namespace {

namespace fs = std::filesystem;
using lk::testing::FakeRelease;
using lk::testing::FakeService;
using lk::testing::read_file;
using lk::testing::write_file;
using Kind = UpdateError::Kind;

// Built from the same constants as the client's platform words, so the published entry matches the
// machine the tests are built for.
const std::string kInstallKey = std::string(api::kOsWord) + "/" + std::string(api::kArchWord);

std::string script(std::string_view body) { return "#!/bin/sh\n" + std::string(body); }

// Declaration order matters: `release` and `client` need `svc`, and `target` needs `dir`.
struct InstallFixture {
  FakeService svc;
  FakeRelease release{svc};
  api::ApiClient client;
  ProcessProbe probe{std::chrono::seconds(5)};
  fs::path dir = lk::testing::make_temp_dir("inst");
  fs::path target = dir / "larkspire";
  std::string old_program = FakeRelease::program_script("0.3.12");

  // The parameter is the published program, so a test can offer one that misbehaves while the
  // release still calls it 0.3.13.
  explicit InstallFixture(std::string program = FakeRelease::program_script("0.3.13")) : client(*api::new_api_client(svc.url())) {
    release.publish("0.3.13", {{kInstallKey, "larkspire", std::move(program)}});
    write_file(target, old_program);
    // The install copies this mode to the download, so without the execute bits here the new
    // program could not start either.
    fs::permissions(target, fs::perms(0755));
  }

  api::Download download() {
    auto meta = api::get_server_meta(client);
    return (*meta)->latest_runner->downloads.at(kInstallKey);
  }
  UpdateResult<> install(fs::path to, InstallOptions options = {}) {
    // Lets a test pass options with only `on_wait` set, or a probe of its own with a shorter
    // limit.
    if (!options.probe) options.probe = &probe;
    return lk::testing::run_async(
        install_runner(client, download(), release.sums(), std::move(to), "0.3.13", "runner", std::move(options)), 2);
  }
  // Counts fetches of the program file alone, so metadata requests made by `download()` do not
  // disturb the numbers.
  std::size_t file_requests() { return svc.count("GET", release.file_path("larkspire")); }
  // Sorted because directory iteration has no fixed order. Hidden names are included, so a
  // forgotten ".larkspire.new" makes a comparison fail.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(InstallRunner, SwapsInTheTestedFileWithTheOldMode) {
  InstallFixture f;
  // Sets both set-ID bits on top of 0751, so the check below shows them dropped and the rest kept.
  fs::permissions(f.target, fs::perms(06751));
  auto r = f.install(f.target);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(f.target), FakeRelease::program_script("0.3.13"));
  EXPECT_EQ(read_file(previous_path(f.target)), f.old_program);
  EXPECT_EQ(fs::status(f.target).permissions(), fs::perms(0751));  // set-id bits dropped
  EXPECT_EQ(f.names(), (std::vector<std::string>{"larkspire", "larkspire.previous"}));
}

// The first case prints the right version but exits 1, the second shows that the first line of
// standard error becomes the detail, and the third that "0.3.13," is not the word "0.3.13". The
// last does not answer at all, which is reported as not installed instead of not verified.
TEST(InstallRunner, FailedTestRunsChangeNothing) {
  const struct {
    const char* name;
    std::string program;
    std::string display;
  } cases[] = {
      {"right version, exit 1", script("echo larkspire 0.3.13\nexit 1\n"),
       "The download could not be verified: the new runner does not start properly (larkspire 0.3.13), not version "
       "0.3.13. Nothing was changed."},
      {"only standard error", script("echo first problem >&2\necho second >&2\nexit 3\n"),
       "The download could not be verified: the new runner does not start properly (first problem), not version "
       "0.3.13. Nothing was changed."},
      {"version with a comma", script("echo larkspire 0.3.13,\n"),
       "The download could not be verified: the new runner does not start properly (larkspire 0.3.13,), not version "
       "0.3.13. Nothing was changed."},
      {"never answers", script("exec sleep 30\n"),
       "The update could not be installed: the new runner does not start: it did not answer --version in 15 seconds"},
  };
  // The expected message still says 15 seconds because its text is fixed and does not follow the
  // limit given here.
  ProcessProbe probe(std::chrono::milliseconds(1'000));  // stands in for the 15 s limit
  for (const auto& c : cases) {
    InstallFixture f(c.program);
    auto r = f.install(f.target, InstallOptions{&probe});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
    EXPECT_EQ(read_file(f.target), f.old_program) << c.name;
    // The target alone remains: the rejected download was deleted and no ".previous" was made.
    EXPECT_EQ(f.names(), std::vector<std::string>{"larkspire"}) << c.name;
  }
}

TEST(InstallRunner, StaleDownloadAndStuckPreviousDoNotBlock) {
  InstallFixture f;
  // Must be gone before the new download starts; the final list of names shows that nothing of it
  // stays.
  write_file(f.dir / ".larkspire.new", "half a file");
  // With an entry inside, the directory can neither be unlinked nor replaced by a rename, which
  // forces the move to the name with the process id.
  fs::create_directories(previous_path(f.target) / "stuck");  // cannot be deleted with unlink
  auto r = f.install(f.target);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(f.target), FakeRelease::program_script("0.3.13"));
  EXPECT_EQ(read_file(previous_path(f.target)), f.old_program);
  // The install runs inside this process, so the suffix is the test's own process id.
  const std::string aside = "larkspire.previous." + std::to_string(::getpid());
  EXPECT_TRUE(fs::is_directory(f.dir / aside / "stuck"));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"larkspire", "larkspire.previous", aside}));
}

TEST(InstallRunner, TargetWithoutFolder) {
  InstallFixture f;
  // A bare name has an empty parent path, and the install stops there before it asks for the file.
  auto r = f.install("larkspire");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "The update could not be installed: the runner has no folder");
  EXPECT_EQ(f.file_requests(), 0u);
}

TEST(InstallRunner, TargetAlreadyAtTheReleaseFetchesNothing) {
  InstallFixture f;
  write_file(f.target, FakeRelease::program_script("0.3.13"));
  write_file(previous_path(f.target), f.old_program);
  auto r = f.install(f.target);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(f.file_requests(), 0u);
  // Replacing 0.3.13 with itself would have pushed the real older version out of ".previous".
  EXPECT_EQ(read_file(previous_path(f.target)), f.old_program);
}

TEST(InstallRunner, TwoUpdatersOfOneFolderTakeTurns) {
  InstallFixture f;
  // Sending 8 bytes every 100 ms keeps the first updater in its download, and so in the lock, long
  // enough for the second to find it taken.
  f.release.set_faults("larkspire", {.piece_delay = std::chrono::milliseconds(100), .piece = 8});
  std::atomic<int> waits{0};
  UpdateResult<> results[2];
  std::vector<std::thread> updaters;
  for (int i = 0; i < 2; ++i)
    updaters.emplace_back([&, i] {
      InstallOptions options;
      options.on_wait = [&] { ++waits; };
      // Each thread writes its own slot, and the slots are read only after both joins, so they
      // need no lock; the shared `waits` counter is atomic.
      results[i] = f.install(f.target, std::move(options));
    });
  for (auto& t : updaters) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().display();
  // Only the updater that found the folder locked reports a wait. Once it gets the lock, it sees
  // 0.3.13 already in place and fetches nothing, hence the single request below.
  EXPECT_EQ(waits.load(), 1);
  EXPECT_EQ(f.file_requests(), 1u);
  EXPECT_EQ(read_file(f.target), FakeRelease::program_script("0.3.13"));
  EXPECT_EQ(read_file(previous_path(f.target)), f.old_program);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"larkspire", "larkspire.previous"}));
}

// The updater that the next test kills: this test program started again with this test's
// filter and the server and target in its environment. Skipped in an ordinary run.
TEST(InstallRunnerChild, InstallsFromTheEnvironment) {
  const char* server = std::getenv("LK_TEST_INSTALL_SERVER");
  const char* target = std::getenv("LK_TEST_INSTALL_TARGET");
  if (!server || !target) GTEST_SKIP() << "runs only as the child of KilledMidDownloadLeavesTheTargetWhole";
  auto client = api::new_api_client(server);
  ASSERT_TRUE(client);
  auto meta = api::get_server_meta(*client);
  ASSERT_TRUE(meta && *meta && (*meta)->latest_runner);
  // Copied out so that the entry stays at hand for both the signed list and the download below.
  const api::Latest latest = *(*meta)->latest_runner;
  // Takes the signed list over the network and checks it with the release's public key, where the
  // fixture's `install` is handed the list directly.
  auto sums = lk::testing::run_async(fetch_signed_sums(*client, latest, FakeRelease::public_key()), 2);
  ASSERT_TRUE(sums);
  ProcessProbe probe;
  auto r = lk::testing::run_async(
      install_runner(*client, latest.downloads.at(kInstallKey), *sums, target, "0.3.13", "runner", InstallOptions{&probe}), 2);
  EXPECT_TRUE(r);
}

// "/proc/self/exe" is Linux's link to the running program, so the child is this same test binary
// wherever it was built. The filter keeps it from running the other tests, and with them from
// starting children of its own.
proc::Command install_child(const InstallFixture& f) {
  proc::Command cmd;
  cmd.program = fs::read_symlink("/proc/self/exe").string();
  cmd.args = {"--gtest_filter=InstallRunnerChild.InstallsFromTheEnvironment"};
  cmd.env_set = {{"LK_TEST_INSTALL_SERVER", f.svc.url()}, {"LK_TEST_INSTALL_TARGET", f.target.string()}};
  return cmd;
}

// Repeats the thread test across processes, where nothing but the lock on the folder can make the
// updaters take turns.
TEST(InstallRunner, TwoUpdaterProcessesOfOneFolderTakeTurns) {
  InstallFixture f;
  f.release.set_faults("larkspire", {.piece_delay = std::chrono::milliseconds(100), .piece = 8});
  auto first = proc::spawn(install_child(f));
  auto second = proc::spawn(install_child(f));
  ASSERT_TRUE(first && second);
  for (auto* child : {&*first, &*second}) {
    // The limit turns a lock that is never released into a failed test instead of a hang.
    auto out = child->wait(std::chrono::seconds(120));
    ASSERT_TRUE(out) << out.error().to_string();
    // A test program exits with a failure status when one of its checks fails, so this also covers
    // the checks made inside the child.
    EXPECT_TRUE(out->status.success());
  }
  EXPECT_EQ(f.file_requests(), 1u);
  // Running the target shows that the file is complete and executable, which its name alone would
  // not.
  auto runs = f.probe.probe_version(f.target);
  ASSERT_TRUE(runs) << runs.error().to_string();
  EXPECT_EQ(probe_output_text(*runs), "larkspire 0.3.13");
  EXPECT_EQ(read_file(previous_path(f.target)), f.old_program);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"larkspire", "larkspire.previous"}));
}

TEST(InstallRunner, KilledMidDownloadLeavesTheTargetWhole) {
  InstallFixture f;
  // Slow enough that the kill below lands while the file is still partly written.
  f.release.set_faults("larkspire", {.piece_delay = std::chrono::milliseconds(50), .piece = 4});
  auto child = proc::spawn(install_child(f));
  ASSERT_TRUE(child) << child.error().to_string();

  const fs::path temp = f.dir / ".larkspire.new";
  std::error_code ec;
  // A file that does not exist yet counts as size 0, so the loop below waits both for its creation
  // and for its first bytes.
  auto size = [&] {
    const auto n = fs::file_size(temp, ec);
    return ec ? 0 : n;
  };
  // Waits at most 2000 times 10 ms, about 20 seconds, plus the time for the checks themselves.
  for (int i = 0; i < 2000 && size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(size(), 0u);
  // The killed process cannot clean up after itself, so its partial download stays behind. The
  // kernel closes its descriptors, which frees the folder lock for the next install.
  ASSERT_TRUE(child->kill_and_wait());  // SIGKILL to the updater's process group
  EXPECT_EQ(read_file(f.target), f.old_program);
  auto runs = f.probe.probe_version(f.target);
  ASSERT_TRUE(runs) << runs.error().to_string();
  EXPECT_EQ(probe_output_text(*runs), "larkspire 0.3.12");

  // Back to full speed for the second install, which has to clear away the partial file and then
  // succeed.
  f.release.set_faults("larkspire", {});
  auto r = f.install(f.target);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read_file(f.target), FakeRelease::program_script("0.3.13"));
  EXPECT_EQ(f.names(), (std::vector<std::string>{"larkspire", "larkspire.previous"}));
}

TEST(RollbackRunner, NoPreviousVersionChangesNothing) {
  InstallFixture f;
  ProcessProbe probe;
  const std::string want =
      "There is no previous version to go back to (" + previous_path(f.target).string() + " does not exist).";
  auto r = rollback_runner(f.target, probe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), want);
  // A directory under the previous name must get the same answer as no entry at all, and must be
  // left where it is.
  fs::create_directory(previous_path(f.target));
  r = rollback_runner(f.target, probe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), want);
  EXPECT_EQ(read_file(f.target), f.old_program);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"larkspire", "larkspire.previous"}));
}

// Each rollback trades the two files, so the first gives 0.3.12, the second 0.3.13 again, and
// neither version is lost.
TEST(RollbackRunner, TwoRollbacksReturnToTheStart) {
  InstallFixture f;
  ASSERT_TRUE(f.install(f.target));
  ProcessProbe probe;
  auto r = rollback_runner(f.target, probe);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "larkspire 0.3.12");
  EXPECT_EQ(read_file(previous_path(f.target)), FakeRelease::program_script("0.3.13"));
  r = rollback_runner(f.target, probe);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "larkspire 0.3.13");
  EXPECT_EQ(f.names(), (std::vector<std::string>{"larkspire", "larkspire.previous"}));
}

TEST(RollbackRunner, UnrunnableRestoredProgramStillSucceeds) {
  InstallFixture f;
  write_file(previous_path(f.target), "not a program");  // 0644: cannot be started
  ProcessProbe probe;
  auto r = rollback_runner(f.target, probe);
  ASSERT_TRUE(r) << r.error().to_string();
  // The swap counts as done although the restored file cannot report a version, so the result is a
  // success with empty text.
  EXPECT_EQ(*r, "");
  EXPECT_EQ(read_file(f.target), "not a program");
  EXPECT_EQ(read_file(previous_path(f.target)), f.old_program);
}

TEST(ProbeText, DetailAndVersionWord) {
  EXPECT_EQ(probe_output_text({0, "  larkspire 0.3.13\r\n", ""}), "larkspire 0.3.13");
  // Standard output is blank here, so the detail is the first line of standard error that has
  // text, with its surrounding white space removed.
  EXPECT_EQ(probe_failure_detail({1, " \n", "\n first\r\nsecond\n"}), "first");
  EXPECT_EQ(probe_failure_detail({1, "", ""}), "");
  EXPECT_TRUE(probe_shows_version({0, "larkspire 0.3.13\n", ""}, "0.3.13"));
  // The right version is not enough; the exit status has to be 0 as well.
  EXPECT_FALSE(probe_shows_version({1, "larkspire 0.3.13\n", ""}, "0.3.13"));
  // "0.3.13-beta" is a single word, so a pre-release does not pass for the release.
  EXPECT_FALSE(probe_shows_version({0, "larkspire 0.3.13-beta\n", ""}, "0.3.13"));
}

// ---- the real probe: programs started through common/proc ----

fs::path stub_program(const fs::path& dir, std::string_view name, std::string_view body) {
  const fs::path p = dir / name;
  write_file(p, "#!/bin/sh\n" + std::string(body));
  // A newly written file is not executable, so the mode has to be set before the probe can start
  // it.
  fs::permissions(p, fs::perms(0755));
  return p;
}

TEST(ProcessProbe, CapturesBothStreamsWithoutTheDisplay) {
  ::setenv("DISPLAY", ":7", 1);
  ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  const fs::path dir = lk::testing::make_temp_dir("probe");
  // The script prints its first argument and both display variables, and `read x` would hold it up
  // if standard input stayed open without data.
  const fs::path p = stub_program(dir, "larkspire",
                                  "echo \"larkspire $1 [$DISPLAY$WAYLAND_DISPLAY]\"\necho oops >&2\nread x\nexit 3\n");
  auto out = ProcessProbe().probe_version(p);
  ASSERT_TRUE(out) << out.error().to_string();
  // Empty brackets prove that the two variables set above did not reach the program. Exit status 3
  // comes back as part of the output, not as an error.
  EXPECT_EQ(*out, (ProbeOutput{3, "larkspire --version []\n", "oops\n"}));
}

TEST(ProcessProbe, ProgramThatNeverAnswersIsKilled) {
  const fs::path dir = lk::testing::make_temp_dir("probe");
  // `exec` replaces the shell, so the sleeping program is the started process itself and no child
  // of it is left over.
  const fs::path p = stub_program(dir, "larkspire", "exec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  auto out = ProcessProbe(std::chrono::milliseconds(300)).probe_version(p);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), kProbeTimeoutText);
  // Ten seconds lies well below the 30 second sleep, so passing shows that the program was stopped
  // and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ProcessProbe, FileStillOpenForWritingStartsAfterRetries) {
  const fs::path dir = lk::testing::make_temp_dir("probe");
  const fs::path p = stub_program(dir, "larkspire", "echo larkspire 0.3.13\n");
  // Linux can refuse to start a file that is open for writing ("text file busy"), so this
  // descriptor makes the first attempts fail.
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Closing after 200 ms from another thread lets the probe meet the busy file first and then
  // succeed on a later try.
  std::thread closer([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
  });
  auto out = ProcessProbe().probe_version(p);
  // Joined before the checks, because a failing `ASSERT_TRUE` returns at once and destroying a
  // thread that is still joinable ends the program.
  closer.join();
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->out, "larkspire 0.3.13\n");
}

TEST(ProcessProbe, InstallRunsTheNewProgramWithTheOldMode) {
  // A download is created 0600; only the mode taken from the old program lets it start.
  InstallFixture f;
  ProcessProbe probe;
  InstallOptions options{&probe};
  auto r = f.install(f.target, std::move(options));
  ASSERT_TRUE(r) << r.error().display();
  // Probed once more under its final name, since the rename carries the copied mode along with the
  // file.
  auto out = probe.probe_version(f.target);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(probe_output_text(*out), "larkspire 0.3.13");
}

}  // namespace
}  // namespace lk::update
