#pragma once
// One shared connection to the X server for the global hot keys and the active-window lookups.
// Without an X server (no DISPLAY, a pure Wayland session) everything here answers "unavailable".

#include <QString>

#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace X11Display {

// The shared connection, made on first use; nullptr when no X server can be reached.
xcb_connection_t* connection();
// The root window of the default screen; 0 without a connection.
uint32_t root();
// Why there is no connection ("no DISPLAY", "cannot connect to :0"); empty when connected.
QString unavailableReason();
// The atom of a name, interned once and kept; 0 without a connection.
uint32_t atom(const char* name);

} // namespace X11Display
