// The only file that talks to libnotify (and so to GLib).
#include "runner/status/desktop_notify.hpp"

#include <libnotify/notify.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "common/async/blocking.hpp"
#include "common/log/log.hpp"

namespace lk::status {
namespace {

// Held through the whole of show_desktop_notification, so the start-up check and the start itself
// cannot interleave between threads, and a slow notification makes the others wait.
std::mutex notify_mutex;  // libnotify keeps process-wide state

spdlog::logger& toast_log() { return log::logger("larkspire::toast"); }

}  // namespace

Result<void> show_desktop_notification(const Notification& n) {
  std::lock_guard lock(notify_mutex);
  // The library is started by the first notification and stays up; after a failed start the next
  // call tries again.
  if (!notify_is_initted() && !notify_init("Larkspire")) return fail("the notification library did not start");
  NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
  notify_notification_set_app_name(note, "Larkspire");
  notify_notification_set_hint_string(note, "desktop-entry", kNotificationAppId);
  // GLib requires the error pointer to be null before the call.
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(note, &error);
  g_object_unref(note);
  if (shown) return {};
  // The message is copied before g_error_free releases the memory it lives in.
  std::string text = error && error->message ? error->message : "the notification service refused it";
  if (error) g_error_free(error);
  return fail(std::move(text));
}

void send_desktop_notification(const Notification& n) {
  if (auto r = show_desktop_notification(n); !r)
    toast_log().debug("desktop notification not shown: {}", r.error().to_string());
}

void spawn_notification_job(Notification n) {
  // The job owns its notification, since it may run after the caller has returned.
  async::spawn_blocking([n = std::move(n)] { send_desktop_notification(n); });
}

}  // namespace lk::status
