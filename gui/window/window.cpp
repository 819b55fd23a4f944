/*
 * Runs a GTK window around one web view and passes traffic between its page and the application.
 * Page messages arrive in `on_message`, go to `handle_invoke`, and their replies return through a
 * mutex-guarded queue that an idle source drains on the UI thread. Events take the same queue in
 * the other direction: `emit` holds them until `page_loaded` has run, then `deliver` hands them to
 * the page's script. The queue is shared by the shell, its posters and the idle source, so
 * callbacks that captured the shell are dropped, not run, once its destructor has closed the
 * queue. `attach` has to come before `load_page`, as messages are refused while there is no
 * application.
 */
#include "gui/window/window.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gui/app/assets.hpp"
#include "gui/app/bridge.hpp"
#include "gui/app/commands.hpp"
#include "gui/app/runner_start.hpp"
#include "gui/window/page_scheme.hpp"
#include "gui/window/tray.hpp"

namespace lk::gui {

namespace {

// WebKit's getters may return null, for example a view's address before its first load, and
// building a `std::string` from null is undefined; null becomes an empty string here.
std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

// The whole address must match: the index with a query or fragment added is a different string and
// counts as foreign.
bool is_our_index(const std::string& uri) { return uri == kPageIndex; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<WindowShell*>(self)->page_loaded();
}

// TRUE tells WebKit that the decision has been settled here. Other types, such as response
// decisions, return FALSE and get WebKit's default handling.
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
  // Non-null means still unsettled. `settle` clears it after giving the references back, so a
  // second call or the destructor does nothing more.
  WebKitScriptMessageReply* reply = nullptr;
  // Kept with its own reference because the reply string has to be created in the page's script
  // context, possibly long after the message handler returned.
  JSCContext* context = nullptr;

  PendingReply() = default;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Dropped unsettled (the shell went away first): only the references are given back.
  ~PendingReply() {
    if (!reply) return;
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  // Errors take this path as well: they travel inside the envelope as a returned value, so the
  // page reads success or failure from the envelope.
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

// Answers one page message. TRUE claims it, and the reply may then come later, which is why both
// the reply and the context are referenced before anything else happens.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<WindowShell*>(data);
  // Shared because the closure given to `post` is a `std::function`, which must be copyable, while
  // `PendingReply` is not.
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

  // Messages count only from our own page.
  if (!shell->app() || !is_our_index(text_of(webkit_web_view_get_uri(shell->web_view())))) {
    pending->settle(std::unexpected(std::string("This page may not use the Larkspire window.")));
    return TRUE;
  }
  std::optional<Invoke> invoke;
  // A message that isn't a string leaves `invoke` empty and gets the same refusal as text that
  // `read_invoke_message` can't read.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    invoke = read_invoke_message(text);
    g_free(text);
  }
  if (!invoke) {
    pending->settle(std::unexpected(std::string("The window didn't understand that request.")));
    return TRUE;
  }
  // The reply may come from a task after the shell is gone: it goes through the queue, not the shell.
  handle_invoke(*shell->app(), std::move(*invoke), [post = shell->poster(), pending](InvokeResult r) {
    post([pending, r = std::move(r)] { pending->settle(r); });
  });
  return TRUE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* shell = static_cast<WindowShell*>(data);
  if (shell->app() && shell->app()->sh.has_tray.load()) {
    // TRUE stops GTK's default handling, which would destroy the window; `show_main_window` needs
    // the same widget later.
    gtk_widget_hide(widget);
    return TRUE;
  }
  end_program();
}

// The folder dialog's answer, once; the dialog is dropped with it.
void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes over the function allocated in `pick_folder`, so it is freed when this handler returns,
  // after it has been called.
  std::unique_ptr<std::function<void(FolderAnswer)>> done(static_cast<std::function<void(FolderAnswer)>*>(data));
  FolderAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    // Null when the chosen folder has no local path, as with some network locations; that is
    // answered as `NotLocal`. Any response other than accept passes on a default `FolderAnswer`.
    char* path = file ? g_file_get_path(file) : nullptr;
    if (path) answer = {FolderAnswer::Kind::Path, path};
    else answer.kind = FolderAnswer::Kind::NotLocal;
    g_free(path);
    if (file) g_object_unref(file);
  }
  g_object_unref(dialog);
  (*done)(std::move(answer));
}

}  // namespace

void end_program() {
  wait_for_start_at_login_report();
  // `_exit` skips the stdio flush of a normal exit, so output still buffered would be lost without
  // these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

// The UI thread's work queue. The idle source that drains it and every poster handed out hold
// a reference, so none of them can outlive it; `closed` is set by the shell's destructor, after
// which nothing queued runs (it is only dropped, on the UI thread).
struct WindowShell::UiQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  guint source = 0;  // the idle source that will drain `items`; 0 when none is scheduled
  bool closed = false;

  static void post(const std::shared_ptr<UiQueue>& queue, std::function<void()> f) {
    // The lock is held while the source is added, so a drain that starts at once still sees
    // `source` set and clears it.
    std::lock_guard lock(queue->mutex);
    queue->items.push_back(std::move(f));
    // One source serves many items: three posts before the next drain add one source and run as
    // one batch. The default priority puts it ahead of GTK's redraws, and the heap-held reference
    // is deleted with the source, whether it ran or was removed.
    if (queue->source == 0) {
      queue->source = g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, new std::shared_ptr<UiQueue>(queue),
                                      [](gpointer p) { delete static_cast<std::shared_ptr<UiQueue>*>(p); });
    }
  }

  static gboolean drain(gpointer data) {
    UiQueue& queue = **static_cast<std::shared_ptr<UiQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(queue.mutex);
      // Items run from a local batch with the mutex free, so an item may itself call `post`. Since
      // `source` is 0 again, that work gets a new source and runs after this batch.
      batch.swap(queue.items);
      queue.source = 0;
    }
    for (auto& f : batch) {
      {
        // The shell may be gone, even destroyed by the item before.
        std::lock_guard lock(queue.mutex);
        // The items left in `batch` are destroyed unrun on return. The source's own reference
        // keeps `queue` valid here even if the shell has just been deleted.
        if (queue.closed) break;
      }
      f();
    }
    return G_SOURCE_REMOVE;
  }
};

