#pragma once
// Desktop notifications through the session bus's org.freedesktop.Notifications service.

#include <QString>

#include <functional>

namespace DesktopNotifications {

// What a notification says and where it leads.
struct Notice {
    QString appName;
    QString title;
    QString body;
    // An icon's file path or name; none when empty.
    QString icon;
    // The application list's entry it belongs to (the file name without ".desktop"); none when empty.
    QString desktopEntry;
    // What a click on the notification does, on the calling thread; with it the notification has a default
    // action of that label. It learns the activation token the service gave with the click (an X11 startup
    // id, or a Wayland activation token), empty when it gave none: a window shown for the click is brought
    // forward with it. Such a notification is taken back when the application ends: its click would then
    // open nothing.
    std::function<void(const QString& activationToken)> onClicked;
    QString clickLabel;
    // Where the desktop shows applications' own notifications under their entries (GNOME's
    // org.gtk.Notifications; desktopEntry needed), a click runs this action of the application's instead
    // (one it exports, AppActions): the desktop's shell then closes its message list itself and hands the
    // action the time of the click. Elsewhere, and when that desktop refuses it, onClicked.
    QString applicationAction;
};

// Asks the notification service to show one notification at once and returns without waiting. `done`, when
// given, later learns on the calling thread whether the service took it (false without a session bus or
// without a notification service: nothing is shown then) and, when not, why.
void post(const Notice& notice, std::function<void(bool shown, const QString& why)> done = {});
void post(const QString& appName, const QString& title, const QString& body,
          std::function<void(bool shown, const QString& why)> done = {});

} // namespace DesktopNotifications
