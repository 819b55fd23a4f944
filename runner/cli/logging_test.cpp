/*
 * Checks the logging set-up through its real effects: files in the data folder and text arriving
 * on a pseudo-terminal. Rotation is tried on files of chosen sizes and then with 2,400 numbered
 * lines, where a lost line shows as a gap. The colour cases put standard error on a terminal and
 * read it back from the master side. Environment variables have to be set before `init_logging`,
 * which reads them once during the call.
 */
#include "runner/cli/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "runner/state/dirs.hpp"
#include "testing/hermetic.hpp"

namespace lk::cli {
namespace {

namespace fs = std::filesystem;

fs::path log_path() { return state::dirs_for_name(state::kProgramName)->data / "runner.log"; }

TEST(CliLogging, FilterFromTheEnvironmentOrTheDefault) {
  const log::Filter info{{{"", log::Level::Info}}};
  const log::Filter warn{{{"", log::Level::Warn}}};
  ::unsetenv(kLogFilterVariable);
  EXPECT_EQ(log_filter_from_env(true), info);
  EXPECT_EQ(log_filter_from_env(false), warn);
  // Each value is refused for its own reason: an unknown word, empty text, a good directive next
  // to a bad one, and a byte that is not UTF-8. One bad directive therefore discards the whole
  // list.
  for (const char* bad : {"bogus", "", "info,nope", "larkspire=\xff"}) {
    ::setenv(kLogFilterVariable, bad, 1);
    EXPECT_EQ(log_filter_from_env(true), info) << bad;
    EXPECT_EQ(log_filter_from_env(false), warn) << bad;
  }
  ::setenv(kLogFilterVariable, "debug,larkspire::upload=off", 1);
  EXPECT_EQ(log_filter_from_env(false),
            (log::Filter{{{"", log::Level::Debug}, {"larkspire::upload", log::Level::Off}}}));
}

TEST(CliLogging, RotatesOnlyAboveOneMebibyte) {
  const fs::path p = log_path();
  const fs::path older = p.string() + ".1";
  // Exactly at the limit, so nothing moves and the earlier "old generation" survives.
  lk::testing::write_file(p, std::string(kLogRotateAbove, 'a'));
  lk::testing::write_file(older, "old generation");
  auto fd = rotate_log(p);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(fs::file_size(p), kLogRotateAbove);
  EXPECT_EQ(lk::testing::read_file(older), "old generation");

  // One byte more, 1,048,577, is enough to move the file and replace the older one.
  lk::testing::write_file(p, std::string(kLogRotateAbove + 1, 'b'));
  fd = rotate_log(p);
  ASSERT_TRUE(fd);
  // The descriptor must belong to the new empty file, not the renamed one; the read below finds
  // just these two bytes.
  ASSERT_EQ(::write(*fd, "x\n", 2), 2);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);
  EXPECT_EQ(lk::testing::read_file(p), "x\n");
  EXPECT_EQ(fs::file_size(older), kLogRotateAbove + 1);
}

// The numbers of the lines "... line N ..." in a log file, in file order.
std::vector<int> line_numbers(const fs::path& p) {
  std::vector<int> out;
  std::istringstream in(lk::testing::read_file(p));
  for (std::string l; std::getline(in, l);) {
    const auto at = l.find(": line ");
    if (at != std::string::npos) out.push_back(std::stoi(l.substr(at + 7)));
  }
  return out;
}

// A service that runs for months must not fill the disk with its log: whenever the lines
// written take runner.log past the limit it is moved aside, keeping one previous file, and no
// line is lost at the change.
TEST(CliLogging, TheServiceLogRotatesWhileRunningKeepingOnePreviousFile) {
  ::unsetenv(kLogFilterVariable);
  init_logging(true);
  auto& log = log::logger("larkspire::daemon");
  const fs::path p = log_path();
  const fs::path older = p.string() + ".1";
  // With more than 1,000 bytes a line, 1,200 lines are enough to pass the limit of 1,048,576 once,
  // and 2,400 lines to pass it twice.
  const std::string filler(1000, 'x');
  // Joins the older file's numbers to the current file's and requires steps of exactly one, so a
  // line lost, repeated or reordered at the move fails the test.
  auto expect_contiguous = [&](int last) {
    std::vector<int> all = line_numbers(older);
    const std::vector<int> current = line_numbers(p);
    all.insert(all.end(), current.begin(), current.end());
    ASSERT_FALSE(current.empty());
    EXPECT_EQ(all.back(), last);
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1) << i;
  };

