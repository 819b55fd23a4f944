// How a run of the main loop starts the soundcheck task on the run's program-link controller:
// with the home folder, the run's signed-in client, the hub, the controller as its link, the
// PipeWire capture as its level source (`open_pipewire_capture`), Xfce's shortcuts for the
// take key, the stop signal and the soundcheck's clock.
//
// Thread-safety: called from the run's task; the task shares what it gets as task.hpp says.
#pragma once

#include <asio/any_io_executor.hpp>

#include "common/async/task.hpp"
#include "runner/daemon/options.hpp"
#include "runner/daemon/report_task.hpp"
#include "runner/proglink/controller.hpp"

namespace lk::daemon {

async::JoinHandle<void> start_soundcheck_task(const asio::any_io_executor& ex, const ServiceTimings& timings,
                                              const ReportInputs& run, proglink::ProgramLinkHandle link,
                                              async::Clock& clock);

}  // namespace lk::daemon
