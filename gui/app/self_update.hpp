// The window program's own update, as blocking building blocks: version probes of window
// program files, `systemctl` of the system manager, the system update unit on NixOS, the path
// and identity of the running program file, and the two update jobs.
//
// - `run_systemctl`: `systemctl` found on PATH, with `LC_ALL=C` added to the child's
//   environment only, standard input on /dev/null, both outputs captured; nothing when it
//   cannot start. Otherwise success is exit status 0 and the text is standard output on
//   success, standard error otherwise (lossy UTF-8). A call past its limit (30 s in the
//   program) is killed with its process group and counts as a non-zero exit.
// - `probe_window_version`: [file, "--version"] with `DISPLAY` and `WAYLAND_DISPLAY` dropped
//   from the child's environment only, standard error on /dev/null; the second word of its
//   output when it exits with 0 and the first two words are "larkspire-runner" and a version
//   text (three dot-separated decimal parts that fit 32 bits, each with an optional "+");
//   nothing otherwise, and nothing past the limit (15 s in the program, the runner's own).
// - `SystemNames`: the NixOS names, in one record so tests can point them into a folder of
//   their own. `system_window_path` is the canonical system window path when it lies under the
//   store (whole components); `find_update_unit` asks for the units in order only when the own
//   program lies under the store and the NixOS marker exists.
// - `own_exe_path`: /proc/self/exe with a trailing " (deleted)" removed (a file renamed over
//   the running one leaves that mark on the link).
// - `ExeIdentity`: the file's size and modification time (`st_mtim`, links followed); the
//   first `changed` records it, later calls compare against that first record.
// - `update_stub_job`: the package-manager way. On Linux the package manager updates the
//   window itself, so the job only says so: `Failed` with `kDifferentWay`.
// - `service_update`: starts the unit without blocking and follows it (up to 1350 polls 2 s
//   apart, through the injected sleeper) to `Done` with the probed system window version, or
//   to `Failed` with one of the sentences below and a detail.
//
// No shared state; every function blocks its caller while its child runs; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/view/inputs.hpp"

namespace lk::gui {

inline constexpr std::string_view kDifferentWay = "This computer updates Larkspire a different way.";
inline constexpr std::string_view kUpdateStopped = "The update stopped before it finished.";
inline constexpr std::string_view kNotInstalled =
    "The update could not be installed. Your computer keeps the version it had.";
inline constexpr std::string_view kNotAllowed =
    "This account is not allowed to start the update. Ask whoever looks after this computer.";

// The outcome of an update job: `Done` or `Failed`, and the version now installed if known.
struct UpdateOutcome {
  WindowUpdateState state;
  std::optional<std::string> version;
};

struct SystemNames {
  std::filesystem::path nixos_marker = "/etc/NIXOS";
  std::filesystem::path store = "/nix/store/";
  std::filesystem::path system_window = "/run/current-system/sw/bin/larkspire-runner";
  std::array<std::string, 2> units = {"tessaly-update.service", "larkspire-update.service"};
};

// Blocks the calling thread for the given time.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// What the self-update works with; the program uses the defaults, tests their own.
struct SelfUpdateSetup {
  SystemNames names;
  Sleeper sleep;  // empty: the calling thread sleeps
  std::chrono::milliseconds systemctl_limit = std::chrono::seconds(30);
  std::chrono::milliseconds probe_limit = std::chrono::seconds(15);
  // The running program file; empty: `own_exe_path`.
  std::function<std::expected<std::filesystem::path, std::string>()> own_exe;
  // The package-manager way's job; empty: `update_stub_job`.
  std::function<UpdateOutcome()> package_manager_job;
};

void sleep_with(const SelfUpdateSetup& setup, std::chrono::milliseconds d);

struct SystemctlRun {
  bool success = false;
  std::string text;
};
std::optional<SystemctlRun> run_systemctl(const std::vector<std::string>& args, std::chrono::milliseconds limit);

bool is_version_text(std::string_view word);
std::optional<std::string> probe_window_version(const std::filesystem::path& program, std::chrono::milliseconds limit);

// Whether `path` lies under `store`, comparing whole components.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& store);
std::optional<std::filesystem::path> system_window_path(const SystemNames& names);
std::optional<std::string> find_update_unit(const std::filesystem::path& own, const SelfUpdateSetup& setup);

std::expected<std::filesystem::path, std::string> own_exe_path();

struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

class ExeIdentity {
 public:
  // The first call records the identity and answers false; see above.
  bool changed(const std::filesystem::path& path);

 private:
  bool recorded_ = false;
  std::optional<FileIdentity> first_;
};

UpdateOutcome update_stub_job();
UpdateOutcome service_update(const std::string& unit, const SelfUpdateSetup& setup);

}  // namespace lk::gui
