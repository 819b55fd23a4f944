// Test helpers for what the window hands to the desktop: the hermetic XDG data folders with a
// recording web-link handler and recording programs, so no browser or program of the machine
// ever starts.
//
// `isolate_desktop` points XDG_DATA_DIRS at an empty folder of the sandbox, so only desktop
// entries in the sandbox's XDG_DATA_HOME count; call it before the first GIO call of the test
// (GIO reads the folders once per process). `RecordingLog` is a file that the recording
// scripts append one line to per start.
//
// Test helper; single-threaded use.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace lk::gui::testing_desktop {

void isolate_desktop();

struct RecordingLog {
  std::filesystem::path path;
  std::vector<std::string> lines() const;
  // Waits (real time) until the log has at least `n` lines.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
};

// A script at `dir`/`name` that appends `tag`, its first argument and where its three standard
// streams lead (one line, joined by blanks) to the log.
std::filesystem::path write_recording_script(const std::filesystem::path& dir, const std::string& name,
                                             const std::string& tag, const RecordingLog& log);

// A desktop entry `id`.desktop in the sandbox's XDG_DATA_HOME/applications.
void write_desktop_entry(const std::string& id, const std::string& name, const std::string& exec,
                         const std::string& extra = "");

// A web-link handler for https and http that records each address it is given as "browser
// <address> ..."; returns its log.
RecordingLog install_recording_browser();

}  // namespace lk::gui::testing_desktop
