// What the Bitwig session care touches outside itself, behind three small interfaces so that
// its logic runs against fakes: the file system (`CareStorage`), Bitwig Studio as a program
// (`CareLauncher`) and the stems of the files already sent (`SentPaths`).
//
// The real ones:
// - `FileCareStorage`: stateless. `list_dir` gives a folder's entries in the system's order,
//   leaving out names that are not valid UTF-8, each with its last-write time in Unix seconds
//   (0 before 1970) and `is_dir` for a folder that is not a symbolic link; a folder that cannot
//   be listed gives nothing. `exists` follows links. `rename` never replaces what is at the
//   target (`platform::rename_no_replace`). `folder_in_use` is always false. `write` replaces
//   the file atomically, so a crash never leaves half a `bitwig.json`.
// - `SystemCareLauncher`: `bitwig_running` looks in a /proc tree (a parameter, so tests use
//   fixture trees) for a process of one uid whose program name (`comm`) is one of
//   `kBitwigProcessNames`; `open_project` starts "bitwig-studio" from PATH, detached, in its
//   own process group, with the project file as its one argument, the service's own
//   environment (a desktop program needs the session's display and bus variables) and its
//   standard streams on the null device; a waiter thread reaps it when it ends.
//
// Every operation is blocking and runs on the caller's thread; the care calls them under its
// own lock, one at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace lk::proglink {

// One entry of a folder listing.
struct DirItem {
  std::string name;
  std::int64_t modified = 0;  // Unix seconds of the last write, 0 before 1970
  bool is_dir = false;        // a folder that is not a symbolic link
  friend bool operator==(const DirItem&, const DirItem&) = default;
};

class CareStorage {
 public:
  virtual ~CareStorage() = default;
  virtual std::vector<DirItem> list_dir(const std::filesystem::path& folder) = 0;
  virtual bool exists(const std::filesystem::path& path) = 0;
  virtual Result<> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual bool folder_in_use(const std::filesystem::path& folder) = 0;
  virtual std::optional<std::string> read(const std::filesystem::path& path) = 0;
  virtual Result<> write(const std::filesystem::path& path, std::string_view bytes) = 0;
};

class CareLauncher {
 public:
  virtual ~CareLauncher() = default;
  virtual bool bitwig_running() = 0;
  // Starts Bitwig with the project file; true when the process started.
  virtual bool open_project(const std::filesystem::path& project_file) = 0;
};

// The lower-cased file names without their last extension of every file the runner has sent;
// empty on a database error.
using SentPaths = std::function<std::vector<std::string>()>;

class FileCareStorage final : public CareStorage {
 public:
  std::vector<DirItem> list_dir(const std::filesystem::path& folder) override;
  bool exists(const std::filesystem::path& path) override;
  Result<> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  bool folder_in_use(const std::filesystem::path& folder) override;
  std::optional<std::string> read(const std::filesystem::path& path) override;
  Result<> write(const std::filesystem::path& path, std::string_view bytes) override;
};

// Bitwig Studio's own process name. The "bitwig-studio" launcher on PATH is left out on
// purpose: it only starts the program (and a stub of that name must never count).
inline constexpr std::string_view kBitwigProcessNames[] = {"BitwigStudio"};

// True when `proc_root` holds a process whose effective uid is `uid` and whose `comm` is one
// of `names`. Entries that vanish or cannot be read while the tree is walked are skipped.
bool bitwig_running_in(const std::filesystem::path& proc_root, uid_t uid, std::span<const std::string_view> names);

class SystemCareLauncher final : public CareLauncher {
 public:
  // The real /proc and this process's effective uid.
  SystemCareLauncher();
  SystemCareLauncher(std::filesystem::path proc_root, uid_t uid);
  bool bitwig_running() override;
  bool open_project(const std::filesystem::path& project_file) override;

 private:
  std::filesystem::path proc_root_;
  uid_t uid_;
};

}  // namespace lk::proglink