WindowShell::WindowShell() : queue_(std::make_shared<UiQueue>()) {
  WebKitWebContext* context = webkit_web_context_get_default();
  // The default web context is shared by the whole process, and a scheme can be registered on it
  // once, so a second shell must skip this.
  static bool registered = false;
  if (!registered) {
    registered = true;
    register_page_scheme(context);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string handler(kMessageHandlerName);
  // Connected before the handler is registered, so no message can arrive unheard. The signal's
  // detail must equal the registered name, or `on_message` is never called.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  // The context and the content manager can be set only while the view is being constructed, hence
  // `g_object_new` with properties. The view takes its own references, so the local ones are
  // released below.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  const std::string background(kPageBackground);
  GdkRGBA panel{};
  // A colour that doesn't parse leaves the view's default background.
  if (gdk_rgba_parse(&panel, background.c_str())) webkit_web_view_set_background_color(view_, &panel);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Larkspire");
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  GdkGeometry limits{};
  limits.min_width = kWindowMinWidth;
  limits.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  {
    // The window behind the view too, for the moment before the view first draws.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + background + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
      gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // The view is shown now but the window is not: showing a window doesn't show its children, and
  // `show_main_window` shows the window alone.
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
}

WindowShell::~WindowShell() {
  // The mutex isn't recursive, so an item whose destruction posts again would deadlock if it were
  // destroyed under the lock.
  std::deque<std::function<void()>> dropped;  // destroyed after unlocking
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->items);
    // Removing the source deletes its reference to the queue; `queue_` still holds one, so the
    // locked mutex outlives this.
    if (queue_->source != 0) g_source_remove(std::exchange(queue_->source, 0u));
  }
  // Must precede destroying the window, which owns the view: the content manager is reached
  // through the view, and its handler carries `this`.
  if (view_) g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  tray_.reset();
  if (window_) gtk_widget_destroy(window_);
}

void WindowShell::set_tray(std::unique_ptr<TrayHandles> tray) { tray_ = std::move(tray); }

void WindowShell::load_page() {
  const std::string index(kPageIndex);
  webkit_web_view_load_uri(view_, index.c_str());
}

void WindowShell::post(std::function<void()> f) { UiQueue::post(queue_, std::move(f)); }

std::function<void(std::function<void()>)> WindowShell::poster() const {
  // Captures the queue and not `this`, so calling it needs no living shell.
  return [queue = queue_](std::function<void()> f) { UiQueue::post(queue, std::move(f)); };
}

void WindowShell::emit(std::string_view event, std::string payload_json) {
  // The view and the payload are copied or moved into the closure because it runs later. Testing
  // `page_loaded_` there, on the UI thread, means no event can slip between the flag and the held
  // list.
  post([this, name = std::string(event), payload = std::move(payload_json)]() mutable {
    if (page_loaded_) {
      deliver(name, payload);
      return;
    }
    // Sent now, it would reach the document before ours (which has no bridge) and be lost.
    if (held_.size() == kHeldEvents) held_.pop_front();
    held_.emplace_back(std::move(name), std::move(payload));
  });
}

// Name and payload travel as named arguments, not pasted into the script, so quotes in them can't
// change what runs. The call takes over the floating variant, and no callback is given, so a
// failure in the script isn't reported here.
void WindowShell::deliver(const std::string& name, const std::string& payload) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  const std::string body(kEventBody);
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

void WindowShell::page_loaded() {
  page_loaded_ = true;
  // The exchange empties `held_`, so a later finished load doesn't send the same events again.
  for (const auto& [name, payload] : std::exchange(held_, {})) deliver(name, payload);
}

void WindowShell::show_main_window() {
  post([this] {
    // The three calls cover a window that is hidden, minimised or behind others.
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void WindowShell::pick_folder(FolderDialogSpec spec, std::function<void(FolderAnswer)> done) {
  post([this, spec = std::move(spec), done = std::move(done)]() mutable {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(spec.title.c_str(), GTK_WINDOW(window_),
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (spec.start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), spec.start_folder->c_str());
    // Lives on the heap until the response arrives; `on_folder_response` frees it and drops the
    // dialog reference created above.
    auto* pending = new std::function<void(FolderAnswer)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

void WindowShell::update_tray(const TrayView& tray) {
  post([this, view = tray] {
    // Qualified because the member of the same name hides the free function. Without a tray the
    // view is dropped.
    if (tray_) lk::gui::update_tray(*tray_, view);
  });
}

}  // namespace lk::gui
