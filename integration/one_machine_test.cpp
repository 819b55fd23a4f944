// The README's "Try it on one machine" steps, run as a user would, in the test's own home: the
// stand-in web service on a free port, `larkspire pair`, `larkspire run`, the sample export
// copied into ~/Practice, `larkspire status`, and Ctrl-C. Real time passes here: the service
// lets a new file settle for 15 s before it uploads it.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "common/proc/proc.hpp"
#include "testing/hermetic.hpp"
#include "testing/eventually.hpp"
#include "testing/output_lines.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

lk::proc::Command larkspire(std::vector<std::string> args) {
  lk::proc::Command c;
  c.program = LK_LARKSPIRE;
  c.args = std::move(args);
  c.out = lk::proc::Stdio::pipe;
  c.err = lk::proc::Stdio::pipe;
  return c;
}

// The service's folder and status, read every 100 ms.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit) {
  return lk::testing::eventually(pred, limit, 100ms);
}

TEST(OneMachine, TheReadmeWalkthroughUploadsTheSample) {
  const fs::path home = lk::testing::sandbox().home;
  const fs::path store = lk::testing::make_temp_dir("uploads");

  lk::proc::Command stand_in;
  stand_in.program = LK_STAND_IN;
  stand_in.args = {"--store", store.string(), "--port", "0"};
  stand_in.out = lk::proc::Stdio::pipe;
  auto server = lk::proc::spawn(stand_in);
  ASSERT_TRUE(server) << server.error().to_string();
  lk::testing::OutputLines said(server->take_stdout());
  const auto first = said.next(30s);
  ASSERT_TRUE(first) << "the stand-in printed no address";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*first, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) << *first;
  const std::string url = m[0];
  // The README's `kill -USR1 <its pid>` takes the process id from this line.
  EXPECT_NE(first->find("(process " + std::to_string(server->pid()) + ")"), std::string::npos) << *first;

  // The stand-in approves at once; the matching band confirms without a question.
  auto paired = lk::proc::run(larkspire({"pair", "--server", url, "--expect-band", "The Wrens"}), 60s);
  ASSERT_TRUE(paired) << paired.error().to_string();
  EXPECT_EQ(paired->status.code, 0) << paired->err;
  EXPECT_TRUE(paired->out.ends_with("Paired to The Wrens. Uploads are enabled.\n")) << paired->out;

  auto run = lk::proc::spawn(larkspire({"run"}));
  ASSERT_TRUE(run) << run.error().to_string();
  const fs::path practice = home / "Practice";
  ASSERT_TRUE(eventually([&] { return fs::is_directory(practice); }, 60s)) << "the service made no Practice folder";
  auto status = [] {
    auto r = lk::proc::run(larkspire({"status"}), 60s);
    return r ? r->out : r.error().to_string();
  };
  ASSERT_TRUE(eventually([&] { return status().find("watching:   " + practice.string()) != std::string::npos; }, 30s))
      << status();

  const fs::path sample = LK_SAMPLE;
  fs::copy_file(sample, practice / sample.filename());

  // One line for the upload, naming the file the stand-in stored.
  const auto line = said.next(120s);
  ASSERT_TRUE(line) << "no upload arrived";
  const std::string expected = "received " + sample.filename().string() + " (" +
                               std::to_string(fs::file_size(sample)) + " bytes) -> ";
  ASSERT_TRUE(line->starts_with(expected)) << *line;
  EXPECT_EQ(lk::testing::read_file(line->substr(expected.size())), lk::testing::read_file(sample));

  EXPECT_TRUE(eventually([&] { return status().find("files:      done=1\n") != std::string::npos; }, 30s)) << status();

  ASSERT_EQ(::kill(run->pid(), SIGINT), 0);
  auto ended = run->wait(60s);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(ended->status.code, 0) << ended->err;

  ASSERT_EQ(::kill(server->pid(), SIGINT), 0);
  auto stopped = server->wait(30s);
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(stopped->status.code, 0);
}

// The README names the programs where the Release build (build/) puts them: the same places in
// the build folder as the programs this test runs.
TEST(OneMachine, TheReadmeNamesTheBuiltPrograms) {
  const std::string readme = lk::testing::read_file(LK_README);
  for (const char* program : {LK_STAND_IN, LK_LARKSPIRE, LK_WINDOW_PROGRAM}) {
    const std::string named = "build/" + fs::relative(program, LK_BUILD_DIR).generic_string();
    bool found = false;
    for (const char* after : {" ", "`", "\n"}) found = found || readme.find(named + after) != std::string::npos;
    EXPECT_TRUE(found) << named << " is not in the README";
  }
}

}  // namespace
