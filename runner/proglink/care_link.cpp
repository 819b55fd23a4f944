#include "runner/proglink/care_link.hpp"

#include <algorithm>
#include <utility>

namespace lk::proglink {

namespace fs = std::filesystem;

BitwigCareHandle new_service_care(const fs::path& data_dir, const std::optional<fs::path>& base_folder,
                                  state::StateDb db) {
  auto shared = std::make_shared<BitwigCareShared>();
  shared->care = new_bitwig_care(std::make_unique<FileCareStorage>(), std::make_unique<SystemCareLauncher>(),
                                 data_dir / kCareFileName, {},
                                 [db = std::move(db)] { return state::done_file_stems(db); });
  shared->care.base_folder = base_folder;
  return shared;
}

status::BitwigInfo care_link_step(BitwigCare& care, ProgramLink& link, std::span<const std::string> folders,
                                  const LinkContext& ctx, std::span<const status::BitwigRequest> requests,
                                  std::int64_t now) {
  now = std::max<std::int64_t>(now, 0);
  set_care_folders(care, std::vector<fs::path>(folders.begin(), folders.end()));
  for (const EndedSession& ended : std::exchange(link.ended, {}))
    add_waiting_session(care, ended.project, ended.date.empty() ? ctx.today : ended.date, ctx.band, now);

  CareInput in;
  in.today = ctx.today;
  in.band = ctx.band;
  in.now = now;
  in.connected = link.connection.has_value();
  if (in.connected && !link.status.project.empty()) in.project = link.status.project;
  const ExportOpener open_export = [&link](std::string_view) { return end_session_for_care(link); };
  return care_tick(care, in, requests, open_export);
}

}  // namespace lk::proglink