  for (int i = 0; i < 1200; ++i) log.info("line {} {}", i, filler);
  ASSERT_TRUE(fs::exists(older));
  EXPECT_GT(fs::file_size(older), kLogRotateAbove);
  // A line is a little over 1,000 bytes, so the moved file may exceed the limit by about one line
  // and no more.
  EXPECT_LT(fs::file_size(older), kLogRotateAbove + 2000);  // moved right after the line that passed
  EXPECT_LE(fs::file_size(p), kLogRotateAbove);
  EXPECT_EQ(line_numbers(older).front(), 0);
  expect_contiguous(1199);

  // Past the limit again: the first generation gives way; still one previous file.
  for (int i = 1200; i < 2400; ++i) log.info("line {} {}", i, filler);
  EXPECT_GT(line_numbers(older).front(), 0);
  EXPECT_GT(fs::file_size(older), kLogRotateAbove);
  EXPECT_LE(fs::file_size(p), kLogRotateAbove);
  expect_contiguous(2399);
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(p.parent_path()))
    if (e.path().filename().string().starts_with("runner.log")) logs.push_back(e.path().filename().string());
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, (std::vector<std::string>{"runner.log", "runner.log.1"}));
}

TEST(CliLogging, CreatesTheFolderOrGivesNoFile) {
  const fs::path p = log_path();
  // The case needs a home where no log folder exists yet; otherwise its creation would go
  // untested.
  EXPECT_FALSE(fs::exists(p.parent_path()));
  auto fd = rotate_log(p);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_TRUE(fs::exists(p));
  // A file where the folder should be: CI runs as root, so permission bits would stop nothing.
  const fs::path blocked = lk::testing::sandbox().root / "blocked";
  lk::testing::write_file(blocked, "a file");
  EXPECT_FALSE(rotate_log(blocked / "sub" / "runner.log"));
}

// Standard error on a pseudo-terminal for the rest of the test; returns the master side.
int stderr_on_terminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  ::grantpt(master);
  ::unlockpt(master);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  ::dup2(slave, STDERR_FILENO);
  ::close(slave);
  // Nothing here restores standard error, and closing the master is left to the caller.
  return master;
}

std::string read_available(int fd) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // Gives up once 200 ms pass with nothing to read; the checks that expect silence rely on this
  // wait.
  while (::poll(&p, 1, 200) > 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(CliLogging, ServiceLogsToRunnerLogWithoutColourEvenOnATerminal) {
  const int master = stderr_on_terminal();
  ::unsetenv("NO_COLOR");
  ::unsetenv(kLogFilterVariable);
  init_logging(true);
  log::logger("larkspire::daemon").info("hello from the service");
  log::logger("larkspire::daemon").debug("not at the default level");
  const std::string text = lk::testing::read_file(log_path());
  EXPECT_NE(text.find(" info larkspire::daemon: hello from the service\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("not at the default"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(read_available(master).find("hello"), std::string::npos);
  ::close(master);
}

TEST(CliLogging, ServiceWithoutALogFileUsesStandardError) {
  const int master = stderr_on_terminal();
  ::setenv("NO_COLOR", "", 1);
  ::unsetenv(kLogFilterVariable);
  // A file in place of the data folder.
  lk::testing::write_file(state::dirs_for_name(state::kProgramName)->data, "not a folder");
  // The colour rule holds for this fallback too: NO_COLOR is empty but set, so no escape sequence
  // may reach the terminal.
  init_logging(true);
  log::logger("larkspire").info("to standard error");
  const std::string seen = read_available(master);
  EXPECT_NE(seen.find("larkspire: to standard error"), std::string::npos) << seen;
  EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
  ::close(master);
}

TEST(CliLogging, ForegroundColoursOnlyOnATerminalWithoutNoColor) {
  const int master = stderr_on_terminal();
  ::unsetenv("NO_COLOR");
  ::setenv(kLogFilterVariable, "bogus", 1);
  // The unusable filter value gives the foreground default "warn", which is why the info line
  // below must not appear.
  init_logging(false);
  log::logger("larkspire").warn("coloured");
  log::logger("larkspire").info("below the default warn");
  const std::string seen = read_available(master);
  EXPECT_NE(seen.find("\x1b["), std::string::npos) << seen;
  EXPECT_NE(seen.find("coloured"), std::string::npos);
  EXPECT_EQ(seen.find("below the default"), std::string::npos);
  EXPECT_FALSE(fs::exists(log_path()));
  ::close(master);
}

}  // namespace
}  // namespace lk::cli
