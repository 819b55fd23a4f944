/*
 * Gives the band a watched folder and points Ardour at a folder the service watches. Both steps
 * take the Practice path from state::practice_folder, so they agree on it, but only
 * ensure_practice_folder creates it here. Its failures go back to the caller, while those of the
 * Ardour step end in the log.
 */
#include "runner/daemon/practice.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/platform/files.hpp"
#include "common/text/utf8.hpp"
#include "runner/daemon/daemon_log.hpp"
#include "runner/state/dirs.hpp"
#include "runner/state/settings.hpp"
#include "runner/status/status.hpp"

namespace lk::daemon {
namespace fs = std::filesystem;


// The last return takes whatever was not matched above, so a new outcome type would be shown as
// NoConfig until it gets its own line.
std::string debug_text(const ArdourFolderOutcome& outcome) {
  if (auto* c = std::get_if<ArdourChanged>(&outcome)) return "Changed(" + text::debug_quote(c->folder.string()) + ")";
  if (auto* u = std::get_if<ArdourUserFolder>(&outcome)) return "UserFolder(" + text::debug_quote(u->folder) + ")";
  if (std::holds_alternative<ArdourAlreadySet>(outcome)) return "AlreadySet";
  return "NoConfig";
}


std::vector<fs::path> path_folders() {
  std::vector<fs::path> out;
  const char* path = std::getenv("PATH");
  if (!path) return out;
  std::string_view rest(path);
  // Without a further colon, substr takes the whole remainder and the loop ends after it. Empty
  // parts are dropped: "/usr/bin::/bin" gives two folders.
  while (true) {
    const auto colon = rest.find(':');
    const auto part = rest.substr(0, colon);
    if (!part.empty()) out.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

Result<> ensure_practice_folder(const fs::path& runner_toml, const fs::path& home) {
  const fs::path folder = state::practice_folder(home);
  std::error_code ec;
  // Looks at the link itself, so even a dangling link counts as present and nothing is created
  // over it. If the look-up fails for another reason, the folder counts as absent, and the
  // creation below reports the error.
  const auto st = fs::symlink_status(folder, ec);
  if (!fs::exists(st)) {
    if (auto made = platform::create_dir_all(folder); !made) {
      return fail(std::move(made.error()).context(path_context("creating {}", folder)));
    }
  }
  auto added = state::add_watch_folder(runner_toml, folder.string(), state::kDawprojectKind, true);
  if (!added) return fail(added.error().message);
  return {};
}

void setup_ardour_folder(const fs::path& home, const std::vector<fs::path>& watched, status::StatusHub& hub,
                         const ArdourFolderSetter& setter) {
  // The first watched folder wins, so the order of the list matters.
  const fs::path target = watched.empty() ? state::practice_folder(home) : watched.front();
  const auto versions = list_installed_ardour_versions(path_folders());
  auto outcome = setter ? setter(home, target, versions) : set_ardour_session_folder(home, target, versions);
  auto& log = daemon_log();
  if (!outcome) {
    log.warn("could not set Ardour's session folder: {}", outcome.error().to_string());
    return;
  }
  if (auto* changed = std::get_if<ArdourChanged>(&*outcome)) {
    log.info("Ardour now saves new sessions in {}", changed->folder.string());
    hub.set_ardour_folder(changed->folder.string());
    return;
  }
  // Reached by the outcomes that changed nothing; the hub is left as it was.
  log.debug("Ardour's session folder: {}", debug_text(*outcome));
}

}  // namespace lk::daemon
