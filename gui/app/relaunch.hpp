// The window program starting itself again: on request (`restart_app`), and by itself once
// its program file was replaced (the self-watch).
//
// `relaunch_window` starts the given program file with the current arguments, in this
// process's place: standard streams, working folder, process group and session are ours, the
// environment is ours given explicitly (with `LARKSPIRE_RESTARTED=1` added for a restart the
// user asked for; the running window's own environment is never changed, since GTK, WebKit and
// the runtime's threads read it). The successor is not waited for. The single-instance guard is
// let go just before the start, so the successor takes it instead of handing over to a window
// that is ending, and taken back when the start fails. On success the process ends at once
// (flushed `_exit(0)`); otherwise the system's description of the failure is returned.
// Relaunches run one at a time.
//
// `restart_app` (a page command): the own program file, or the system window program when a
// system update unit is known; rejects with `kNoProgram` without one. The first call sets
// `restarting`, refreshes and starts `relaunch_task`, which waits 400 ms on the runtime's
// clock and relaunches with the restart mark; when that fails it writes "larkspire-runner:
// could not reopen the window (…)" to standard error, clears `restarting`, refreshes and sends
// the notice `kCouldNotReopen`. A call while `restarting` is set does nothing.
//
// `SelfWatch` is the self-watch: `pass()` is one pass, `run()` passes forever on a thread of
// its own (`start_self_watch`). Each pass looks for the system update unit every 12th pass
// (into `update_unit`, refreshing when it changed). With a unit it probes the system window
// program when its path changed (into `installed_version`). Without one it sleeps 5 s and
// compares the program file's identity with the one recorded when the watch was made: while a
// package manager is named in the snapshot, a new file is probed once per size and whole-second
// modification time (into `installed_version`); otherwise a change seen on two passes in a row
// relaunches the file (no restart mark), and a relaunch that fails writes "larkspire-runner:
// could not restart into the updated window (…)" and is tried again two passes later.
//
// Thread-safety: `restart_app` and `relaunch_task` run on the runtime; a `SelfWatch` is used
// by one thread; `relaunch_window` from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "gui/app/commands.hpp"
#include "gui/app/self_update.hpp"
#include "gui/app/shared.hpp"

namespace lk::gui {

inline constexpr std::string_view kNoProgram = "Couldn't find the Larkspire program to reopen.";
inline constexpr std::string_view kCouldNotReopen =
    "Couldn't reopen the window. Open Larkspire from the applications menu.";
inline constexpr auto kRelaunchDelay = std::chrono::milliseconds(400);
inline constexpr auto kSelfWatchPass = std::chrono::seconds(5);
inline constexpr unsigned kUnitLookupEvery = 12;

struct RelaunchSetup {
  std::vector<std::string> args;      // this process's arguments, the program name excluded
  std::function<void()> release_guard;  // lets go of the single-instance guard
  std::function<void()> retake_guard;   // takes it again after a failed start
};

std::string relaunch_window(const RelaunchSetup& setup, const std::filesystem::path& program, bool restarted);

asio::awaitable<void> restart_app(App* app, ReplyFn reply);
asio::awaitable<void> relaunch_task(App* app, std::filesystem::path program);

class SelfWatch {
 public:
  // Records the program file's identity now.
  SelfWatch(App& app, std::filesystem::path program);
  void pass();
  [[noreturn]] void run();

 private:
  App& app_;
  std::filesystem::path program_;
  ExeIdentity identity_;
  unsigned tick_ = 0;
  bool pending_ = false;
  std::optional<std::filesystem::path> probed_system_;
  struct Fingerprint {
    std::uint64_t size;
    std::int64_t secs;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  };
  std::optional<Fingerprint> fingerprint_;
};

// Starts the self-watch of `program` on a thread of its own that lives as long as the process.
void start_self_watch(App& app, std::filesystem::path program);

}  // namespace lk::gui
