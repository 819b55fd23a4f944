// Where the Bitwig session care meets the program link and the service.
//
// `new_service_care` builds the service's care (made only when the program-link switch is on):
// the file-system storage, the system launcher, `bitwig.json` in the data folder, no folders
// yet, the sent-file stems of `state.db`, and the fallback base folder of the service options.
//
// `care_link_step` is the care's part of the program-link task's blocking step. The caller
// holds the link's lock and then the care's (released in reverse order) and passes the
// controller itself. It hands the care the Bitwig project folders, moves the sessions the
// controller ended into the care's waiting list (a session without a date label takes
// today's), runs one `care_tick` with the link's view (the open project only while connected
// and named) and the link's end-session command as the export opener, and returns a copy of
// the `BitwigInfo` for the task to publish with `set_bitwig`, after `set_program_link`.
//
// Blocking (file system, process start, and an end request that may wait up to 660 s).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "runner/proglink/care.hpp"
#include "runner/proglink/controller.hpp"
#include "runner/state/state.hpp"

namespace lk::proglink {

inline constexpr const char* kCareFileName = "bitwig.json";

BitwigCareHandle new_service_care(const std::filesystem::path& data_dir,
                                  const std::optional<std::filesystem::path>& base_folder, state::StateDb db);

status::BitwigInfo care_link_step(BitwigCare& care, ProgramLink& link, std::span<const std::string> folders,
                                  const LinkContext& ctx, std::span<const status::BitwigRequest> requests,
                                  std::int64_t now);

}  // namespace lk::proglink
