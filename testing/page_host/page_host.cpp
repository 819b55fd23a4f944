// page-host: runs one table of page cases in WebKitGTK, the engine the window itself uses.
//
//   page-host --cases FILE.js [--only NAME]
//
// A GTK window of 480 x 720 holds one web view that serves the page through the window's own
// handler (gui/window/page_scheme.hpp): the page's files as embedded in the build, under the secure
// scheme "larkspire", with the window's content security policy header (so a change to gui/page/
// shows here after a rebuild, as it does in the window). Before any page script runs, each load
// gets one user script: every view of the shared fixture tables (built here with the view
// model, keyed "table.json/row name"), harness.js (a stub bridge that records every invoke and
// settles it as the case says, a fake clock for timers and Date, the step runner) and the table
// FILE.js, which declares the cases.
//
// For each case the page is loaded afresh ("index.html?case=N") and its steps run one by one
// through webkit_web_view_evaluate_javascript; promises settle between steps. A step answers
// with a JSON object: {"ok": true}, {"fail": "why"}, {"done": true}, or a request to the host:
// {"shot": "name"} (snapshot compared with testing/page_host/shots/name.png), {"resize": w}
// (window width in px), {"fonts": true} (wait until the page's fonts are loaded).
//
// Reduced motion is on (GTK's gtk-enable-animations off, which the engine reports as
// prefers-reduced-motion), so nothing moves in a snapshot. Snapshots are compared by
// testing/page_host/snapshot_check.hpp: one that differs from its reference, or has none, is
// written to the current folder as an artefact and fails its case; with LK_PAGE_SHOTS_UPDATE=1
// it replaces the reference instead.
//
// Exit status 0 when every case passes, 1 otherwise. Runs on the GTK main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "common/json/json.hpp"
#include "gui/app/assets.hpp"
#include "gui/view/build.hpp"
#include "gui/window/page_scheme.hpp"
#include "testing/page_host/snapshot_check.hpp"
#include "testing/view_fixtures.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 720;

struct Host {
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  bool loaded = false;
  bool load_failed = false;
};

std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the main loop until `done` holds or `seconds` pass; false on time-out.
template <typename Done>
bool spin(Done done, double seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(1000);
  }
  return true;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Host*>(data)->loaded = true;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  std::cerr << "page-host: loading " << uri << " failed: " << error->message << "\n";
  static_cast<Host*>(data)->load_failed = true;
  return FALSE;
}

// Evaluates a script and returns its value as text ("" for undefined), or nullopt with the
// engine's message on `error`.
std::optional<std::string> evaluate(Host& host, const std::string& script, std::string& error) {
  struct Pending {
    bool done = false;
    std::optional<std::string> value;
    std::string error;
  } pending;
  webkit_web_view_evaluate_javascript(
      host.web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
        if (!value) {
          p->error = err ? err->message : "no value";
          if (err) g_error_free(err);
        } else {
          if (jsc_value_is_undefined(value)) {
            p->value = "";
          } else {
            char* text = jsc_value_to_string(value);
            p->value = text;
            g_free(text);
          }
          g_object_unref(value);
        }
        p->done = true;
      },
      &pending);
  if (!spin([&] { return pending.done; })) {
    error = "the page did not answer in time";
    // The callback still points at `pending`; nothing more can run safely.
    std::cerr << "page-host: " << error << "\n";
    std::_Exit(1);
  }
  error = pending.error;
  return pending.value;
}

// The value of one member of a flat JSON object the harness wrote: a string's text, or a
// number or `true` as written; "" when absent.
std::string member(const std::string& json, const std::string& key) {
  const std::string head = "\"" + key + "\":";
  const auto at = json.find(head);
  if (at == std::string::npos) return "";
  size_t i = at + head.size();
  if (i < json.size() && json[i] == '"') {
    std::string out;
    for (++i; i < json.size() && json[i] != '"'; ++i) {
      if (json[i] == '\\' && i + 1 < json.size()) {
        ++i;
        out += json[i] == 'n' ? '\n' : json[i];
      } else {
        out += json[i];
      }
    }
    return out;
  }
  const auto end = json.find_first_of(",}", i);
  return json.substr(i, end == std::string::npos ? std::string::npos : end - i);
}

bool resize(Host& host, int width) {
  gtk_window_resize(GTK_WINDOW(host.window), width, kHeight);
  std::string error;
  return spin([&] {
    auto w = evaluate(host, "String(window.innerWidth)", error);
    return w && *w == std::to_string(width);
  }, 10);
}

bool fonts_loaded(Host& host) {
  std::string error;
  return spin([&] {
    auto s = evaluate(host, "document.fonts.status", error);
    return s && *s == "loaded";
  }, 10);
}

