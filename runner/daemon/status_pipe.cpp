#include "runner/daemon/status_pipe.hpp"

namespace lk::daemon {

Result<StatusPipe> start_status_pipe(PipeInputs) { return StatusPipe{}; }

}  // namespace lk::daemon
