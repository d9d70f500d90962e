#pragma once
// What an X11 system tray (XEmbed: XFCE's systray, trayer, stalonetray …) tells about itself: its own icon
// colour, and the colour of the panel it sits in. Without an X server or a tray everything answers none.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QRect>
#include <QSize>

#include <optional>

namespace X11Tray {

// The window of the tray manager (the owner of _NET_SYSTEM_TRAY_S0); none without one.
std::optional<uint32_t> manager();
// The colour for icons ("normal" of _NET_SYSTEM_TRAY_COLORS) of the tray whose manager window this is, where
// the tray sets it.
std::optional<QColor> iconColour(uint32_t tray);
// The glyph as shown (the icon's pictures at the sides it holds), taken from the icon on the GUI thread and
// drawn at any side on any thread, as the icon draws itself: its smallest picture at least as large, scaled.
class GlyphShapes {
public:
    GlyphShapes() = default;
    explicit GlyphShapes(const QIcon& glyph);
    bool isNull() const { return pictures.isEmpty(); }
    // The glyph drawn to fill a square of the side given (premultiplied ARGB).
    QImage at(int side) const;
    bool operator==(const GlyphShapes& other) const { return keys == other.keys; }

private:
    QList<QImage> pictures; // smallest first
    QList<qint64> keys;
};

// What the panel shows around the glyph and under it: the colour most of its pixels show where the glyph
// leaves them alone (neither drawn on nor right beside a stroke), and for each pixel of the glyph's strokes
// the panel under it, as the nearest of those in its row or column shows it. Without a glyph, the colour of
// the area read, and no pixels.
struct Backdrop {
    QColor colour;
    QList<QRgb> pixels;
};

// The colour of the tray's background where the icon sits (global coordinates): what the icon's square
// shows where the glyph (the icon as shown, drawn to fill the square) leaves it transparent, so that the
// reading is the same whatever colour the glyph was drawn in; the whole square without a glyph. None without
// an X server, an icon or a readable screen.
std::optional<Backdrop> panelBackdrop(const QRect& icon, const GlyphShapes& glyph);
std::optional<QColor> panelColour(const QRect& icon, const QIcon& glyph = {});
// The colour the tray's own program shows on the screen, in the largest window of it that is shown: its
// panel, or the part of the panel that holds the icons where the tray runs in a program of its own. A status
// item shown through a StatusNotifierItem host that is also the tray sits there, and X tells no place of its
// own for it: where the glyph is found among those pixels, the pixels it covers are left out. None without
// an X server or a window of the tray's program on the screen.
std::optional<QColor> programColour(uint32_t tray, const QIcon& glyph = {});

// The tray's program's panel as surveyed once: its largest shown window, its size, and where the glyph sits
// in it. Surveying reads the whole panel and looks for the glyph in it: it takes time that grows with the
// panel, and runs on any thread (a worker). The square is none where the glyph was not found.
struct Survey {
    uint32_t window = 0;
    uint32_t topLevel = 0; // the root's child that holds it: what a window over the glyph is stacked above
    QSize size;
    std::optional<QRect> square; // in the window
    QColor colour;               // what most of the panel shows, leaving out the glyph
};
std::optional<Survey> survey(uint32_t tray, const GlyphShapes& glyph);
// One reading of a surveyed panel, for the GUI thread: a few small requests and the pixels of the glyph's
// square (and two around it) only. `moved`: the window is gone, hidden or of another size; the panel is to
// be surveyed again. No backdrop where the glyph's strokes are not in their square (a glyph drawn anew that
// the panel does not show yet, or one that moved). Without a square, the colour and pixels of the panel's
// middle row.
// `covered`: a window stacked above the panel lies over the glyph's square, and what the screen shows there
// is not the panel; the reading is dropped. What lies over the square is asked only when the pixels read
// differ from `last`, the backdrop last taken: the same again is the panel as it was.
struct Reading {
    std::optional<Backdrop> backdrop;
    bool moved = false;
    bool covered = false;
};
Reading read(const Survey& surveyed, const GlyphShapes& glyph, const std::optional<Backdrop>& last = {});
// One reading of the tray where the icon sits, as panelBackdrop, for the GUI thread: dropped (`covered`)
// while the icon is not embedded in another program's window, or a window of any program (a card or menu of
// ours too) lies over its square; asked only when the pixels differ from `last`, as above.
Reading readIcon(const QRect& icon, const GlyphShapes& glyph, const std::optional<Backdrop>& last = {});

// The colour most of the pixels show, leaving out those inside `leaveOut`: near colours count together, and
// the exact colour seen most among them is the answer. None when no pixel is left.
std::optional<QColor> dominantColour(const QImage& image, const QRect& leaveOut = {});
// The same, leaving out the pixels a glyph of the given side covers with its top-left corner at `at`: every
// pixel it is drawn on at all, and one pixel around them, where a tray's own scaling reaches.
std::optional<QColor> dominantColour(const QImage& image, const QIcon& glyph, int side, const QPoint& at);
// What the pixels show around a glyph of the given side with its top-left corner at `at` (see Backdrop).
std::optional<Backdrop> backdrop(const QImage& image, const GlyphShapes& glyph, int side, const QPoint& at);
// Where the glyph is drawn among the pixels: the square whose pixels match the glyph's own strokes best, at
// any side the pixels leave room for. A square matches where nine in ten of its strokes do, as a reading
// asks. None when no square matches.
std::optional<QRect> findGlyph(const QImage& image, const QIcon& glyph);
std::optional<QRect> findGlyph(const QImage& image, const GlyphShapes& glyph);
// How many searches for the glyph were made in this process (tests: they are not made at every reading).
int glyphSearches();

} // namespace X11Tray
