#pragma once
// The front application and its windows, read from the window manager's EWMH properties. Without an X
// server, or where the window manager publishes none (a pure Wayland session), every answer is empty.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace X11Window {

struct FrontApplication {
    uint32_t window = 0;  // the active window
    int64_t pid = 0;      // _NET_WM_PID; 0 when the window does not say
    QString instanceName; // WM_CLASS, first part
    QString className;    // WM_CLASS, second part: stands in for the bundle identifier
    QString name;         // the active window's own title
};

// A title is read by its property's type (UTF8_STRING, STRING as Latin-1, COMPOUND_TEXT in the process's
// locale); one that cannot be read as text counts as no title.
// The application of _NET_ACTIVE_WINDOW; none without an active window.
std::optional<FrontApplication> frontApplication();
// Titles of the process's mapped normal windows, front to back; windows without a title are left out.
QStringList windowTitles(int64_t pid);
// The X server's time now, for requests the window manager weighs by time (asking for a window to come
// forward); 0 (the server's "current time") without an X server or when it does not answer within a second.
uint32_t serverTime();
// Waits until the X server has taken every request the application's windows made so far on the GUI
// toolkit's own connection (a window just shown is mapped before a request about it made on another
// connection arrives), without running any event of the application's meanwhile. Nothing without X11.
void syncWithWindows();
// Hands a shown window of ours the startup id a desktop gave for the user's request to see it (its
// activation token on X11): the window manager brings the window forward at the time of the user's action
// the id names, and the id's startup sequence is ended. Nothing without an X server.
void takeStartupId(uint32_t window, const QString& startupId);

} // namespace X11Window
