#pragma once
// Desktop notifications through the session bus's org.freedesktop.Notifications service.

#include <QString>
#include <QStringView>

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
    // The notice's own id with the desktop there, the same at every run, so that a notice a run left behind
    // can be taken back (withdrawFiled); one of our own making when empty.
    QString filedId;
    // How long the desktop may still be reading an application entry just written: while it refuses the
    // entry as unknown, the notice is filed there again every 2 seconds for up to this long before it goes
    // to the notification service. 0: at once.
    int entryWaitSeconds = 0;
};

// The longest activation token (or startup id) taken from a desktop, in bytes; a longer one, or one that is
// not printable ASCII, is not used. Desktops make them of a few dozen characters.
inline constexpr qsizetype activationTokenLimit = 256;
// Whether a token the desktop gave may be used: at most activationTokenLimit bytes of printable ASCII.
bool usableActivationToken(QStringView token);

// Asks the notification service to show one notification at once and returns without waiting. `done`, when
// given, later learns on the calling thread whether the service took it (false without a session bus or
// without a notification service: nothing is shown then) and, when not, why.
void post(const Notice& notice, std::function<void(bool shown, const QString& why)> done = {});
void post(const QString& appName, const QString& title, const QString& body,
          std::function<void(bool shown, const QString& why)> done = {});

// Takes back, without waiting, a notice filed with the desktop under an application entry by an earlier run:
// GNOME keeps such notices on disk, across its own restarts, until the application takes them back.
void withdrawFiled(const QString& desktopEntry, const QString& filedId);

} // namespace DesktopNotifications
