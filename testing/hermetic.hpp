// The hermetic test environment.
//
// Every test program links testing/test_main.cpp, which gives each test its own temporary
// folder and points HOME and the XDG folders into it before the test starts (and removes it
// afterwards), so no test ever reads or writes the real user's files. Tests run one per
// process under CTest, so changing the environment here is safe.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace lk::testing {

struct Sandbox {
  std::filesystem::path root;         // the test's own temporary folder
  std::filesystem::path home;         // root/home, also $HOME
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME
  std::filesystem::path state_home;   // $XDG_STATE_HOME
  std::filesystem::path data_home;    // $XDG_DATA_HOME
};

// The current test's sandbox (valid between the test's start and end).
const Sandbox& sandbox();

// A fresh empty folder inside the sandbox.
std::filesystem::path make_temp_dir(const std::string& prefix = "t");

// Writes `contents` to `path`, creating parent folders; aborts the test on failure.
void write_file(const std::filesystem::path& path, std::string_view contents);
std::string read_file(const std::filesystem::path& path);

// Everything written so far to a temporary stream (such as std::tmpfile()), from its start.
std::string stream_contents(std::FILE* f);

// Runs `body` in a forked child that, when this process is root, first drops to the
// unprivileged user "nobody" (root ignores permission bits, so refused-access tests must run
// as somebody else). Returns the child's exit status (body's return value), or -1 when it
// died from a signal.
int run_unprivileged(const std::function<int()>& body);

// The uid/gid the child of run_unprivileged runs as.
unsigned unprivileged_uid();
unsigned unprivileged_gid();

}  // namespace lk::testing
