#pragma once
// A window moved onto a screen of another scale keeps its size in points, as on macOS. Qt's X11 platform
// keeps its size in pixels instead (the window manager moved it; nothing asks Qt to resize it): on a screen
// of twice the scale it came out half as large, below its own minimum.

namespace ScreenPoints {

// Follows every top-level window of the application, made now or later: when its screen changes to one of
// another scale and it did not keep its size in points, it is given that size again, at most the new
// screen's room, about its centre and within that room, so that it stays on that screen. Needs the
// application object; once is enough.
void keepAcrossScreens();

} // namespace ScreenPoints
