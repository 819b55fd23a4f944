// A fake tray host on the test's session bus, and a reader of the tray items it gets.
//
// `FakeTrayWatcher` owns "org.kde.StatusNotifierWatcher" on a private connection of its own,
// served by a thread of its own, and answers as a watcher with a host registered: it records
// every RegisterStatusNotifierItem (the caller's unique name and the item's object path).
//
// `TrayItemReader` reads one registered item through the calls a desktop host makes: its
// properties (`Title`, `IconName`, `IconThemePath`, `Menu`) and its menu through the exported
// menu interface (`GetLayout`), and clicks an entry with `Event` "clicked". Its calls pump the
// calling thread's default main context while they wait, so an item served by that same
// thread's GTK loop (the window in the test's own process) answers.
//
// Thread-safety: the watcher's records may be read from any thread; a reader is used by one
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lk::testing {

struct TrayItemAddress {
  std::string bus_name;
  std::string object_path;
};

class FakeTrayWatcher {
 public:
  FakeTrayWatcher();  // aborts the test's process when the bus cannot be reached
  ~FakeTrayWatcher();
  FakeTrayWatcher(const FakeTrayWatcher&) = delete;
  FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

  bool owns_name() const;
  std::vector<TrayItemAddress> items() const;
  // Pumps the calling thread's default main context until an item registered, or the limit.
  std::optional<TrayItemAddress> wait_for_item(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct TrayMenuEntry {
  int id = 0;
  std::string label;  // empty for a separator
  bool separator = false;
  bool enabled = true;
  bool visible = true;
};

class TrayItemReader {
 public:
  explicit TrayItemReader(TrayItemAddress item);
  ~TrayItemReader();
  TrayItemReader(const TrayItemReader&) = delete;
  TrayItemReader& operator=(const TrayItemReader&) = delete;

  // A string or object-path property of the item; none when the call failed.
  std::optional<std::string> property(const std::string& name);
  // The menu's top-level entries in order (invisible ones included, marked); none on failure.
  std::optional<std::vector<TrayMenuEntry>> menu();
  // The visible entries' labels, separators as "-".
  std::vector<std::string> visible_labels();
  // Sends "clicked" for the visible entry with this label; false when none or the call failed.
  // Without `wait_for_reply` it only sends the call (for an item that ends its program).
  bool click(const std::string& label, bool wait_for_reply = true);

 private:
  struct Conn;
  std::unique_ptr<Conn> conn_;
  TrayItemAddress item_;
};

}  // namespace lk::testing
