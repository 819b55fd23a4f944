/*
 * Builds the tray's menu and indicator and then keeps them in step with the views it is given.
 * create_tray first makes sure a tray host is there, then prepares the icon folder, the menu items
 * and the first icon, and only then creates the indicator that names them. update_tray compares
 * each view with what Impl remembers as shown, so that icon, title and the share item are touched
 * only on a change. Clicks travel the other way: each item carries its id, which on_activate
 * passes to on_tray_menu.
 */
#include "gui/window/tray.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "common/platform/files.hpp"
#include "common/platform/pipe_name.hpp"
#include "gui/app/start.hpp"
#include "gui/app/tray_icon.hpp"
#include "gui/app/tray_menu.hpp"
#include "gui/window/window.hpp"

namespace lk::gui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIdKey = "larkspire-tray-id";

// The word goes through tray_icon_word first, so an unknown one such as "mystery" gives
// "larkspire-idle" and shares that icon's file.
std::string icon_name(std::string_view word) { return "larkspire-" + std::string(tray_icon_word(word)); }

// The private folder the icon files go to.
std::expected<fs::path, std::string> make_icon_dir() {
  if (auto state = window_state_dir()) {
    const fs::path dir = *state / "tray-icons";
    // When the window's folder is missing or cannot be made private, control falls through to a
    // temporary folder, so the tray can still be created.
    if (platform::create_private_dir_all(*state) && platform::ensure_private_folder(dir)) return dir;
  }
  GError* error = nullptr;
  gchar* tmp = g_dir_make_tmp("larkspire-tray-XXXXXX", &error);  // created 0700
  if (!tmp) {
    std::string why = error ? error->message : "cannot create a folder for the icons";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  fs::path dir(tmp);
  g_free(tmp);
  return dir;
}

// Writes the word's PNG unless this run wrote it already; replaced whole, never half-written.
bool write_icon(const fs::path& dir, std::set<std::string>& written, std::string_view word) {
  const std::string name = icon_name(word);
  // Keyed by file name, not by word, so words that draw the same icon cause one write.
  if (written.contains(name)) return true;
  static TrayIconPixels pixels;  // UI thread only; gdk-pixbuf borrows it while saving
  pixels = render_tray_icon(word);
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize, kTrayIconSize,
                                           kTrayIconSize * 4, nullptr, nullptr);
  if (!pb) return false;
  // Written beside its final place because a rename within one folder replaces the file in a
  // single step; a host reading the icon sees either the old file or the whole new one.
  const fs::path tmp = dir / (name + ".png.tmp");
  const fs::path final_path = dir / (name + ".png");
  const bool saved = gdk_pixbuf_save(pb, tmp.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  std::error_code ec;
  if (!saved) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, final_path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  // Recorded only after the rename succeeded, so a failed write is tried again the next time the
  // icon is asked for.
  written.insert(name);
  return true;
}

}  // namespace

// Owns the indicator, the menu and the share item through references of its own. The other item
// pointers are borrowed from the menu and are valid only as long as it is. The shown_* fields and
// share_in_menu hold what was last applied, which update_tray compares against.
struct TrayHandles::Impl {
  App* app = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* hdr_title = nullptr;
  GtkWidget* hdr_sub = nullptr;
  GtkWidget* open_practices = nullptr;
  GtkWidget* help = nullptr;
  GtkWidget* report = nullptr;
  GtkWidget* setup_music = nullptr;
  GtkWidget* toggle_pause = nullptr;
  GtkWidget* watched = nullptr;
  GtkWidget* start_runner = nullptr;
  GtkWidget* share = nullptr;  // our own reference: it lives while out of the menu
  fs::path icon_dir;
  std::set<std::string> icons_written;
  std::string shown_tint;
  std::string shown_tooltip;
  bool share_in_menu = false;

  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) {
      // If the share item is in the menu, this destroys it along with the other children; the
      // separate reference keeps its pointer valid for the calls below.
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (share) {
      gtk_widget_destroy(share);
      g_object_unref(share);
    }
  }
};

