/*
 * Passes the link task's calls on to the one BitwigCare it owns, converting strings to paths and
 * the task's input to the care's, and builds that care for the service. No decisions are taken
 * here apart from the lower limit on the time.
 */
#include "runner/proglink/care_link.hpp"

#include <algorithm>
#include <utility>

namespace lk::proglink {

namespace fs = std::filesystem;

void BitwigLinkCare::care_folders(const std::vector<std::string>& folders) {
  set_care_folders(care_, std::vector<fs::path>(folders.begin(), folders.end()));
}

void BitwigLinkCare::care_ended_session(const std::string& project, const std::string& date, const std::string& band,
                                        std::int64_t now) {
  add_waiting_session(care_, project, date, band, now);
}

status::BitwigInfo BitwigLinkCare::care_tick(const LinkCareInput& in, std::vector<status::BitwigRequest> requests,
                                             const std::function<bool(std::string_view project)>& open_export) {
  CareInput tick;
  tick.today = in.today;
  tick.band = in.band;
  tick.project = in.project;
  // A clock before 1970 is passed on as 0, so the care never sees a negative time.
  tick.now = std::max<std::int64_t>(in.now, 0);
  tick.connected = in.connected;
  return proglink::care_tick(care_, tick, requests, open_export);
}

LinkCareHandle new_service_care(const fs::path& data_dir, const std::optional<fs::path>& base_folder,
                                state::StateDb db) {
  // The lambda takes over the database handle, which therefore lives as long as the care does. The
  // stems are queried at each call, not once here.
  BitwigCare care = new_bitwig_care(std::make_unique<FileCareStorage>(), std::make_unique<SystemCareLauncher>(),
                                    data_dir / kCareFileName, {},
                                    [db = std::move(db)] { return state::done_file_stems(db); });
  // Has to come before the care is moved into its wrapper below.
  care.base_folder = base_folder;
  auto shared = std::make_shared<LinkCareShared>();
  shared->care = std::make_unique<BitwigLinkCare>(std::move(care));
  return shared;
}

}  // namespace lk::proglink
