/*
 * Gathers the run's shared objects into the soundcheck task's inputs and spawns the task on the
 * given executor, returning its join handle.
 */
#include "runner/daemon/soundcheck_start.hpp"

#include <memory>
#include <utility>

#include "runner/setup/take_key.hpp"
#include "runner/soundcheck/task.hpp"

namespace lk::daemon {

async::JoinHandle<void> start_soundcheck_task(const asio::any_io_executor& ex, const ServiceTimings& timings,
                                              const ReportInputs& run, proglink::ProgramLinkHandle link,
                                              async::Clock& clock) {
  soundcheck::SoundcheckTaskInputs in(run.stop);
  in.home = timings.home;
  in.client = run.client;
  in.hub = run.hub;
  in.link = std::make_shared<proglink::LinkSource>(std::move(link));
  in.factory = [] { return soundcheck::open_pipewire_capture(); };
  // Only the address is kept, so the clock must outlive the task.
  in.clock = &clock;
  in.desktop = setup::xfce_shortcuts();
  return async::spawn(ex, soundcheck::run_soundcheck_task(std::move(in)));
}

}  // namespace lk::daemon
