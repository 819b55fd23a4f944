/*
 * Hosts the page in a GTK window with a WebKit view and connects the two directions of talk. A
 * page message enters at `on_message`, goes to `handle_invoke`, and its result returns through
 * `post` to the UI thread, where `PendingReply` answers it. Events for the page go through `emit`
 * and the same queue, so callers on other threads never touch GTK or WebKit themselves. Page files
 * come from the embedded assets under a private scheme, and navigation is held to the index page.
 * The constructor wires everything up before `load_page` starts the page.
 */
#include "gui/app/window.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gui/app/assets.hpp"
#include "gui/app/bridge.hpp"
#include "gui/app/commands.hpp"

namespace lk::gui {

namespace {

// GLib and WebKit getters may return null, from which a `std::string` must not be built; null
// becomes the empty string.
std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

// The page's scheme: one answer from the embedded assets per request.
void serve_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = text_of(webkit_uri_scheme_request_get_uri(request));
  // The slash is part of the prefix, so an address whose host merely begins with the origin's text
  // does not match.
  const std::string origin = std::string(kPageOrigin) + "/";
  AssetResponse answer;
  if (uri.rfind(origin, 0) == 0) answer = serve_asset(text_of(webkit_uri_scheme_request_get_path(request)));
  // The stream reads the bytes in place, without a copy and without a function to free them, so
  // they must stay valid until WebKit has finished reading.
  GInputStream* body = g_memory_input_stream_new_from_data(answer.body.data(), static_cast<gssize>(answer.body.size()),
                                                           nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  const std::string type(answer.content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : asset_response_headers(answer))
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now; these two drop the ones created here.
  g_object_unref(response);
  g_object_unref(body);
}

// An exact comparison: the index address with a query or fragment added does not match.
bool is_our_index(const std::string& uri) { return uri == kPageIndex; }

// TRUE tells WebKit that the decision was made here, FALSE leaves it to WebKit's default. Requests
// for a new window are always dropped, and a navigation goes ahead only to the index page;
// response decisions take the default.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = text_of(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    if (is_our_index(uri)) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// One page call waiting for its reply; settled on the UI thread.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  // Sends the result and gives up both references. Successes and errors both travel as an envelope
  // string, so the page must read the envelope to tell them apart. Clearing `reply` makes a second
  // call do nothing, so the references are not dropped twice.
  void settle(const InvokeResult& result) {
    if (!reply) return;
    const std::string envelope = reply_envelope(result);
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
  }
};

struct MessageTarget {
  WindowShell* shell;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<WindowShell*>(data);
  auto pending = std::make_shared<PendingReply>();
  // Both references are taken because the answer may come long after this handler has returned,
  // when WebKit's own hold on the reply and value may be gone.
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

  // Messages count only from our own page.
  if (!shell->app() || !is_our_index(text_of(webkit_web_view_get_uri(shell->web_view())))) {
    pending->settle(std::unexpected(std::string("This page may not use the Larkspire window.")));
    return TRUE;
  }
  std::optional<Invoke> invoke;
  // A message that is not a string leaves `invoke` empty and so gets the same answer as a text
  // that cannot be read.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    invoke = read_invoke_message(text);
    g_free(text);
  }
  if (!invoke) {
    pending->settle(std::unexpected(std::string("The window didn't understand that request.")));
    return TRUE;
  }
  // Wherever the callback runs, `post` moves the settling to the UI thread. The lambda shares
  // ownership of `pending`, which keeps the reply alive until then; `shell` is a bare pointer and
  // must outlive the call.
  handle_invoke(*shell->app(), std::move(*invoke), [shell, pending](InvokeResult r) {
    shell->post([pending, r = std::move(r)] { pending->settle(r); });
  });
  return TRUE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* shell = static_cast<WindowShell*>(data);
  // With a tray the window is just hidden, and TRUE stops GTK from destroying it, so
  // `show_main_window` can bring it back. Without a tray there would be no way to reach it again,
  // so closing ends the program.
  if (shell->app() && shell->app()->sh.has_tray.load()) {
    gtk_widget_hide(widget);
    return TRUE;
  }
  end_program();
}

}  // namespace

// Leaves at once, without running static destructors or exit handlers. `_exit` does not flush the
// stdio buffers either, so both are flushed first or pending output would be lost.
void end_program() {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

WindowShell::WindowShell() {
  WebKitWebContext* context = webkit_web_context_get_default();
  // The default web context is shared by the whole process and a scheme can be registered on it
  // once, so a further shell must skip this step.
  static bool registered = false;
  if (!registered) {
    registered = true;
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(bridge_script());
  // Injected at document start so that the bridge exists before the page's own scripts run, and
  // only in the top frame.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string handler(kMessageHandlerName);
  // The signal is connected before the handler is registered, so no message can arrive with nobody
  // listening.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // The context and the content manager can be set only while the view is being created, hence
  // `g_object_new` with properties. The view takes its own references, so the local ones are
  // dropped after it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Larkspire");
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  GdkGeometry limits{};
  limits.min_width = kWindowMinWidth;
  limits.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
}

WindowShell::~WindowShell() {
  // The view is a child of the window and is destroyed with it.
  if (window_) gtk_widget_destroy(window_);
}

void WindowShell::load_page() {
  const std::string index(kPageIndex);
  webkit_web_view_load_uri(view_, index.c_str());
}

void WindowShell::post(std::function<void()> f) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(f));
  // One idle call serves every function queued before it runs: three posts in a row add one
  // source, not three. The default priority puts it ahead of ordinary idle work and GTK's redraws.
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &WindowShell::drain, this, nullptr);
  }
}

int WindowShell::drain(void* self) {
  auto* shell = static_cast<WindowShell*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(shell->queue_mutex_);
    // The queue is emptied under the lock but run outside it, so a queued function may call `post`
    // without a deadlock. Clearing the flag under the same lock means that such a post schedules a
    // new drain, and its function waits for that one.
    batch.swap(shell->queue_);
    shell->drain_scheduled_ = false;
  }
  for (auto& f : batch) f();
  // Removes this source after one run; the next `post` adds another.
  return G_SOURCE_REMOVE;
}

void WindowShell::emit(std::string_view event, std::string payload_json) {
  // `event` is only a view, so its text is copied before the call returns; the queued function may
  // run after the caller's string is gone.
  post([this, name = std::string(event), payload = std::move(payload_json)] {
    // Name and payload are handed over as arguments rather than pasted into the script text, so
    // quotes in them need no escaping. The payload arrives as a string of JSON, not as an object.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    const std::string body(kEventBody);
    // -1 means that the body ends at its terminating zero. With no callback the script's result,
    // or its failure, is dropped.
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, g_variant_builder_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  });
}

void WindowShell::show_main_window() {
  post([this] {
    // Covers each state the window can be in: shown again after `on_delete` hid it, restored if
    // minimised, then raised in front of the others.
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void WindowShell::update_tray(const TrayView&) {
  // No tray icon in this build; the tray's own part fills this in.
}

}  // namespace lk::gui
