/*
 * Gives each test a private folder tree through a GoogleTest listener, and offers file and process
 * helpers that work inside it. The listener fills g_sandbox when a test starts and clears it when
 * the test ends; sandbox and make_temp_dir read it, so they are meant to be called between those
 * two points.
 */
#include "testing/hermetic.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace lk::testing {
namespace {

Sandbox g_sandbox;

class HermeticListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lk-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place and returns a pointer into tmpl, so the string
    // must be writable and outlive the copy into s.root.
    char* made = mkdtemp(tmpl.data());
    if (!made) std::abort();
    Sandbox s;
    s.root = made;
    s.home = s.root / "home";
    s.config_home = s.home / ".config";
    s.state_home = s.home / ".local/state";
    s.data_home = s.home / ".local/share";
    for (const auto& p : {s.config_home, s.state_home, s.data_home}) std::filesystem::create_directories(p);
    setenv("HOME", s.home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", s.config_home.c_str(), 1);
    setenv("XDG_STATE_HOME", s.state_home.c_str(), 1);
    setenv("XDG_DATA_HOME", s.data_home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (s.home / ".cache").c_str(), 1);
    // This folder and .cache are only named here; the loop above does not create them.
    setenv("XDG_RUNTIME_DIR", (s.root / "run").c_str(), 1);
    unsetenv("XDG_DOCUMENTS_DIR");
    unsetenv("LARKSPIRE_LOG");
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                          "NO_PROXY", "no_proxy"})
      unsetenv(v);
    g_sandbox = s;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ec;
    if (!g_sandbox.root.empty()) {
      // Give back any write bits a test took away so the whole tree can go.
      for (auto it = std::filesystem::recursive_directory_iterator(
               g_sandbox.root, std::filesystem::directory_options::skip_permission_denied, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Removing an entry needs write access to its folder, not to the entry itself, so only
        // folders are changed. Symlinks are skipped because the change would follow them to a
        // target that may lie outside the sandbox.
        if (it->is_directory(ec) && !it->is_symlink(ec))
          std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                       std::filesystem::perm_options::add, ec);
      }
      std::filesystem::remove_all(g_sandbox.root, ec);
    }
    g_sandbox = {};
  }
};

}  // namespace

const Sandbox& sandbox() { return g_sandbox; }

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (g_sandbox.root / (prefix + "-XXXXXX")).string();
  char* made = mkdtemp(tmpl.data());
  if (!made) std::abort();
  return made;
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  ASSERT_TRUE(f.good()) << "writing " << path;
}

std::string read_file(const std::filesystem::path& path) {
  // A file that can't be opened reads as "", the same as an empty one.
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned unprivileged_uid() {
  if (geteuid() != 0) return geteuid();
  struct passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}
unsigned unprivileged_gid() {
  if (geteuid() != 0) return getegid();
  struct passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_gid : 65534;
}

int run_unprivileged(const std::function<int()>& body) {
  unsigned uid = unprivileged_uid(), gid = unprivileged_gid();
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0) {
      // The order matters: after setuid the process may no longer change its groups. Status 120
      // means the drop failed and body did not run.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
    }
    // _exit skips exit handlers and stdio flushing, so the child doesn't repeat the parent's
    // buffered output. Only the low 8 bits survive: a body returning 256 is seen as 0.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string stream_contents(std::FILE* f) {
  // Pushes buffered writes out before going back to the start; reading to the end leaves the
  // position there for later writes.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

}  // namespace lk::testing

// Registered from test_main.cpp.
void lk_install_hermetic_listener() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new lk::testing::HermeticListener);
}
