#pragma once
// Desktop notifications through the session bus's org.freedesktop.Notifications service.

#include <QString>

#include <functional>

namespace DesktopNotifications {

// Asks the notification service to show one notification at once and returns without waiting. `done`, when
// given, later learns on the calling thread whether the service took it (false without a session bus or
// without a notification service: nothing is shown then) and, when not, why.
void post(const QString& appName, const QString& title, const QString& body,
          std::function<void(bool shown, const QString& why)> done = {});

} // namespace DesktopNotifications
