// A stand-in program for tests: a shell script in a temporary folder put first on PATH, with
// files beside it that the script reads its answers from and appends its log lines to.
//
// Test-only; one per test process (it changes PATH before any thread of the test runs).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/hermetic.hpp"

namespace lk::testing {

class PathScript {
 public:
  PathScript(const std::string& name, const std::string& script) : dir_(make_temp_dir(name)) {
    write_file(dir_ / name, script);
    std::filesystem::permissions(dir_ / name, std::filesystem::perms(0755));
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  // Writes a file beside the script.
  void put(const std::string& file, const std::string& text) const { write_file(dir_ / file, text); }
  // The lines of a file beside the script; none while it does not exist.
  std::vector<std::string> lines(const std::string& file) const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir_ / file)) return out;
    const std::string text = read_file(dir_ / file);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
    return out;
  }

  // Leaves the stand-in, and every program of the usual folders, off PATH altogether.
  static void remove_from_path() { ::setenv("PATH", make_temp_dir("nopath").c_str(), 1); }

 private:
  std::filesystem::path dir_;
};

}  // namespace lk::testing
