/*
 * Finds a process on the accessibility bus by its pid and searches its tree depth-first, handing
 * each element to a callback that either collects text or acts on it. The public methods share
 * this pattern: with_application picks the tree, walk visits it, and the callback's return value
 * decides whether the search goes on. Nothing is cached between calls, so each call sees the tree
 * as it is then. Bus errors are not reported; they show up as missing entries or false.
 */
#include "gui/window/page_reader_testing.hpp"

#include <atspi/atspi.h>

#include <functional>

namespace lk::gui::testing_display {

namespace {

// Calls `visit` on every element below `a` (depth-first) until it returns true.
bool walk(AtspiAccessible* a, int depth, const std::function<bool(AtspiAccessible*)>& visit) {
  // The cap bounds the recursion should the tree be very deep or refer back to itself.
  if (!a || depth > 64) return false;
  if (visit(a)) return true;
  const gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
    const bool done = walk(child, depth + 1, visit);
    // Each child comes with a reference of its own, dropped before the early return so that a
    // finished search leaks nothing.
    if (child) g_object_unref(child);
    if (done) return true;
  }
  return false;
}

// Takes over the string and frees it; null, which AT-SPI gives on an error, becomes an empty
// string.
std::string owned(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Runs `f` on the accessible application of `pid`; false when there is none.
bool with_application(pid_t pid, const std::function<void(AtspiAccessible*)>& f) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return false;
  bool found = false;
  const gint n = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < n && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) {
      f(app);
      found = true;
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

}  // namespace

PageReader::PageReader() { atspi_init(); }

std::vector<std::string> PageReader::texts(pid_t pid) {
  std::vector<std::string> out;
  with_application(pid, [&](AtspiAccessible* app) {
    walk(app, 0, [&](AtspiAccessible* a) {
      std::string name = owned(atspi_accessible_get_name(a, nullptr));
      if (!name.empty()) out.push_back(std::move(name));
      // An element with both a name and text contents gives two entries, the name first.
      if (AtspiText* t = atspi_accessible_get_text_iface(a)) {
        const gint count = atspi_text_get_character_count(t, nullptr);
        std::string text = owned(atspi_text_get_text(t, 0, count, nullptr));
        if (!text.empty()) out.push_back(std::move(text));
        g_object_unref(t);
      }
      // Returning false keeps the walk going through the whole tree.
      return false;
    });
  });
  return out;
}

std::vector<std::string> PageReader::status_items(pid_t pid) {
  std::vector<std::string> out;
  with_application(pid, [&](AtspiAccessible* app) {
    walk(app, 0, [&](AtspiAccessible* a) {
      if (atspi_accessible_get_role(a, nullptr) != ATSPI_ROLE_STATUS_BAR) return false;
      const gint n = atspi_accessible_get_child_count(a, nullptr);
      for (gint i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
        if (!child) continue;
        // A child with role name "alert" and a single descendant named "Saved" becomes
        // "alert|Saved"; the inner walk starts at the child itself, so its own name counts too.
        std::string item = owned(atspi_accessible_get_role_name(child, nullptr));
        walk(child, 0, [&](AtspiAccessible* d) {
          std::string name = owned(atspi_accessible_get_name(d, nullptr));
          if (!name.empty()) item += "|" + name;
          if (AtspiText* t = atspi_accessible_get_text_iface(d)) {
            const gint count = atspi_text_get_character_count(t, nullptr);
            std::string text = owned(atspi_text_get_text(t, 0, count, nullptr));
            if (!text.empty()) item += "|" + text;
            g_object_unref(t);
          }
          return false;
        });
        out.push_back(std::move(item));
        g_object_unref(child);
      }
      // Ends the search at the first status bar; a later one is not read.
      return true;
    });
  });
  return out;
}

bool PageReader::press(pid_t pid, const std::string& button) {
  bool pressed = false;
  with_application(pid, [&](AtspiAccessible* app) {
    walk(app, 0, [&](AtspiAccessible* a) {
      if (atspi_accessible_get_role(a, nullptr) != ATSPI_ROLE_PUSH_BUTTON) return false;
      if (owned(atspi_accessible_get_name(a, nullptr)) != button) return false;
      if (AtspiAction* action = atspi_accessible_get_action_iface(a)) {
        pressed = atspi_action_do_action(action, 0, nullptr);
        g_object_unref(action);
      }
      // A matching button whose action fails does not end the search, so a later button of the
      // same name still gets its turn.
      return pressed;
    });
  });
  return pressed;
}

}  // namespace lk::gui::testing_display
