/*
 * Runs one thread that turns inotify events into paths on a channel. Creation opens the inotify
 * descriptor and an eventfd, then starts the thread; callers add folders from their own threads,
 * and the watcher thread adds sub-folders as they appear. Both sides share the map from watch
 * descriptor to folder, guarded by the mutex. An event carries only a descriptor and a bare name,
 * so the map is what gives it back a full path. Destruction writes to the eventfd, joins the
 * thread and only then closes the descriptors.
 */
#include "runner/daemon/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runner/daemon/daemon_log.hpp"

namespace lk::daemon {
namespace fs = std::filesystem;

namespace {

// IN_MODIFY too: setting only the modified time (a touch of mtime) reports nothing else.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string lossy(const fs::path& p) { return p.string(); }

}  // namespace

struct FolderWatcher::Impl {
  int inotify_fd = -1;
  int wake_fd = -1;
  PathSender paths;
  std::mutex mu;  // guards folders
  struct Folder {
    // The name the folder was first registered under; its events are reported below this name even
    // if another link leads there.
    fs::path path;
    bool recursive = false;
  };
  // inotify returns the same descriptor for the same folder whatever path reaches it, so the key
  // also detects duplicates.
  std::unordered_map<int, Folder> folders;  // by watch descriptor
  std::thread thread;

  explicit Impl(PathSender tx) : paths(std::move(tx)) {}

  ~Impl() {
    // Not joinable when creation failed before the thread started; then only the descriptors that
    // were opened are closed. Otherwise the join must come first, as the thread still polls and
    // reads both.
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // One folder: true when it is newly watched, false when it was watched already.
  Result<bool> add_one(const fs::path& folder, bool recursive) {
    // Held across the system call and the insertion: an event of the new watch could otherwise be
    // looked up before its folder is in the map, and be dropped.
    std::lock_guard lock(mu);
    const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), kMask);
    if (wd < 0) return fail_os(errno);
    auto [it, fresh] = folders.try_emplace(wd, Folder{folder, recursive});
    if (!fresh && recursive) it->second.recursive = true;
    return fresh;
  }

  // The folder's sub-folders at every depth; `report` also sends every entry found (a folder
  // made while the watcher was catching up may already hold files).
  void add_subtree(const fs::path& folder, bool report) {
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    // A folder that has vanished by now just ends the walk.
    if (ec) return;
    for (const auto& entry : it) {
      if (report) paths.send(entry.path());
      std::error_code sec;
      if (!fs::is_directory(entry.path(), sec)) continue;  // follows links
      auto added = add_one(entry.path(), true);
      if (!added) {
        daemon_log().warn("cannot watch {} ({}); relying on periodic rescan", lossy(entry.path()),
                                  added.error().to_string());
        continue;
      }
      // Only a newly watched folder is entered, which is what ends a cycle of links.
      if (*added) add_subtree(entry.path(), report);
    }
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before reading, so a stop request is not held up by a backlog of events.
      if (fds[1].revents) return;
      for (;;) {
        const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
        if (n <= 0) break;  // EAGAIN: drained
        handle(buf, static_cast<std::size_t>(n));
      }
    }
  }

  void handle(const char* buf, std::size_t len) {
    // Kept for one buffer only: the same path in the next read is sent again.
    fs::path previous;
    for (std::size_t off = 0; off + sizeof(inotify_event) <= len;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      // The name field includes its padding, so a 16-byte header with a 16-byte name field moves
      // the offset by 32.
      off += sizeof(inotify_event) + ev.len;
      if (ev.mask & IN_Q_OVERFLOW) continue;  // the periodic rescan catches up
      Folder folder;
      {
        std::lock_guard lock(mu);
        auto it = folders.find(ev.wd);
        if (it == folders.end()) continue;
        // The kernel's last event for a watch that has ended, for instance because the folder was
        // deleted.
        if (ev.mask & IN_IGNORED) {
          folders.erase(it);
          continue;
        }
        // Copied so that the lock can be released here; add_one below takes the same mutex and
        // would deadlock.
        folder = it->second;
      }
      fs::path path = folder.path;
      if (ev.len > 0 && name[0] != '\0') path /= std::string(name, ::strnlen(name, ev.len));
      if (folder.recursive && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
        auto added = add_one(path, true);
        if (!added) {
          daemon_log().warn("cannot watch {} ({}); relying on periodic rescan", lossy(path),
                                    added.error().to_string());
        } else if (*added) {
          // The watch is in place before the listing, so an entry made in between shows up in the
          // listing, as an event, or in both.
          add_subtree(path, true);
        }
      }
      if (path == previous) continue;  // a run of writes to one file is one report
      paths.send(path);
      previous = std::move(path);
    }
  }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because the unique_ptr needs the complete Impl to delete it.
FolderWatcher::~FolderWatcher() = default;

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::create(PathSender paths) {
  auto impl = std::make_unique<Impl>(std::move(paths));
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return fail(Error::os(errno).context("creating the folder watcher"));
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return fail(Error::os(errno).context("creating the folder watcher"));
  // Moving the unique_ptr below does not move the Impl, so the thread's raw pointer stays valid
  // until the destructor joins it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

Result<> FolderWatcher::watch(const fs::path& folder, bool recursive) {
  auto added = impl_->add_one(folder, recursive);
  if (!added) return fail(std::move(added.error()));
  if (recursive && *added) impl_->add_subtree(folder, false);
  return {};
}

}  // namespace lk::daemon
