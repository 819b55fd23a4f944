/*
 * Recognises foreign projects by file extension and words the advice for each program. The scan
 * fills two lists per folder, projects and plain sub-folders; the caller feeds the sub-folders
 * back in once, which gives a search depth of one. The program name found in the table is also
 * what selects the advice, so both must spell it alike.
 */
#include "runner/daemon/other_programs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/text/utf8.hpp"
#include "runner/daemon/native_discovery.hpp"
#include "runner/pack/file_io.hpp"

namespace lk::daemon {
namespace fs = std::filesystem;

namespace {

// Keys are lower case and without the dot, since program_of lowers its input before comparing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kPrograms{{
    {"als", "Ableton Live"},
    {"logicx", "Logic Pro"},
    {"band", "GarageBand"},
    {"flp", "FL Studio"},
    {"song", "Studio One"},
    {"cpr", "Cubase"},
    {"npr", "Nuendo"},
    {"ptx", "Pro Tools"},
    {"ptf", "Pro Tools"},
    {"bwproject", "Bitwig Studio"},
    {"aup3", "Audacity"},
    {"aup", "Audacity"},
    {"reason", "Reason"},
}};

std::string_view program_of(std::string ext) {
  // The bounds are the shortest and longest keys, "als" (3) and "bwproject" (9); a key outside
  // them would never match unless they move too.
  if (ext.size() < 3 || ext.size() > 9) return {};
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [e, program] : kPrograms)
    if (e == ext) return program;
  return {};
}

}  // namespace

void scan_for_other_projects(const fs::path& folder, std::vector<OtherProject>& found, std::vector<fs::path>& subfolders) {
  list_folder(folder, kMaxParentEntries, [&](std::string_view raw, unsigned char) {
    const std::string name = text::lossy_utf8(raw);
    if (name.starts_with('.')) return true;
    const fs::path entry = folder / raw;
    struct stat st{};
    // lstat does not follow links, so a link to a folder is not searched. An entry that has
    // vanished since the listing is passed over.
    if (::lstat(entry.c_str(), &st) != 0) return true;
    // Tested before the folder check, so a folder such as "Song.logicx" becomes a project and is
    // not searched as a sub-folder.
    if (const auto ext = name_extension(raw)) {
      if (const auto program = program_of(*ext); !program.empty()) {
        // Cuts only the last extension: "Demo.v2.als" is listed as "Demo.v2".
        found.push_back({name.substr(0, name.rfind('.')), std::string(program), upload::modified_ns(st)});
        return true;
      }
    }
    if (S_ISDIR(st.st_mode)) subfolders.push_back(entry);
    return true;
  });
}

std::vector<OtherProject> other_music_programs(const std::vector<fs::path>& watched) {
  std::vector<OtherProject> found;
  for (const auto& w : watched) {
    std::vector<fs::path> subs;
    scan_for_other_projects(w, found, subs);
    if (subs.size() > kMaxOtherSubfolders) subs.resize(kMaxOtherSubfolders);
    for (const auto& s : subs) {
      // Collected only because the scan needs somewhere to put them; dropping them ends the
      // descent here.
      std::vector<fs::path> ignored;
      scan_for_other_projects(s, found, ignored);
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.saved_ns > b.saved_ns; });
  return found;
}

std::string dawproject_hint(std::string_view program) {
  // Takes the program name twice, then the menu path. fmt::runtime turns off the compile-time
  // check, so a placeholder without an argument would throw only when the hint is built.
  constexpr std::string_view kMenu =
      "Larkspire can't read {} projects directly. In {}, choose {} and save it into this folder; Larkspire sends it by "
      "itself.";
  if (program == "Studio One")
    return fmt::format(fmt::runtime(kMenu), program, program, "File > Convert To > DAWproject File\u2026");
  if (program == "Bitwig Studio") return fmt::format(fmt::runtime(kMenu), program, program, "File > Export DAWproject\u2026");
  if (program == "Cubase" || program == "Nuendo")
    return fmt::format(
        "Larkspire can't read {} projects directly. Export each track as its own audio file into a new folder inside "
        "this folder; Larkspire sends it by itself.",
        program);
  // Also reached by names that are not in kPrograms.
  return fmt::format("Larkspire can't read {} projects yet. Upload this session from your band's page instead.", program);
}

}  // namespace lk::daemon
