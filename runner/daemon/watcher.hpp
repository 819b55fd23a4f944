// The folder watcher: reports changed paths of the watched folders into the main loop's
// unbounded path channel.
//
// inotify, read by a thread of its own, so the loop never holds it up and it never waits on
// the loop. Every event of a watched folder sends one path: the entry it names (created,
// written, closed after writing, moved in or out, deleted, attributes or times changed), or
// the folder itself for an event without a name. Several events in a row for one path, as
// read together, are sent once. A send into a closed channel is dropped.
//
// - `watch(folder, recursive)` registers a folder; links are followed. Recursive registers
//   every sub-folder at every depth too, and sub-folders made later as they appear (their
//   entries made before the watch caught up are reported as well). Each folder is watched
//   once, however many links lead to it. A sub-folder the system refuses is logged as
//   "cannot watch {} ({}); relying on periodic rescan" and skipped; the error of the folder
//   itself is returned, its text the system's.
// - A queue overflow loses events silently: the main loop's periodic rescan finds the files.
// - Dropping the watcher stops the thread, closes inotify and drops the channel's sender.
//
// Thread-safety: `watch` may be called from any thread while the watcher thread runs.
#pragma once

#include <filesystem>
#include <memory>

#include "common/async/mpsc.hpp"
#include "common/error/error.hpp"

namespace lk::daemon {

using PathSender = async::MpscSender<std::filesystem::path>;

class FolderWatcher {
 public:
  // Fails with the system's error when inotify or the thread's wake-up cannot be created.
  static Result<std::unique_ptr<FolderWatcher>> create(PathSender paths);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  Result<> watch(const std::filesystem::path& folder, bool recursive);

  struct Impl;

 private:
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lk::daemon