namespace {

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<TrayHandles::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (!id || !impl->app) return;
  if (on_tray_menu(*impl->app, id) == TrayOutcome::Quit) end_program();
}

// An empty id in the spec stands for a separator, which gets no id and no handler. For other items
// the address of impl is stored in the signal connection, so Impl must stay where it is; moving
// the unique_ptr that holds it is fine, since the object itself does not move.
GtkWidget* make_item(TrayHandles::Impl& impl, const TrayItemSpec& spec) {
  if (spec.id.empty()) return gtk_separator_menu_item_new();
  const std::string text(spec.text);
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  gtk_widget_set_sensitive(item, spec.enabled);
  // The item gets its own copy of the id, freed along with it, so a click does not depend on the
  // spec's storage.
  g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(std::string(spec.id).c_str()), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(on_activate), &impl);
  gtk_widget_show(item);
  return item;
}

void set_label(GtkWidget* item, const std::string& text) { gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str()); }

}  // namespace

TrayHandles::TrayHandles(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
TrayHandles::~TrayHandles() = default;
bool TrayHandles::share_in_menu() const { return impl_->share_in_menu; }
const std::string& TrayHandles::shown_tint() const { return impl_->shown_tint; }
const std::string& TrayHandles::shown_tooltip() const { return impl_->shown_tooltip; }
const fs::path& TrayHandles::icon_dir() const { return impl_->icon_dir; }

std::expected<void, std::string> tray_host_present() {
  // Only a bus that is already there: never one started for us (GIO would autolaunch one on
  // X11, and no tray host would be on it).
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  const bool runtime_bus = runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec);
  // A variable that is set but empty counts as unset; a "bus" entry in the runtime folder is
  // enough without it.
  if ((!address || !*address) && !runtime_bus) return std::unexpected(std::string("no session bus"));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = std::string("no session bus: ") + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  // The question goes to the bus daemon itself, which answers whether the name has an owner
  // without starting one. The 2000 ms limit bounds how long this blocking call can hold up the UI
  // thread.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  // The connection is GIO's shared one. Dropping its last reference here lets it close while the
  // tray library asks GIO for the session bus in turn, which can then hand the library the
  // connection being finalised, and the icon never registers. The first one is kept for good.
  static GDBusConnection* kept = nullptr;
  // This comes before the reply is checked, so the reference is settled on the failure path too.
  // Later calls drop only the extra reference they were given.
  if (!kept) kept = bus;
  else g_object_unref(bus);
  if (!reply) {
    std::string why = std::string("cannot ask the session bus: ") + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return std::unexpected(std::string("no StatusNotifierWatcher on the session bus"));
  return {};
}

std::expected<std::unique_ptr<TrayHandles>, std::string> create_tray(App& app) {
  if (auto host = tray_host_present(); !host) return std::unexpected(host.error());
  auto dir = make_icon_dir();
  if (!dir) return std::unexpected("no folder for the tray's icons: " + dir.error());

  // From here on an early return needs no clean-up of its own: Impl's destructor releases whatever
  // has been set so far.
  auto impl = std::make_unique<TrayHandles::Impl>();
  impl->app = &app;
  impl->icon_dir = *dir;

  // 1. and 2. The items and the menu, without `share`.
  impl->menu = gtk_menu_new();
  // A new menu has only a floating reference; sinking it gives Impl the one that its destructor
  // drops.
  g_object_ref_sink(impl->menu);
  for (const TrayItemSpec& spec : tray_menu_items()) {
    GtkWidget* item = make_item(*impl, spec);
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
    const std::string_view id = spec.id;
    // Only items that update_tray changes are remembered. It uses these pointers without a null
    // check, so tray_menu_items must supply every id named here.
    if (id == "hdr_title") impl->hdr_title = item;
    else if (id == "hdr_sub") impl->hdr_sub = item;
    else if (id == "open_practices") impl->open_practices = item;
    else if (id == "help") impl->help = item;
    else if (id == "report") impl->report = item;
    else if (id == "setup_music") impl->setup_music = item;
    else if (id == "toggle_pause") impl->toggle_pause = item;
    else if (id == "watched") impl->watched = item;
    else if (id == "start_runner") impl->start_runner = item;
  }
  impl->share = make_item(*impl, kTrayShareItem);
  // With this reference the item survives being taken out of the menu and can be put back later,
  // handler and id included.
  g_object_ref_sink(impl->share);

  // 3. The "idle" glyph.
  if (!write_icon(impl->icon_dir, impl->icons_written, "idle"))
    return std::unexpected(std::string("cannot write the tray's icon"));

  // 4. The indicator.
  const std::string dir_text = impl->icon_dir.string();
  // The icon is given by name, with its folder as the theme path, so the file has to be on disk by
  // now.
  impl->indicator = app_indicator_new_with_path("main", icon_name("idle").c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_text.c_str());
  if (!impl->indicator) return std::unexpected(std::string("cannot create the tray icon"));
  const std::string product(kTrayProductName);
  app_indicator_set_title(impl->indicator, product.c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // make_unique cannot reach the private constructor; this function can, as a friend.
  return std::unique_ptr<TrayHandles>(new TrayHandles(std::move(impl)));
}

void update_tray(TrayHandles& tray, const TrayView& view) {
  TrayHandles::Impl& t = *tray.impl_;
  set_label(t.hdr_title, view.title);
  set_label(t.hdr_sub, view.sub);
  gtk_widget_set_sensitive(t.open_practices, view.practices_url.has_value());
  gtk_widget_set_sensitive(t.help, view.help_url.has_value());
  gtk_widget_set_sensitive(t.report, view.report_url.has_value());
  gtk_widget_set_sensitive(t.setup_music, view.can_setup);
  set_label(t.toggle_pause, std::string(pause_item_text(view.paused)));
  gtk_widget_set_sensitive(t.toggle_pause, view.can_toggle_pause);
  set_label(t.watched, watched_item_text(view.watch_path));
  gtk_widget_set_sensitive(t.watched, view.can_choose_folder);
  gtk_widget_set_sensitive(t.start_runner, view.can_start);
  // The item is moved only when the wish and the present state differ, so repeated views with the
  // same can_share leave the menu's structure alone.
  if (view.can_share != t.share_in_menu) {
    if (view.can_share) {
      gtk_menu_shell_insert(GTK_MENU_SHELL(t.menu), t.share, kTrayShareIndex);
      // Index 9 is the place after the set-up item at 8, and the separator that was there moves to
      // 10. The flag is read back from the actual parent, so an insert that did not take effect is
      // tried again with the next view.
      t.share_in_menu = gtk_widget_get_parent(t.share) == t.menu;
    } else {
      gtk_container_remove(GTK_CONTAINER(t.menu), t.share);
      t.share_in_menu = gtk_widget_get_parent(t.share) == t.menu;
    }
  }
  // shown_tint starts empty, so a first view with "idle" still sets the icon although the
  // indicator already shows it.
  if (view.tint != t.shown_tint) {
    if (write_icon(t.icon_dir, t.icons_written, view.tint)) {
      const std::string product(kTrayProductName);
      app_indicator_set_icon_full(t.indicator, icon_name(view.tint).c_str(), product.c_str());
    }
    t.shown_tint = view.tint;
  }
  // shown_tooltip also starts empty, so a first view with an empty tooltip leaves the product name
  // as the title.
  if (view.tooltip != t.shown_tooltip) {
    app_indicator_set_title(t.indicator, view.tooltip.c_str());
    t.shown_tooltip = view.tooltip;
  }
}

}  // namespace lk::gui
