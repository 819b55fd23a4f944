// What the runner connection reaches of the window: the shared snapshot slot, the view's
// refresh, and the set-once cell through which the window shell hands both over.
//
// `SnapshotSlot` holds the window's copy of the runner's snapshot, none while the window is not
// connected; it is replaced whole and read as a copy, under its lock. `AppHandle` bundles the
// slot with the view's `refresh`. `AppHandleCell` is created empty with the connection task's
// other inputs; the window shell fills it once, at the start of its set-up, before it starts
// the task; until then `publish_snapshot` (lines.hpp) stores nothing and refreshes nothing.
//
// Thread-safety: the slot and the cell may be used from any thread. `get` after a successful
// `set` returns a handle that never changes again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "gui/client/records.hpp"

namespace lk::gui {

class SnapshotSlot {
 public:
  void store(std::optional<Snapshot> s) {
    std::optional<Snapshot> old;  // dropped after unlocking
    std::lock_guard lock(mutex_);
    old = std::exchange(value_, std::move(s));
  }
  std::optional<Snapshot> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Snapshot> value_;
};

struct AppHandle {
  std::shared_ptr<SnapshotSlot> snapshot;
  // Rebuilds the view from the slot; runs on the publishing task, with no lock held.
  std::function<void()> refresh;
};

class AppHandleCell {
 public:
  // False (and nothing changed) when the cell was filled before.
  bool set(AppHandle h) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(h));
    filled_.store(true, std::memory_order_release);
    return true;
  }
  const AppHandle* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> filled_{false};
  std::optional<AppHandle> value_;
};

}  // namespace lk::gui
