#pragma once
// The application's own actions, where the desktop's shell asks for them: GNOME's top bar quits an
// application through the "quit" action it exports on the session bus (org.gtk.Actions, at the object path
// its windows name), and without one only closes its windows, which leaves an application without a Dock
// icon running unseen.

#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace AppActions {

// The object path of an application identifier, as GLib derives it ("app.orvalin.Orvalin" gives
// "/app/orvalin/Orvalin"); empty when the identifier gives no valid path.
QString objectPath(const QString& identifier);

// Each action by its name: what it does, run on the calling thread of publish() after the caller has had
// its answer, given the startup id (an activation token) the desktop sent with the request, if any; an id
// longer than DesktopNotifications::activationTokenLimit bytes comes cut to one byte more. Requests for an
// action that arrive while it is still on its way run it once, with the latest id given. None takes a
// parameter; the one named "activate" also answers the desktop's plain activation.
using Actions = QMap<QString, std::function<void(const QString& startupId)>>;

// Exports the actions on the session bus at the identifier's object path (org.gtk.Actions, and
// org.freedesktop.Application for the desktop's own notifications and launches), under the identifier as a
// bus name too, and names the connection and the path on every top-level X11 window of the
// application, made now or later (_GTK_APPLICATION_ID, _GTK_UNIQUE_BUS_NAME, _GTK_APPLICATION_OBJECT_PATH).
// Undone when owner goes: no action runs after that, even one the bus serves later. Nothing, or why the
// actions cannot be reached (no session bus, the path taken); a bus name held by another program only goes
// into `note`, as the windows name the connection itself. When the bus goes away (its daemon ends, as at the
// end of a session), `busGone` runs on the calling thread, while owner is there; the process goes on.
std::optional<QString> publish(const QString& identifier, const Actions& actions, QObject* owner,
                               QString* note = nullptr, std::function<void()> busGone = {});

} // namespace AppActions
