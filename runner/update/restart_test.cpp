/*
 * Checks the systemd calls against a scripted `systemctl`, comparing both the answers and the
 * exact argument lines that were logged. Each test sets PATH and, where it matters, INVOCATION_ID
 * for itself, because both belong to the whole process and outlast a test. Timing tests use delays
 * in the script and shortened limits, so a wrong wait shows up as a slow or failing test.
 */
#include "runner/update/restart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <thread>

#include "runner/update/systemctl_stub_testing.hpp"

namespace lk::update {
namespace {

using testing::SystemctlStub;
using namespace std::chrono_literals;

const std::string kIsActive = "--user is-active --quiet larkspire";
const std::string kShow = "--user show -p MainPID --value larkspire";
const std::string kRestart = "--user restart larkspire";

// Collects written lines in memory. The writer holds a pointer to this object, so the object must
// outlive it.
struct Lines {
  std::string text;
  LineWriter writer() {
    return [this](std::string_view line) -> Result<> {
      text += std::string(line) + "\n";
      return {};
    };
  }
};

TEST(IsSystemdService, UnsetInvocationIdStartsNothing) {
  SystemctlStub stub;
  // The stub would give the matching id, so a false answer can only come from the missing
  // variable.
  stub.set_show(std::to_string(::getpid()) + "\n");
  ::unsetenv("INVOCATION_ID");
  EXPECT_FALSE(is_systemd_service());
  EXPECT_TRUE(stub.log().empty());
}

TEST(IsSystemdService, AnswersFromTheUnitsMainProcess) {
  const std::string own = std::to_string(::getpid());
  const struct {
    const char* name;
    std::string show;
    bool want;
  } cases[] = {
      {"own id and a line feed", own + "\n", true},
      {"own id with spaces", "  " + own + " \n", true},
      {"another process", std::to_string(::getpid() + 1) + "\n", false},
      {"unit not running", "0\n", false},
      {"leading zero", "0" + own + "\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SystemctlStub stub;
    stub.set_show(c.show);
    ::setenv("INVOCATION_ID", "", 1);  // set, even empty, counts
    EXPECT_EQ(is_systemd_service(), c.want) << c.name;
    EXPECT_EQ(stub.log(), std::vector<std::string>{kShow}) << c.name;
  }
}

TEST(IsSystemdService, NoToolOrNoAnswerIsFalse) {
  ::setenv("INVOCATION_ID", "abc", 1);
  {
    SystemctlStub stub;
    // The 30-second delay is far beyond the 300 ms limit, and the 5-second bound proves that the
    // query was cut off and not waited out.
    stub.set_show(std::to_string(::getpid()) + "\n", "30");  // right answer, too late
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(is_systemd_service(SystemctlLimits{300ms, 300ms}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  SystemctlStub::remove_from_path();
  EXPECT_FALSE(is_systemd_service());
}

TEST(RestartAfterUpdate, WithoutAnActiveUnitPrintsTheSignInSentence) {
  SystemctlStub stub;
  Lines out;
  ASSERT_TRUE(restart_after_update(out.writer()));
  EXPECT_EQ(out.text, std::string(kSignInSentence) + "\n");
  EXPECT_EQ(stub.log(), std::vector<std::string>{kIsActive});

  // A missing tool gives the same outcome as an inactive unit: the sentence is written and the
  // call succeeds.
  SystemctlStub::remove_from_path();
  Lines none;
  ASSERT_TRUE(restart_after_update(none.writer()));
  EXPECT_EQ(none.text, std::string(kSignInSentence) + "\n");
}

TEST(RestartAfterUpdate, RestartsAnActiveUnit) {
  SystemctlStub stub;
  stub.set_active(true);
  Lines out;
  ASSERT_TRUE(restart_after_update(out.writer()));
  EXPECT_EQ(out.text, "Restarted the runner.\n");
  EXPECT_EQ(stub.log(), (std::vector<std::string>{kIsActive, kRestart}));
}

// In the second case the script would exit with 0 after 30 seconds, but the 500 ms limit ends it
// first. Nothing may be written in either case, so no success line precedes the error.
TEST(RestartAfterUpdate, FailedRestartIsTheError) {
  const struct {
    const char* name;
    int status;
    const char* delay;
    std::string want;
  } cases[] = {
      {"status 1", 1, "0", "restarting the runner: systemctl exited with status 1"},
      {"past the limit", 0, "30", "restarting the runner: systemctl did not finish in 120 seconds"},
  };
  for (const auto& c : cases) {
    SystemctlStub stub;
    stub.set_active(true);
    stub.set_restart(c.status, c.delay);
    Lines out;
    auto r = restart_after_update(out.writer(), SystemctlLimits{5s, 500ms});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.want) << c.name;
    EXPECT_EQ(out.text, "") << c.name;
  }
}

// The stub starts out inactive, so the sign-in sentence is the line that fails. Its error comes
// back bare, without the restart context.
TEST(RestartAfterUpdate, WriteFailureIsTheError) {
  SystemctlStub stub;
  auto r = restart_after_update([](std::string_view) -> Result<> { return fail_os(EPIPE); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Broken pipe (os error 32)");
}

// Children of this process still in the process table (a zombie included).
int own_children() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes, and processes that vanish during the scan, have no
    // readable stat line and are passed over.
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself contain spaces or ")", so the fields
    // are read after the last one. From "12 (a) b) S 7" the scan takes state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) ++n;
  }
  return n;
}

TEST(RestartService, StartsWithoutWaitingAndLeavesNoZombie) {
  SystemctlStub stub;
  // The script logs first and then lingers for a second, so returning within 900 ms shows that
  // nobody waited for it.
  stub.set_no_block_delay("1");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(restart_service());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // not waited for
  // The call may return before the script has run, so its log line is awaited for up to two
  // seconds.
  for (int i = 0; i < 200 && stub.log().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stub.log(), std::vector<std::string>{"--user --no-block restart larkspire"});
  // A finished child stays listed until it is reaped, so reaching zero proves that the background
  // reaping took place.
  int children = own_children();
  for (int i = 0; i < 500 && children > 0; ++i) {
    std::this_thread::sleep_for(10ms);
    children = own_children();
  }
  EXPECT_EQ(children, 0);
}

TEST(RestartService, MissingToolFailsAtOnce) {
  SystemctlStub::remove_from_path();
  auto r = restart_service();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lk::update
