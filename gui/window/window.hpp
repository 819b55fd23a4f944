// The window shell on GTK 3 and WebKitGTK 4.1: the one window "main" with its web view, the
// page served from the embedded assets, the script bridge, and the UI-thread queue.
//
// `WindowShell` builds, on the UI thread after GTK started, a hidden 480 × 720 window titled
// "Larkspire" that cannot be made smaller than 400 × 640, in the page's background colour
// (`kPageBackground`, the web view's too), holding a web view that:
// - serves the page's scheme "larkspire" (registered as secure) from the embedded assets, each
//   answer with its content type and the content security policy as a response header, 404 for
//   every other path or host (page_scheme.hpp);
// - injects the bridge script at document start into the top frame, and answers its messages
//   through the script-message handler "larkspire" with a reply: only while the view shows our
//   own index under our scheme, the invoke goes through `handle_invoke`; the reply envelope
//   settles the page's promise (task commands' replies are carried back to the UI thread);
// - refuses every navigation but to our index, and every new window (so a file dropped on the
//   window cannot replace the page); developer extras stay off.
// Events reach the page through `webkit_web_view_call_async_javascript_function` with a fixed
// body and the event's name and payload as arguments. Events sent before the page has finished
// loading are held (the latest 64) and go to it, in order, once it has: sent earlier they would
// reach the blank document before it and be lost (a relaunched window's first toast above all).
//
// As the `Shell` of the refresh and the commands, every call only queues work for the UI
// thread (`post`), which runs it in call order; nothing waits for the UI thread. The queue
// outlives the shell: work posted before or after the shell is destroyed never runs, and is
// dropped on the UI thread (the destructor removes the pending idle source; a later post only
// schedules the dropping), so a late task reply or a queued event cannot reach a freed shell.
//
// The folder dialog is a `GtkFileChooserNative` in select-folder mode, modal to the window,
// shown without running a nested loop; its "response" hands the answer to `done` and drops it.
//
// Closing the window without a tray ends the program (`end_program`: wait for a start-at-login
// step in flight, flush the standard streams, `_exit(0)`; the async runtime is never stopped);
// with a tray it only hides it.
// The tray (tray.hpp), once given with `set_tray`, belongs to the shell: `update_tray` applies
// each view to it on the UI thread.
//
// Thread-safety: construct, `attach`, `load_page` and the accessors on the UI thread; `post`
// and the `Shell` calls from any thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "gui/app/shared.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace lk::gui {

class TrayHandles;

inline constexpr int kWindowWidth = 480;
inline constexpr int kWindowHeight = 720;
inline constexpr int kWindowMinWidth = 400;
inline constexpr int kWindowMinHeight = 640;
// The page's own background (its style sheet's --panel): the window and the web view show it
// from the start, so the first frames before the page has loaded are not white.
inline constexpr std::string_view kPageBackground = "#1D1F25";

[[noreturn]] void end_program();

class WindowShell final : public Shell {
 public:
  WindowShell();
  ~WindowShell() override;
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // The application the page's invokes run against; set before `load_page`.
  void attach(App& app) { app_ = &app; }
  void load_page();

  // Runs `f` on the UI thread, after everything posted before it.
  void post(std::function<void()> f);
  // A poster that may be kept and called from any thread after the shell is gone (it then
  // drops `f` on the UI thread instead of running it).
  std::function<void(std::function<void()>)> poster() const;

  void emit(std::string_view event, std::string payload_json) override;
  void show_main_window() override;
  void update_tray(const TrayView& tray) override;
  void pick_folder(FolderDialogSpec spec, std::function<void(FolderAnswer)> done) override;

  // UI thread.
  void set_tray(std::unique_ptr<TrayHandles> tray);
  TrayHandles* tray() const { return tray_.get(); }

  // The page finished loading: the events held until now go to it, in order (UI thread).
  void page_loaded();

  GtkWidget* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  App* app() const { return app_; }

 private:
  struct UiQueue;
  static constexpr std::size_t kHeldEvents = 64;

  void deliver(const std::string& name, const std::string& payload);

  App* app_ = nullptr;
  bool page_loaded_ = false;                                // UI thread
  std::deque<std::pair<std::string, std::string>> held_;  // events before it, the latest kept
  std::unique_ptr<TrayHandles> tray_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<UiQueue> queue_;
};

}  // namespace lk::gui
