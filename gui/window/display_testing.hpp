// Display helpers for the window's tests under Xvfb: spinning the GTK main loop until a
// condition holds, and saving a screenshot of the display (the X root window) as a PNG
// artefact in the build's artefact folder.
//
// Test helpers; UI thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace lk::gui::testing_display {

// Runs the main loop until `done()` or the limit passed; returns `done()`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
void spin_for(std::chrono::milliseconds d);

// The folder artefacts go to (created on demand).
std::filesystem::path artefact_dir();

// Saves the whole display as artefact_dir()/name.png; false on failure.
bool save_display_screenshot(const std::string& name);

// The X window of a realised widget's window; 0 when it has none.
unsigned long x_window_of(GtkWidget* widget);

// Sends the X window what a window manager sends when the user closes it (WM_DELETE_WINDOW).
bool request_close(unsigned long x_window);

}  // namespace lk::gui::testing_display
