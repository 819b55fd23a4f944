// The program-link task: keeps the Bitwig extension installed while Bitwig is among the
// detected programs, carries out the user's queued link commands (or the controller's periodic
// step), hands ended sessions to the Bitwig session care and publishes the `program_link` and
// `bitwig` records.
//
// A pass: Bitwig detected? (the hub's setup record) -> the extension check, once per detection
// (`ensure_link_extension` on the blocking pool; logged under "larkspire::proglink" as the
// warning "program link not installed: {}" or the information "program link file: {}";
// `Installed` and `Updated` ask for a Bitwig restart (controller.hpp's `BitwigRestart`, which
// outlives the task and its controller across reloads), `Kept` drops it) -> not detected: both
// records removed and every queued command and Bitwig request dropped; detected: the queues
// taken whole and `link_care_step` run on a thread of its own (an end request can hold it for
// 660 s, which must not starve the blocking pool) -> its `LinkInfo`, then its `BitwigInfo`,
// published; a step that failed unexpectedly publishes nothing this pass -> wait for the stop,
// the link wake-up or the 2 s period. The controller's publish callback (installed at start)
// hands every record it publishes mid-step to the hub.
//
// The care seam (`LinkCare`): the step holds the link's lock and then the care's mutex while it
// hands the care the project folders and the controller's ended sessions and runs one tick,
// whose `BitwigInfo` the task publishes. Without a care, Bitwig requests are dropped, ended
// sessions stay in the controller and no `bitwig` record is published.
//
// Lock order: link, care, hub. The hub's queues are taken under the hub's lock alone, before
// the step. The task owns nothing that other tasks touch except through those locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/async/clock.hpp"
#include "common/async/stop.hpp"
#include "common/async/watch.hpp"
#include "runner/proglink/controller.hpp"
#include "runner/proglink/install.hpp"
#include "runner/status/link_records.hpp"
#include "runner/status/status.hpp"

namespace lk::proglink {

inline constexpr std::chrono::seconds kLinkTaskPeriod{2};
inline constexpr const char* kProglinkTarget = "larkspire::proglink";

// What one care tick is told.
struct LinkCareInput {
  std::string today;                   // "YYYY-MM-DD", UTC
  std::string band;                    // the band's name, or empty
  std::optional<std::string> project;  // the open project, only while connected and not empty
  std::int64_t now = 0;                // Unix seconds
  bool connected = false;
};

// The Bitwig session care as the task's step drives it, in call order within one step. Called
// only by the step, with the link's lock and the care's mutex held; never concurrently.
class LinkCare {
 public:
  virtual ~LinkCare() = default;
  // The Bitwig project folders of the setup record, every step before anything else.
  virtual void care_folders(const std::vector<std::string>& folders) = 0;
  // One session the controller ended (date: the session's, or today when it had none).
  virtual void care_ended_session(const std::string& project, const std::string& date, const std::string& band,
                                  std::int64_t now) = 0;
  // One tick; `open_export` runs the end request on the link the step holds (true: it
  // succeeded). Returns the record to publish.
  virtual status::BitwigInfo care_tick(const LinkCareInput& in, std::vector<status::BitwigRequest> requests,
                                       const std::function<bool(std::string_view project)>& open_export) = 0;
};

struct LinkCareShared {
  std::mutex mutex;
  std::unique_ptr<LinkCare> care;
};
using LinkCareHandle = std::shared_ptr<LinkCareShared>;

// What the step receives.
struct LinkStepInput {
  LinkContext ctx;
  std::vector<LinkCommandCode> commands;  // in queue order
  std::vector<status::BitwigRequest> requests;
  std::vector<std::string> folders;
  std::int64_t now = 0;  // Unix seconds
};

struct LinkStepOutput {
  status::LinkInfo info;
  std::optional<status::BitwigInfo> bitwig;
};

// The blocking step: locks the link, then the care (when given). Queued commands run in order
// (no poll then); otherwise one `link_poll`.
LinkStepOutput link_care_step(ProgramLinkShared& link, LinkCareShared* care, LinkStepInput in);

// The extension check: (checked flag, detected, home) -> outcome; `ensure_link_extension`.
using LinkInstaller =
    std::function<std::optional<InstallOutcome>(bool& checked, bool detected, const std::optional<std::filesystem::path>& home)>;

struct LinkTaskInputs {
  LinkTaskInputs(async::StopReceiver stop_rx, async::WatchReceiver<std::uint64_t> wake_rx)
      : stop(std::move(stop_rx)), wake(std::move(wake_rx)) {}

  ProgramLinkHandle link;
  std::shared_ptr<status::StatusHub> hub;
  LinkCareHandle care;  // null: no care
  std::optional<std::filesystem::path> home;
  async::StopReceiver stop;
  async::WatchReceiver<std::uint64_t> wake;  // the hub's link wake-up, taken before the task starts
  async::Clock* clock = &async::system_clock();
  UnixSecondsFn unix_now;              // empty: the system's wall clock
  std::function<std::string()> today;  // empty: today's UTC date from the system clock
  LinkInstaller install;               // empty: ensure_link_extension
};

// Runs until the stop signal; a pass in progress finishes its step first.
asio::awaitable<void> run_program_link_task(LinkTaskInputs in);

}  // namespace lk::proglink
