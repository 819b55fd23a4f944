/*
 * Plays two sides of a desktop tray over D-Bus: a watcher that records the items registered with
 * it, and a reader that queries and clicks one of them. The watcher serves its calls from a GLib
 * loop on a thread of its own and shares its records with the test under `State::mutex`. The
 * reader pumps the default main context while it waits, because the item may live on the same
 * thread and a blocking call would stop it from answering.
 */
#include "testing/fake_tray_host.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace lk::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

[[noreturn]] void die(const std::string& what, GError* error) {
  std::fprintf(stderr, "fake tray host: %s: %s\n", what.c_str(), error ? error->message : "?");
  std::abort();
}

// `g_bus_get_sync` would return the connection shared by the whole process; a new one has its own
// unique name and can be closed without harm to other users. The caller owns the reference.
GDBusConnection* private_session_connection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) die("no session bus address", error);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!c) die("cannot connect to the session bus", error);
  return c;
}

// Pumps the default main context until `done`, or the limit.
template <class F>
bool pump_until(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // limit of 0. The iteration does not block, which lets the deadline be noticed when no event
  // comes.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

struct FakeTrayWatcher::State {
  mutable std::mutex mutex;
  std::vector<TrayItemAddress> items;
  bool owned = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  guint object_id = 0;
  std::thread thread;
};

namespace {

void watcher_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<FakeTrayWatcher::State*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    TrayItemAddress a;
    // An argument starting with '/' is an object path, so the bus name is the caller's:
    // "/org/x/Item" from ":1.42" is stored as that pair. Other text is taken as a bus name with
    // the default path.
    if (service && service[0] == '/') {
      a = {sender ? sender : "", service};
    } else {
      a = {service ? service : "", "/StatusNotifierItem"};
    }
    {
      std::lock_guard lock(s->mutex);
      s->items.push_back(a);
    }
    // Sent after the item is recorded and the lock released, so a listener that reads the property
    // in response finds the item. For the pair above the text is ":1.42/org/x/Item".
    const std::string full = a.bus_name + a.object_path;
    g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", kWatcherName,
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", full.c_str()), nullptr);
  }
  // Host registrations come straight here; without a reply their caller would wait until its
  // timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer data) {
  auto* s = static_cast<FakeTrayWatcher::State*>(data);
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(s->mutex);
    for (const auto& i : s->items) g_variant_builder_add(&b, "s", (i.bus_name + i.object_path).c_str());
    return g_variant_builder_end(&b);
  }
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

const GDBusInterfaceVTable kVtable = {watcher_call, watcher_property, nullptr, {}};

}  // namespace

