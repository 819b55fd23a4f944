/*
 * Lets test code drive GTK without gtk_main: a polling loop pumps the default main context until a
 * predicate holds, and the other helpers photograph the display or address an X window by id. The
 * id from x_window_of is what request_close takes. The close message arrives as an ordinary X
 * event, so a window of this process reacts only once the loop is spun again.
 */
#include "gui/window/display_testing.hpp"

#include <thread>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace lk::gui::testing_display {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The iteration never blocks, so the deadline is still checked when no event comes; the short
    // sleep keeps an idle wait from using a whole core.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void spin_for(std::chrono::milliseconds d) {
  spin_until([] { return false; }, d);
}

std::filesystem::path artefact_dir() {
  std::filesystem::path dir = LK_ARTEFACT_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

bool save_display_screenshot(const std::string& name) {
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root);
  const int h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!shot) return false;
  const std::string path = (artefact_dir() / (name + ".png")).string();
  const bool ok = gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok;
}

unsigned long x_window_of(GtkWidget* widget) {
  GdkWindow* w = widget ? gtk_widget_get_window(widget) : nullptr;
  return w ? gdk_x11_window_get_xid(w) : 0;
}

bool request_close(unsigned long x_window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = x_window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, x_window, False, NoEventMask, &ev) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return sent;
}

}  // namespace lk::gui::testing_display
