// Test fixtures of the Bitwig session care's tests: file times and a stub "bitwig-studio".
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "testing/hermetic.hpp"

namespace lk::proglink::testing {

// Sets the last-write (and access) time of `p` itself, links not followed.
inline void set_mtime(const std::filesystem::path& p, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Puts a stub "bitwig-studio" first on PATH that writes its argument count and then each
// argument, one per line, to `out` (whole, by a rename).
inline void install_bitwig_stub(const std::filesystem::path& out) {
  const std::filesystem::path bin = lk::testing::make_temp_dir("bin");
  lk::testing::write_file(bin / "bitwig-studio", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + out.string() +
                                                     ".tmp\"\nmv \"" + out.string() + ".tmp\" \"" + out.string() +
                                                     "\"\n");
  std::filesystem::permissions(bin / "bitwig-studio", std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
}

// The file's contents once it exists (the stub runs detached), or none after 5 s.
inline std::optional<std::string> wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(p)) return lk::testing::read_file(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace lk::proglink::testing
