#pragma once
// One shared connection to the X server for the global hot keys and the active-window lookups.
// Without an X server (no DISPLAY, a pure Wayland session) everything here answers "unavailable".

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

struct xcb_connection_t;

namespace X11Display {

// The shared connection, made on first use; nullptr when no X server can be reached.
xcb_connection_t* connection();
// The root window of the default screen; 0 without a connection.
uint32_t root();
// Why there is no connection ("no DISPLAY", "cannot connect to :0"); empty when connected.
QString unavailableReason();
// Why that display cannot be opened ("the X server cannot be reached, or refused the connection"), tried with
// a connection of its own that is closed again; none when it opens. With holdOpen, a connection that opened
// stays open until letGo: a server whose last client leaves starts over, refusing connections for a moment,
// and the check must not be that last client just before the toolkit connects.
std::optional<QString> whyNotOpened(const QByteArray& display, bool holdOpen = false);
// Closes the connection a check held open, if any.
void letGo();
// The atom of a name, interned once and kept; 0 without a connection.
uint32_t atom(const char* name);

// When the X server the application's windows are on goes away (the end of a session), Qt ends the process
// itself, at once, from the GUI thread's event loop. `lost` runs first, once, on the GUI thread, with every
// object still in place; nothing it does may need the display (the windows can no longer be reached). It
// may end the process itself; if it returns, Qt ends it. The end is known by the connection's own state
// when the process ends, and by Qt's message where it is not silenced. Needs the application object; a
// second call replaces the first.
void whenLost(std::function<void()> lost);
// Called as the process ends (exit), before anything is torn down: runs `lost` when the connection of the
// application's windows is broken.
void beforeExit();
// Whether a message Qt gives is the one it gives as it ends the process for a broken X connection.
bool isLossMessage(const QString& message);

} // namespace X11Display
