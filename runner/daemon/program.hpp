// The music-program report, `report_music_program`: tells the server which music program this
// computer uses.
//
// Each cycle: nothing without "daw_program" in the version document (also while none is
// stored). runner.toml is read again (an unreadable or refused file ends the cycle without a
// log line) and its `daw` taken; none ends the cycle (the server is not told that the choice
// was removed). The same text reported by this task less than 86400 s before (monotonic
// clock) ends the cycle too; otherwise POST /api/v1/device/program {"program": the text},
// whose reply must be JSON (its content is ignored). Success remembers the text and the time.
// HTTP 404 logs DEBUG "server has no program endpoint; not reporting the music program" and
// ends the task; HTTP 426 marks the update as required (`set_update_required`) without a log
// line; any other failure logs DEBUG "reporting the music program failed: {}". The next cycle
// follows one period after the end of this one; every run of the main loop starts with no
// remembered text, so a reload reports again at once. Log target "larkspire::program".
//
// Thread-safety: one task of the run; see report_task.hpp.
#pragma once

#include <filesystem>

#include <asio/awaitable.hpp>

#include "runner/daemon/report_task.hpp"

namespace lk::daemon {

inline constexpr const char* kProgramTarget = "larkspire::program";
inline constexpr const char* kProgramPath = "/api/v1/device/program";
// An unchanged program is reported again after this long.
inline constexpr async::Clock::duration kProgramRefresh = std::chrono::seconds(86400);

asio::awaitable<void> report_music_program(std::filesystem::path runner_toml, async::Clock::duration period,
                                           ReportInputs in);

}  // namespace lk::daemon
