#pragma once
// What an X11 system tray (XEmbed: XFCE's systray, trayer, stalonetray …) tells about itself: its own icon
// colour, and the colour of the panel it sits in. Without an X server or a tray everything answers none.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRect>

#include <optional>

namespace X11Tray {

// The window of the tray manager (the owner of _NET_SYSTEM_TRAY_S0); none without one.
std::optional<uint32_t> manager();
// The colour for icons ("normal" of _NET_SYSTEM_TRAY_COLORS) of the tray whose manager window this is, where
// the tray sets it.
std::optional<QColor> iconColour(uint32_t tray);
// The colour of the tray's background where the icon sits (global coordinates): what the icon's square
// shows where the glyph (the icon as shown, drawn to fill the square) leaves it transparent, so that the
// reading is the same whatever colour the glyph was drawn in; the whole square without a glyph. None without
// an X server, an icon or a readable screen.
std::optional<QColor> panelColour(const QRect& icon, const QIcon& glyph = {});
// The colour the tray's own program shows on the screen, in the largest window of it that is shown: its
// panel, or the part of the panel that holds the icons where the tray runs in a program of its own. A status
// item shown through a StatusNotifierItem host that is also the tray sits there, and X tells no place of its
// own for it: where the glyph is found among those pixels, the pixels it covers are left out. None without
// an X server or a window of the tray's program on the screen.
std::optional<QColor> programColour(uint32_t tray, const QIcon& glyph = {});
// The colour most of the pixels show, leaving out those inside `leaveOut`: near colours count together, and
// the exact colour seen most among them is the answer. None when no pixel is left.
std::optional<QColor> dominantColour(const QImage& image, const QRect& leaveOut = {});
// The same, leaving out the pixels a glyph of the given side covers with its top-left corner at `at`: every
// pixel it is drawn on at all, and one pixel around them, where a tray's own scaling reaches.
std::optional<QColor> dominantColour(const QImage& image, const QIcon& glyph, int side, const QPoint& at);
// Where the glyph is drawn among the pixels: the square whose pixels match the glyph's own strokes best, at
// any side the pixels leave room for. None when no square matches.
std::optional<QRect> findGlyph(const QImage& image, const QIcon& glyph);

} // namespace X11Tray
