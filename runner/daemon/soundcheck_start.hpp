// How a run of the main loop sets up the program link's controller and starts the soundcheck
// task on it.
//
// `open_program_link` builds the run's controller over the data folder's connector (the
// listener opens on the first connect attempt, which the program-link task makes; until then
// the controller counts as not connected). `start_soundcheck_task` starts the soundcheck task
// with the home folder, the run's signed-in client, the hub, the controller as its link, the
// PipeWire capture as its level source (`open_pipewire_capture`), Xfce's shortcuts for the take
// key, the stop signal and the soundcheck's clock.
//
// Thread-safety: called from the run's task; what they return is shared as their headers say.
#pragma once

#include <filesystem>

#include <asio/any_io_executor.hpp>

#include "common/async/task.hpp"
#include "runner/daemon/options.hpp"
#include "runner/daemon/report_task.hpp"
#include "runner/proglink/controller.hpp"

namespace lk::daemon {

proglink::ProgramLinkHandle open_program_link(const std::filesystem::path& data_dir, async::Clock& clock);

async::JoinHandle<void> start_soundcheck_task(const asio::any_io_executor& ex, const ServiceTimings& timings,
                                              const ReportInputs& run, proglink::ProgramLinkHandle link,
                                              async::Clock& clock);

}  // namespace lk::daemon