// Every view of the shared fixture tables as one JavaScript object literal.
std::optional<std::string> fixture_views() {
  std::string out = "{";
  std::vector<fs::path> tables;
  for (const auto& entry : fs::directory_iterator(lk::testing::view_fixture_dir())) {
    if (entry.path().extension() == ".json") tables.push_back(entry.path());
  }
  std::sort(tables.begin(), tables.end());
  bool first = true;
  for (const auto& table : tables) {
    auto cases = lk::testing::load_view_cases(table);
    if (!cases) {
      std::cerr << "page-host: " << cases.error().to_string() << "\n";
      return std::nullopt;
    }
    for (const auto& c : *cases) {
      if (!first) out += ",\n";
      first = false;
      out += lk::json::quote(table.filename().string() + "/" + c.name) + ":";
      lk::gui::write_view_json(lk::gui::build_view(c.snapshot, c.inputs), out);
    }
  }
  return out + "}";
}

// A fresh folder for HOME and the XDG folders, so the engine's caches stay out of the user's.
void hermetic_home() {
  char pattern[] = "/tmp/lk-page-host-XXXXXX";
  const char* root = mkdtemp(pattern);
  if (!root) return;
  const fs::path base = root;
  for (const char* sub : {"home", "config", "data", "cache", "state"}) fs::create_directories(base / sub);
  setenv("HOME", (base / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (base / "cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string cases_path;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cases" && i + 1 < argc) cases_path = argv[++i];
    else if (arg == "--only" && i + 1 < argc) only = argv[++i];
    else {
      std::cerr << "usage: page-host --cases FILE.js [--only NAME]\n";
      return 2;
    }
  }
  if (cases_path.empty()) {
    std::cerr << "usage: page-host --cases FILE.js [--only NAME]\n";
    return 2;
  }

  Host host;
  auto harness = slurp(fs::path(LK_PAGE_HOST_DIR) / "harness.js");
  auto cases = slurp(cases_path);
  if (!harness || !cases) {
    std::cerr << "page-host: can't read harness.js or " << cases_path << "\n";
    return 1;
  }
  auto views = fixture_views();
  if (!views) return 1;

  hermetic_home();
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  gtk_init(&argc, &argv);
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  lk::gui::register_page_scheme(context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = "window.__lkViews = " + *views + ";\n" + *harness + "\n" + *cases + "\n__lk.boot();\n";
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  host.web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(host.web);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(host.web, "load-changed", G_CALLBACK(on_load), &host);
  g_signal_connect(host.web, "load-failed", G_CALLBACK(on_load_failed), &host);

  host.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(host.window), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(host.window), GTK_WIDGET(host.web));
  gtk_widget_show_all(host.window);

  int failures = 0;
  int ran = 0;
  for (int index_of_case = 0;; ++index_of_case) {
    host.loaded = false;
    host.load_failed = false;
    const std::string uri = std::string(lk::gui::kPageIndex) + "?case=" + std::to_string(index_of_case);
    webkit_web_view_load_uri(host.web, uri.c_str());
    if (!spin([&] { return host.loaded; }) || host.load_failed) {
      std::cerr << "page-host: the page did not load\n";
      return 1;
    }
    std::string error;
    auto name = evaluate(host, "__lk.caseName()", error);
    if (!name) {
      std::cerr << "page-host: the harness does not answer: " << error << "\n";
      return 1;
    }
    if (name->empty()) break;  // past the last case
    if (!only.empty() && *name != only) continue;
    ++ran;
    if (!resize(host, kWidth)) {
      std::cerr << "page-host: the window did not take its width\n";
      return 1;
    }
    std::string verdict;
    for (int step = 0; verdict.empty(); ++step) {
      auto answer = evaluate(host, "__lk.step(" + std::to_string(step) + ")", error);
      if (!answer) {
        verdict = "step " + std::to_string(step) + ": " + error;
        break;
      }
      if (member(*answer, "done") == "true") break;
      if (auto why = member(*answer, "fail"); !why.empty()) {
        verdict = "step " + std::to_string(step) + ": " + why;
      } else if (auto shot = member(*answer, "shot"); !shot.empty()) {
        if (!fonts_loaded(host)) verdict = "fonts did not load";
        else verdict = lk::testing::check_snapshot(host.web, shot, fs::current_path());
      } else if (auto width = member(*answer, "resize"); !width.empty()) {
        if (!resize(host, std::stoi(width))) verdict = "the window did not take width " + width;
      } else if (member(*answer, "fonts") == "true") {
        if (!fonts_loaded(host)) verdict = "fonts did not load";
      } else if (member(*answer, "ok") != "true") {
        verdict = "step " + std::to_string(step) + ": unexpected answer " + *answer;
      }
    }
    if (verdict.empty()) {
      std::cout << "ok    " << *name << "\n";
    } else {
      ++failures;
      std::cout << "FAIL  " << *name << ": " << verdict << "\n";
    }
  }
  std::cout << ran << " cases, " << failures << " failed\n";
  gtk_widget_destroy(host.window);
  return failures == 0 && ran > 0 ? 0 : 1;
}
