// The Bitwig session care behind the program-link task's care seam, and the service's care.
//
// `BitwigLinkCare` is the `LinkCare` the task's step drives, with the link's lock and then the
// care's mutex held: the project folders (`set_care_folders`), each session the controller
// ended (`add_waiting_session`), and one `care_tick` whose record the task publishes with
// `set_bitwig` right after `set_program_link`. The export opener it is handed is the link's
// end-session request on the link the step holds.
//
// `new_service_care` builds the service's care, made only when the program-link switch is on:
// the file-system storage, the system launcher, `bitwig.json` in the data folder, no folders
// yet, the sent-file stems of `state.db`, and the fallback base folder of the service options.
//
// Blocking (file system, process start, and an end request that may wait up to 660 s); called
// only under `LinkCareShared::mutex`.
#pragma once

#include <filesystem>
#include <optional>

#include "runner/proglink/care.hpp"
#include "runner/proglink/task.hpp"
#include "runner/state/state.hpp"

namespace lk::proglink {

inline constexpr const char* kCareFileName = "bitwig.json";

class BitwigLinkCare final : public LinkCare {
 public:
  explicit BitwigLinkCare(BitwigCare care) : care_(std::move(care)) {}
  void care_folders(const std::vector<std::string>& folders) override;
  void care_ended_session(const std::string& project, const std::string& date, const std::string& band,
                          std::int64_t now) override;
  status::BitwigInfo care_tick(const LinkCareInput& in, std::vector<status::BitwigRequest> requests,
                               const std::function<bool(std::string_view project)>& open_export) override;

  BitwigCare& care() { return care_; }

 private:
  BitwigCare care_;
};

LinkCareHandle new_service_care(const std::filesystem::path& data_dir,
                                const std::optional<std::filesystem::path>& base_folder, state::StateDb db);

}  // namespace lk::proglink
