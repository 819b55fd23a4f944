/*
 * Tests the watcher on real temporary folders with real inotify events. A typical test creates a
 * watcher and its channel, registers a folder, changes files and reads the reported paths back.
 * Since reports come from another thread, a check for a path polls against a deadline, while a
 * check that a path is absent first waits for a later marker and then for silence.
 */
#include "runner/daemon/watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "testing/hermetic.hpp"

namespace lk::daemon {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::write_file;

struct Watched {
  std::unique_ptr<FolderWatcher> watcher;
  async::MpscReceiver<fs::path> paths;
};

// The sender moves into the watcher and no copy is kept here, so destroying the watcher can close
// the channel.
Watched make_watcher() {
  auto [tx, rx] = async::mpsc_channel<fs::path>();
  auto w = FolderWatcher::create(std::move(tx));
  EXPECT_TRUE(w.has_value());
  return {std::move(*w), std::move(rx)};
}

// Collects reported paths until `want` was seen or 5 s passed; true when it was.
bool wait_for(async::MpscReceiver<fs::path>& rx, const fs::path& want, std::set<fs::path>* seen = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<fs::path> p;
    if (rx.try_recv(p) == async::MpscReceiver<fs::path>::State::Value) {
      // Recorded before the comparison, so the set includes the wanted path as well as those ahead
      // of it.
      if (seen) seen->insert(*p);
      if (*p == want) return true;
      // Skips the sleep, so a backlog is read without delay.
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Everything reported within `quiet` of the last report.
std::set<fs::path> drain(async::MpscReceiver<fs::path>& rx, std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
  std::set<fs::path> out;
  auto until = std::chrono::steady_clock::now() + quiet;
  while (std::chrono::steady_clock::now() < until) {
    std::optional<fs::path> p;
    if (rx.try_recv(p) == async::MpscReceiver<fs::path>::State::Value) {
      out.insert(*p);
      // Each report restarts the wait: with 200 ms, reports at 0, 150 and 300 ms keep the loop
      // going until 500 ms.
      until = std::chrono::steady_clock::now() + quiet;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return out;
}

TEST(FolderWatcher, ReportsWritesTouchesAndRemovals) {
  const fs::path dir = make_temp_dir("watched");
  // Written before the watch starts, so the touch further down is the only thing that can report
  // it.
  write_file(dir / "before.dawproject", "x");
  auto w = make_watcher();
  ASSERT_TRUE(w.watcher->watch(dir, false));

  write_file(dir / "take.dawproject", "zip");
  EXPECT_TRUE(wait_for(w.paths, dir / "take.dawproject"));
  // A touch changes only the times: reported as an attribute change.
  fs::last_write_time(dir / "before.dawproject", fs::file_time_type::clock::now());
  EXPECT_TRUE(wait_for(w.paths, dir / "before.dawproject"));
  fs::rename(dir / "take.dawproject", dir / "renamed.dawproject");
  // The rename reports the old name too; the wait reads past it.
  EXPECT_TRUE(wait_for(w.paths, dir / "renamed.dawproject"));
  fs::remove(dir / "renamed.dawproject");
  // The rename's report of this path was already consumed above, so this one has to come from the
  // removal.
  EXPECT_TRUE(wait_for(w.paths, dir / "renamed.dawproject"));
}

TEST(FolderWatcher, PlainFolderIgnoresItsSubFolders) {
  const fs::path dir = make_temp_dir("plain");
  fs::create_directories(dir / "sub");
  auto w = make_watcher();
  ASSERT_TRUE(w.watcher->watch(dir, false));
  write_file(dir / "sub" / "deep.dawproject", "x");
  // Written after the deep file. inotify keeps events in order, so a report of the deep file would
  // arrive ahead of this marker and land in the set.
  write_file(dir / "marker", "x");
  std::set<fs::path> seen;
  ASSERT_TRUE(wait_for(w.paths, dir / "marker", &seen));
  seen.merge(drain(w.paths));
  EXPECT_FALSE(seen.count(dir / "sub" / "deep.dawproject"));
}

TEST(FolderWatcher, StemsFolderAtEveryDepthIncludingFoldersMadeLater) {
  const fs::path dir = make_temp_dir("stems");
  fs::create_directories(dir / "old" / "deeper");
  auto w = make_watcher();
  ASSERT_TRUE(w.watcher->watch(dir, true));

  write_file(dir / "old" / "deeper" / "a.wav", "x");
  EXPECT_TRUE(wait_for(w.paths, dir / "old" / "deeper" / "a.wav"));
  // A song folder made after the watch started, with a track written at once.
  fs::create_directories(dir / "Song 2" / "takes");
  // The thread may not be watching the new folders yet. If it is late, the listing of the new
  // sub-tree reports the file; if not, its own event does.
  write_file(dir / "Song 2" / "takes" / "b.wav", "x");
  EXPECT_TRUE(wait_for(w.paths, dir / "Song 2" / "takes" / "b.wav"));
  // Once b.wav was reported, its folder is already watched, so this file tests the ordinary event
  // path.
  write_file(dir / "Song 2" / "takes" / "c.wav", "x");
  EXPECT_TRUE(wait_for(w.paths, dir / "Song 2" / "takes" / "c.wav"));
}

TEST(FolderWatcher, FollowsLinksAndWatchesEachFolderOnce) {
  const fs::path dir = make_temp_dir("linked");
  const fs::path real = make_temp_dir("real");
  // The walk from dir watches real as dir/link, finds loop inside it, gets back the descriptor of
  // dir, which is already in the map, and stops there.
  fs::create_directory_symlink(real, dir / "link");
  fs::create_directory_symlink(dir, real / "loop");  // a cycle must not recurse forever
  auto w = make_watcher();
  ASSERT_TRUE(w.watcher->watch(dir, true));
  // Succeeds without a new watch; the folder keeps the name it was first registered under.
  ASSERT_TRUE(w.watcher->watch(real, true));  // the same folder again through another name

  write_file(real / "song.wav", "x");
  std::set<fs::path> seen;
  // Either name is accepted here; the count below checks that just one of them was used.
  EXPECT_TRUE(wait_for(w.paths, dir / "link" / "song.wav", &seen) || seen.count(real / "song.wav"));
  seen.merge(drain(w.paths));
  // One watch per folder: the write is reported under one name, not once per name.
  EXPECT_EQ(seen.count(dir / "link" / "song.wav") + seen.count(real / "song.wav"), 1u);
}

TEST(FolderWatcher, MissingFolderIsRefusedWithTheSystemsText) {
  auto w = make_watcher();
  // The parent exists but the folder does not, which Linux reports as ENOENT, number 2.
  auto r = w.watcher->watch(make_temp_dir("gone") / "missing", false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("(os error 2)"), std::string::npos);
}

TEST(FolderWatcher, DroppingTheWatcherClosesTheChannel) {
  auto w = make_watcher();
  ASSERT_TRUE(w.watcher->watch(make_temp_dir("d"), false));
  // The reset joins the thread and destroys the sender before it returns, so the channel can be
  // checked at once without waiting.
  w.watcher.reset();
  std::optional<fs::path> p;
  EXPECT_EQ(w.paths.try_recv(p), async::MpscReceiver<fs::path>::State::Closed);
}

}  // namespace
}  // namespace lk::daemon
