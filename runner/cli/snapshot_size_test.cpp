// Why `status --watch` reads lines of up to 16 MiB: the service's snapshot line passes 64 KiB
// when its session note lists the most older sessions with long names and keys.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runner/cli/pipe_clients.hpp"
#include "runner/status/snapshot.hpp"

namespace lk::cli {
namespace {

std::size_t line_size_with_items(std::size_t key_bytes, const std::string& name) {
  status::Snapshot s;
  status::SessionNote note;
  note.state = "older";
  for (int i = 0; i < 200; ++i)
    note.items.push_back({"/" + std::string(key_bytes - 5, 'k') + std::to_string(1000 + i), "Reaper", name,
                          1'700'000'000, 3600});
  s.session = note;
  return status::serialize_snapshot(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() + 1;
}

TEST(SnapshotSize, TheLongestOlderSessionListPassesTheTakeLimitButNotTheWatchLimit) {
  // Plain names of 255 bytes and keys of 1 KiB already pass 64 KiB ...
  const std::size_t plain = line_size_with_items(1024, std::string(255, 'n'));
  EXPECT_GT(plain, kTakeLineLimit);
  // ... and paths of the system's longest (4 KiB) with names of control characters, each
  // written as a six-byte escape, stay far below 16 MiB.
  const std::size_t worst = line_size_with_items(4096, std::string(255, '\x01'));
  EXPECT_LT(worst, kWatchLineLimit);
  std::printf("snapshot line: %zu bytes (1 KiB keys), %zu bytes (4 KiB keys, escaped names)\n", plain, worst);
}

}  // namespace
}  // namespace lk::cli
