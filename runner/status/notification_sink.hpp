// Where desktop notifications go: one notification (title and body) handed to a sink that
// returns at once. The service's sink is the desktop one (desktop_notify.hpp); the options
// record may carry another, and tests pass a recording one.
//
// Plain values; a sink is called from the notification tasks, on any thread.
#pragma once

#include <functional>
#include <string>

namespace lk::status {

struct Notification {
  std::string title;
  std::string body;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// Takes one notification and returns at once.
using NotificationSink = std::function<void(Notification)>;

}  // namespace lk::status
