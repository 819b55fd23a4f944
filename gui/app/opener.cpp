/*
 * Starts links and app-menu entries through GIO and turns GLib failures into the program's own
 * Error values. Both entry starters resolve a GDesktopAppInfo first, one straight from the file
 * name, the other by walking the installed apps, and then share one launch step that puts the null
 * device on the three standard streams.
 */
#include "gui/app/opener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace lk::gui {

namespace {

// Frees `error` itself, so the caller must not use it afterwards; the message is copied first. A
// null error or message becomes "unknown error".
Error gio_error(GError* error, std::string what) {
  Error e(error && error->message ? std::string(error->message) : std::string("unknown error"));
  if (error) g_error_free(error);
  return std::move(e).context(std::move(what));
}

// Owns one descriptor on /dev/null.
struct NullFd {
  // O_CLOEXEC keeps this extra descriptor from being inherited by programs the process starts.
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ~NullFd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<> launch(GDesktopAppInfo* info, const std::string& what) {
  NullFd null;
  if (null.fd < 0) return std::unexpected(Error::os(errno).context("opening /dev/null"));
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an intermediate child, so
  // it is reparented and never waited for here.
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info, nullptr, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, null.fd, null.fd, null.fd,
      &error);
  g_object_unref(info);
  if (!ok) return std::unexpected(gio_error(error, "starting " + what));
  return {};
}

// An app without an id gives an empty string; "org.example.App.desktop" gives "org.example.App".
std::string id_of(GAppInfo* app) {
  const char* id = g_app_info_get_id(app);
  std::string s = id ? id : "";
  constexpr std::string_view suffix = ".desktop";
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

}  // namespace

Result<> open_in_browser(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return std::unexpected(gio_error(error, "opening a link"));
  return {};
}

Result<> start_desktop_entry(const std::string& id) {
  const std::string file = id + ".desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new(file.c_str());
  if (!info) return std::unexpected(Error("no app-menu entry with that id").context("starting " + id));
  return launch(info, id);
}

Result<> start_menu_entry(const std::string& name) {
  GDesktopAppInfo* found = nullptr;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l && !found; l = l->next) {
    if (!G_IS_DESKTOP_APP_INFO(l->data)) continue;
    auto* info = G_DESKTOP_APP_INFO(l->data);
    char* entry_name = g_desktop_app_info_get_string(info, "Name");  // unlocalised, as the detection read it
    const bool by_name = entry_name && name == entry_name;
    g_free(entry_name);
    // The extra reference keeps the match alive when g_list_free_full drops the list's own
    // references. The first match in list order wins, because the loop stops once `found` is set.
    if (by_name || id_of(G_APP_INFO(info)) == name) found = G_DESKTOP_APP_INFO(g_object_ref(info));
  }
  g_list_free_full(all, g_object_unref);
  if (!found) return std::unexpected(Error("no app-menu entry with that name").context("starting " + name));
  return launch(found, name);
}

}  // namespace lk::gui