FakeTrayWatcher::FakeTrayWatcher() : state_(std::make_shared<State>()) {
  std::promise<void> ready;
  auto ready_future = ready.get_future();
  State* s = state_.get();
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  s->thread = std::thread([s, &ready] {
    // GDBus delivers method calls to the context that is the thread's default when the object is
    // registered, so this push comes first; otherwise they would go to the global default context.
    g_main_context_push_thread_default(s->context);
    s->conn = private_session_connection();
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
    if (!info) die("bad watcher interface", error);
    s->object_id = g_dbus_connection_register_object(s->conn, "/StatusNotifierWatcher", info->interfaces[0], &kVtable,
                                                     s, nullptr, &error);
    g_dbus_node_info_unref(info);
    if (!s->object_id) die("cannot export the watcher", error);
    // Requested after the export, so a client that sees the name appear can call the object at
    // once.
    GVariant* r = g_dbus_connection_call_sync(s->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", kWatcherName, 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) die("cannot own the watcher's name", error);
    guint32 code = 0;
    g_variant_get(r, "(u)", &code);
    g_variant_unref(r);
    {
      std::lock_guard lock(s->mutex);
      // Code 1 means this connection is now the primary owner. If another holds the name the bus
      // answers 3, and `owned` stays false without an abort.
      s->owned = code == 1;
    }
    ready.set_value();
    g_main_loop_run(s->loop);
    g_dbus_connection_unregister_object(s->conn, s->object_id);
    g_dbus_connection_close_sync(s->conn, nullptr, nullptr);
    g_object_unref(s->conn);
    g_main_context_pop_thread_default(s->context);
  });
  ready_future.wait();
}

FakeTrayWatcher::~FakeTrayWatcher() {
  State* s = state_.get();
  g_main_context_invoke(s->context, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, s->loop);
  // The thread uses the loop, the context and the raw `State` pointer until it ends, so the join
  // must come before they are released.
  s->thread.join();
  g_main_loop_unref(s->loop);
  g_main_context_unref(s->context);
}

bool FakeTrayWatcher::owns_name() const {
  std::lock_guard lock(state_->mutex);
  return state_->owned;
}

std::vector<TrayItemAddress> FakeTrayWatcher::items() const {
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

std::optional<TrayItemAddress> FakeTrayWatcher::wait_for_item(std::chrono::milliseconds limit) const {
  // Pumping lets an item served by this thread get as far as registering. Records are appended and
  // not removed, so the second read is not empty; it gives the earliest item, not the latest.
  if (!pump_until([this] { return !items().empty(); }, limit)) return std::nullopt;
  return items().front();
}

// ---- the reader ----

struct TrayItemReader::Conn {
  GDBusConnection* conn = nullptr;
  ~Conn() {
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
  }
};

namespace {

// One call, waited for while pumping the default main context; the reply or none.
GVariant* call(GDBusConnection* conn, const TrayItemAddress& item, const char* path, const char* iface,
               const char* method, GVariant* params, const char* reply_type) {
  struct Out {
    bool done = false;
    GVariant* value = nullptr;
  };
  // Shared with the callback because `pump_until` may give up first: a late callback then still
  // writes to live memory. `keep` is the callback's share, deleted there.
  auto out = std::make_shared<Out>();
  auto* keep = new std::shared_ptr<Out>(out);
  g_dbus_connection_call(
      conn, item.bus_name.c_str(), path, iface, method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<std::shared_ptr<Out>*>(data);
        (*o)->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        (*o)->done = true;
        delete o;
      },
      keep);
  // The call times out after 5 s, before this 10 s limit, so a silent item normally ends as a
  // failed call and a null value. Otherwise the caller owns the reply and must unref it.
  pump_until([&] { return out->done; }, std::chrono::seconds(10));
  return out->value;
}

}  // namespace

TrayItemReader::TrayItemReader(TrayItemAddress item) : conn_(std::make_unique<Conn>()), item_(std::move(item)) {
  conn_->conn = private_session_connection();
}

TrayItemReader::~TrayItemReader() = default;

std::optional<std::string> TrayItemReader::property(const std::string& name) {
  GVariant* r = call(conn_->conn, item_, item_.object_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!r) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::optional<std::string> out;
  // A value of another type, such as a boolean, gives none just as a failed call does.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::optional<std::vector<TrayMenuEntry>> TrayItemReader::menu() {
  auto path = property("Menu");
  if (!path) return std::nullopt;
  // Asks from the root, id 0, with -1 for no depth limit and an empty list for all properties. The
  // reply holds a revision and a node of id, properties and children, hence child 1 and then child
  // 2 below.
  GVariant* r = call(conn_->conn, item_, path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!r) return std::nullopt;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<TrayMenuEntry> out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuEntry e;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, &grandchildren);
    GVariantDict d;
    g_variant_dict_init(&d, props);
    const gchar* text = nullptr;
    // The "&s" text points into `props`, so it is copied before the unref. Menus leave out
    // properties at their default, so a missing key keeps the default in `TrayMenuEntry`: enabled,
    // visible, no separator.
    if (g_variant_dict_lookup(&d, "label", "&s", &text)) e.label = text;
    if (g_variant_dict_lookup(&d, "type", "&s", &text)) e.separator = g_strcmp0(text, "separator") == 0;
    gboolean flag = TRUE;
    if (g_variant_dict_lookup(&d, "enabled", "b", &flag)) e.enabled = flag;
    flag = TRUE;
    if (g_variant_dict_lookup(&d, "visible", "b", &flag)) e.visible = flag;
    g_variant_dict_clear(&d);
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
    out.push_back(std::move(e));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

std::vector<std::string> TrayItemReader::visible_labels() {
  std::vector<std::string> out;
  auto entries = menu();
  // A failed read and an empty menu look the same to the caller. Entries "Open", a hidden "Debug",
  // a separator and "Quit" give "Open", "-", "Quit".
  if (!entries) return out;
  for (const auto& e : *entries)
    if (e.visible) out.push_back(e.separator ? "-" : e.label);
  return out;
}

bool TrayItemReader::click(const std::string& label, bool wait_for_reply) {
  // Read afresh for each click, since the event names its entry by id and ids can change between
  // layouts. The first visible match is clicked; `enabled` plays no part in the match.
  auto entries = menu();
  auto path = property("Menu");
  if (!entries || !path) return false;
  for (const auto& e : *entries) {
    if (!e.visible || e.separator || e.label != label) continue;
    if (!wait_for_reply) {
      g_dbus_connection_call(conn_->conn, item_.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      // With no callback, nothing waits for an answer that an ending program might not send. The
      // flush pushes the message out first, so true means sent, not handled.
      return g_dbus_connection_flush_sync(conn_->conn, nullptr, nullptr);
    }
    GVariant* r = call(conn_->conn, item_, path->c_str(), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }
  return false;
}

}  // namespace lk::testing
