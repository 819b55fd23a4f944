/*
 * Builds a small desktop out of sandbox files, so that opening a link or program starts a shell
 * script that notes how it was started. The script runs in another process, so its log file is the
 * only way back to the test, which polls it. A recording browser needs three matching pieces: the
 * script, a desktop entry that runs it, and a MIME cache that names the entry.
 */
#include "gui/app/desktop_testing.hpp"

#include <cstdlib>
#include <sstream>
#include <thread>

#include "testing/hermetic.hpp"

namespace lk::gui::testing_desktop {

void isolate_desktop() {
  const auto empty = testing::make_temp_dir("xdg-data-dirs");
  ::setenv("XDG_DATA_DIRS", empty.c_str(), 1);
}

// A missing file means nothing has been started yet, so it gives an empty list and not an error.
std::vector<std::string> RecordingLog::lines() const {
  std::vector<std::string> out;
  if (!std::filesystem::exists(path)) return out;
  std::istringstream in(testing::read_file(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The log is read again every 20 ms. The count is tested before the deadline, so lines already
// there succeed even with a limit of zero.
bool RecordingLog::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (lines().size() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Inside $(...) the shell's $$ is still the script's own process id, so readlink reports the
// script's streams and not the pipe of the substitution. The tag and the log path are placed
// between single quotes and so must not contain one.
std::filesystem::path write_recording_script(const std::filesystem::path& dir, const std::string& name,
                                             const std::string& tag, const RecordingLog& log) {
  const auto path = dir / name;
  testing::write_file(path, "#!/bin/sh\nprintf '%s %s %s %s %s\\n' '" + tag +
                                "' \"$1\" \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
                                "\"$(readlink /proc/$$/fd/2)\" >> '" +
                                log.path.string() + "'\n");
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

// `extra` goes in as it is after the Exec line, so it must consist of whole lines, each with its
// own newline.
void write_desktop_entry(const std::string& id, const std::string& name, const std::string& exec,
                         const std::string& extra) {
  testing::write_file(testing::sandbox().data_home / "applications" / (id + ".desktop"),
                      "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra);
}

// The %u in Exec is replaced by the address, which reaches the script as its first argument and so
// lands after the tag in the log.
RecordingLog install_recording_browser() {
  RecordingLog log{testing::sandbox().root / "browser.log"};
  const auto script = write_recording_script(testing::make_temp_dir("browser"), "record-browser", "browser", log);
  write_desktop_entry("lk-test-browser", "Test Browser", script.string() + " %u",
                      "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
  // GIO finds handlers through the cache that update-desktop-database writes, not the entries.
  testing::write_file(testing::sandbox().data_home / "applications" / "mimeinfo.cache",
                      "[MIME Cache]\nx-scheme-handler/https=lk-test-browser.desktop;\n"
                      "x-scheme-handler/http=lk-test-browser.desktop;\n");
  return log;
}

}  // namespace lk::gui::testing_desktop
