// The desktop notification sink: shows a `Notification` through the session's notification
// service (libnotify, application name "Larkspire").
//
// `spawn_notification_job` is the service's `NotificationSink`: it hands the blocking call to
// the blocking pool and returns at once. A notification that cannot be shown (for example
// without a session bus) is logged at debug level under "larkspire::toast" and forgotten: no
// retry, no problem.
//
// Thread-safety: any thread; calls into the notification library are serialised.
#pragma once

#include "common/error/error.hpp"
#include "runner/status/toast.hpp"

namespace lk::status {

// The identifier the notification service files the runner's notifications under.
inline constexpr const char* kNotificationAppId = "org.larkspire.Larkspire";

// Shows one notification; blocking. The error carries the notification service's text.
Result<void> show_desktop_notification(const Notification& n);

// Blocking: shows one notification, logging a failure at debug level.
void send_desktop_notification(const Notification& n);

// The desktop sink: runs send_desktop_notification on the blocking pool, returns at once.
void spawn_notification_job(Notification n);

}  // namespace lk::status
