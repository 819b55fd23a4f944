// The service's options record, `ServiceTimings`.
//
// Every period, age and limit the background service works with, the upload retry policy, the
// release public key and a few switches. `default_service_timings` builds it with the
// defaults; the command line's `run` then sets `home` and turns `program_link` on, and hands
// the record to the service, which never changes it afterwards. Durations are nanosecond
// counts (every default is whole seconds); ages are whole seconds.
//
// A plain value, read-only once built: share it by const reference or copy parts of it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "runner/status/notification_sink.hpp"
#include "runner/upload/upload_policy.hpp"

namespace lk::setup {
struct DetectionResult;  // the music-program detection's result, owned by the setup subsystem
}

namespace lk::daemon {

// How the recipes task learns which music programs are installed.
struct DetectPrograms {};  // detect them on this computer (the blocking pool)
struct GivenPrograms {     // use this result unchanged and detect nothing
  std::shared_ptr<const setup::DetectionResult> result;
};
struct NoProgramDetection {};  // publish no setup record
using ProgramDetection = std::variant<DetectPrograms, GivenPrograms, NoProgramDetection>;

// The upload block is the upload pipeline's own policy record.
using upload::UploadPolicy;

// The restart after a new runner was installed: 255 decides by itself (restart the process
// when not run as a systemd user service, else ask the service manager).
inline constexpr std::uint8_t kRestartAutomatic = 255;

struct ServiceTimings {
  using Duration = std::chrono::nanoseconds;

  // The pipe to create; none: the per-user pipe name.
  std::optional<std::filesystem::path> status_socket;
  // The user's profile folder: base of the Practice folder, the Ardour set-up, the native
  // detector, the upload worker and the program link. None: the service sets up no Practice
  // folder of its own and watches only the folders in runner.toml.
  std::optional<std::filesystem::path> home;
  // The runner's own program file; none: the running program's path (empty when unknown).
  std::optional<std::filesystem::path> runner_program;
  ProgramDetection program_detection = DetectPrograms{};
  UploadPolicy upload;
  Duration settle_dawproject = std::chrono::seconds(15);
  Duration settle_stems = std::chrono::seconds(10);
  Duration settle_tick = std::chrono::seconds(2);
  Duration rescan_every = std::chrono::seconds(60);
  // A "server" or "network" problem is notified when still present after this long; any
  // other kind after the smaller of this and 10 s.
  Duration problem_toast_delay = std::chrono::seconds(3600);
  Duration joins_every = std::chrono::seconds(900);
  Duration program_report_every = std::chrono::seconds(60);
  Duration setup_check_every = std::chrono::seconds(15);
  Duration native_settle = std::chrono::seconds(30);
  Duration native_hold = std::chrono::seconds(10);
  Duration native_rediscover = std::chrono::seconds(20);
  Duration version_check_every = std::chrono::seconds(3600);
  std::uint64_t waiting_retry_secs = 300;
  std::uint64_t onhold_recheck_secs = 1800;
  // Where notifications go; none: the desktop notification sink.
  status::NotificationSink notifier;
  // The raw Ed25519 public key that release checksum lists must be signed with.
  std::array<std::uint8_t, 32> release_key{};
  // Start the program-link and soundcheck tasks.
  bool program_link = false;
  std::uint8_t restart_mode = kRestartAutomatic;
  // The Bitwig care's fallback base folder.
  std::optional<std::filesystem::path> care_base;
};

// The defaults, with the built-in release key. A built-in key that does not parse is a broken
// build: the program stops with "contrib/release-signing-pub.pem is a valid Ed25519 public key".
ServiceTimings default_service_timings();

}  // namespace lk::daemon
