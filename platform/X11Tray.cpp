#include "platform/X11Tray.h"

#include "platform/X11Display.h"

#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPainter>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>

namespace X11Tray {

namespace {

template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The reply to a request; an error is taken here, so that it never reaches the shared connection's event
// queue, where the hot keys' reader would meet it.
template <typename T, typename Cookie>
Reply<T> ask(T* (*answer)(xcb_connection_t*, Cookie, xcb_generic_error_t**), xcb_connection_t* c,
             Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    T* raw = answer(c, cookie, &error);
    std::free(error);
    return Reply<T>(raw, &std::free);
}

} // namespace

std::optional<uint32_t> manager() {
    xcb_connection_t* c = X11Display::connection();
    if (!c)
        return std::nullopt;
    auto owner = ask(xcb_get_selection_owner_reply, c,
                     xcb_get_selection_owner(c, X11Display::atom("_NET_SYSTEM_TRAY_S0")));
    if (!owner || owner->owner == XCB_NONE)
        return std::nullopt;
    return owner->owner;
}

std::optional<QColor> iconColour(uint32_t tray) {
    xcb_connection_t* c = X11Display::connection();
    if (!c)
        return std::nullopt;
    // Twelve cardinals: normal, error, warning and success colours, each red, green, blue in 0 … 65535.
    auto property = ask(
        xcb_get_property_reply, c,
        xcb_get_property(c, 0, tray, X11Display::atom("_NET_SYSTEM_TRAY_COLORS"), XCB_ATOM_CARDINAL, 0, 12));
    if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 3 * 4)
        return std::nullopt;
    const auto* rgb = static_cast<const uint32_t*>(xcb_get_property_value(property.get()));
    return QColor::fromRgba64(uint16_t(qMin<uint32_t>(rgb[0], 65535)),
                              uint16_t(qMin<uint32_t>(rgb[1], 65535)),
                              uint16_t(qMin<uint32_t>(rgb[2], 65535)));
}

namespace {

// The screen's size; empty where it cannot be asked.
QRect screenRect(xcb_connection_t* c) {
    auto screen = ask(xcb_get_geometry_reply, c, xcb_get_geometry(c, X11Display::root()));
    return screen ? QRect(0, 0, screen->width, screen->height) : QRect();
}

// The screen's pixels in the area (global coordinates), cut to the screen; a null image where they cannot be
// read. area is set to what was read.
QImage screenPixels(xcb_connection_t* c, QRect& area, const QRect& screen) {
    // A read reaching past the screen's edge fails as a whole.
    area &= screen;
    if (area.isEmpty())
        return {};
    auto image = ask(xcb_get_image_reply, c,
                     xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, X11Display::root(), int16_t(area.x()),
                                   int16_t(area.y()), uint16_t(area.width()), uint16_t(area.height()), ~0u));
    if (!image || (image->depth != 24 && image->depth != 32) ||
        xcb_get_image_data_length(image.get()) < area.width() * area.height() * 4)
        return {};
    // Depth 24 and 32 come as 32-bit pixels, blue first; the alpha byte is not looked at.
    return QImage(xcb_get_image_data(image.get()), area.width(), area.height(), area.width() * 4,
                  QImage::Format_RGB32)
        .copy();
}

// The program a window belongs to: the server gives every client a block of window numbers of its own.
uint32_t clientOf(xcb_connection_t* c, uint32_t window) {
    return window & ~xcb_get_setup(c)->resource_id_mask;
}

// Our own program's block: that of the connection the application's windows are made on; none without one.
std::optional<uint32_t> ownClient(xcb_connection_t* c) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* windows = x11 ? x11->connection() : nullptr;
    if (!windows)
        return std::nullopt;
    return clientOf(c, xcb_get_setup(windows)->resource_id_base);
}

// The windows stacked above one of the root's children, and the questions about them, sent together: whether
// each is shown first. Most of them are popups that wait unmapped; only those shown are asked where they are.
struct Above {
    QList<xcb_window_t> windows;
    QList<xcb_get_window_attributes_cookie_t> attributes;
};

// None when the window is not among the root's children (bottom first) any more.
std::optional<Above> askAbove(xcb_connection_t* c, const xcb_query_tree_reply_t* rootTree,
                              xcb_window_t topLevel) {
    const xcb_window_t* ids = xcb_query_tree_children(rootTree);
    const int count = xcb_query_tree_children_length(rootTree);
    int at = count - 1;
    while (at >= 0 && ids[at] != topLevel)
        --at;
    if (at < 0)
        return std::nullopt;
    Above above;
    for (int k = at + 1; k < count; ++k) {
        above.windows << ids[k];
        above.attributes << xcb_get_window_attributes(c, ids[k]);
    }
    return above;
}

// Whether one of those windows is shown and draws over any of the area (global coordinates). Every answer is
// taken, so that none is left waiting on the connection.
bool covers(xcb_connection_t* c, const Above& above, const QRect& area) {
    QList<xcb_get_geometry_cookie_t> geometries;
    for (qsizetype i = 0; i < above.attributes.size(); ++i) {
        auto attributes = ask(xcb_get_window_attributes_reply, c, above.attributes[i]);
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
            attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
            geometries << xcb_get_geometry(c, above.windows[i]);
    }
    bool covered = false;
    for (const auto& cookie : geometries) {
        auto geometry = ask(xcb_get_geometry_reply, c, cookie);
        if (geometry && QRect(geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
                              geometry->height + 2 * geometry->border_width)
                            .intersects(area))
            covered = true;
    }
    return covered;
}

// Which pixels of the glyph's square the glyph leaves alone: none of it drawn there, nor right beside.
QList<bool> leftAlone(const QImage& glyph) {
    const int side = glyph.width();
    QList<bool> alone(side * side, true);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (qAlpha(glyph.pixel(x, y)) > 0)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (x + dx >= 0 && x + dx < side && y + dy >= 0 && y + dy < side)
                            alone[(y + dy) * side + x + dx] = false;
    return alone;
}

// The pixels of the image that `counted` keeps, without their alpha.
QList<QRgb> pixelsWhere(const QImage& given, const std::function<bool(int, int)>& counted) {
    const QImage image = given.format() == QImage::Format_RGB32 || given.format() == QImage::Format_ARGB32
                             ? given
                             : given.convertToFormat(QImage::Format_RGB32);
    QList<QRgb> kept;
    kept.reserve(qsizetype(image.width()) * image.height());
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if (counted(x, y))
                kept << (line[x] & RGB_MASK);
    }
    return kept;
}

std::optional<QColor> dominantOf(const QList<QRgb>& pixels);

// The glyph's strokes where they are drawn nearly whole: there the screen shows the glyph's own colour,
// whatever lies under it, give or take the tray's scaling.
constexpr int solid = 230;
constexpr int near = 40;

// What the image shows around a glyph drawn at `at` (its picture given): the colour most of the pixels it
// leaves alone show, and for each pixel of its strokes the panel under it, as the nearest pixel it leaves
// alone in the same row or column shows it, whichever is nearer, in the glyph's square where there is one
// (else the nearest beside the square in its row). A panel's tones run along its length (bands, a border,
// two tones) or across it (stripes): beside a stroke across the tones, the pixel in its row or column that
// is nearer is of its own tone.
std::optional<Backdrop> backdropAround(const QImage& given, const QImage& glyph, const QPoint& at) {
    const QImage image = given.format() == QImage::Format_RGB32 || given.format() == QImage::Format_ARGB32
                             ? given
                             : given.convertToFormat(QImage::Format_RGB32);
    const int side = glyph.width();
    const QList<bool> alone = leftAlone(glyph);
    const auto visible = [&](int x, int y) {
        const int gx = x - at.x(), gy = y - at.y();
        return gx < 0 || gy < 0 || gx >= side || gy >= side || alone[gy * side + gx];
    };
    Backdrop backdrop;
    const auto colour = dominantOf(pixelsWhere(image, visible));
    if (!colour)
        return std::nullopt;
    backdrop.colour = *colour;
    // The nearest pixel left alone from `from`, one way or the other along `step`, and how far it is: in the
    // glyph's square where there is one, else beside it.
    const auto nearestAlong = [&](QPoint from, QPoint step,
                                  bool inSquare) -> std::optional<std::pair<int, QRgb>> {
        const QRect square = inSquare ? QRect(at, QSize(side, side)) & image.rect() : image.rect();
        int distance = 1;
        for (QPoint a = from + step, b = from - step; square.contains(a) || square.contains(b);
             a += step, b -= step, ++distance) {
            if (square.contains(a) && visible(a.x(), a.y()))
                return std::pair(distance, image.pixel(a) & RGB_MASK);
            if (square.contains(b) && visible(b.x(), b.y()))
                return std::pair(distance, image.pixel(b) & RGB_MASK);
        }
        return std::nullopt;
    };
    for (int gy = 0; gy < side; ++gy)
        for (int gx = 0; gx < side; ++gx) {
            const QPoint p = at + QPoint(gx, gy);
            if (qAlpha(glyph.pixel(gx, gy)) < solid || !image.rect().contains(p))
                continue;
            const auto inRow = nearestAlong(p, QPoint(1, 0), true);
            const auto inColumn = nearestAlong(p, QPoint(0, 1), true);
            if (inRow && (!inColumn || inRow->first <= inColumn->first))
                backdrop.pixels << inRow->second;
            else if (inColumn)
                backdrop.pixels << inColumn->second;
            else if (const auto beside = nearestAlong(p, QPoint(1, 0), false))
                backdrop.pixels << beside->second;
            else if (const auto aboveOrBelow = nearestAlong(p, QPoint(0, 1), false))
                backdrop.pixels << aboveOrBelow->second;
        }
    return backdrop;
}

struct Strokes {
    QList<QPoint> points;
    QList<QRgb> colours;
};

Strokes strokesOf(const QImage& glyph) {
    Strokes strokes;
    for (int y = 0; y < glyph.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(glyph.constScanLine(y));
        for (int x = 0; x < glyph.width(); ++x)
            if (qAlpha(line[x]) >= solid) {
                strokes.points << QPoint(x, y);
                strokes.colours << line[x];
            }
    }
    return strokes;
}

bool sameStroke(QRgb seen, QRgb stroke) {
    return qAbs(qRed(seen) - qRed(stroke)) <= near && qAbs(qGreen(seen) - qGreen(stroke)) <= near &&
           qAbs(qBlue(seen) - qBlue(stroke)) <= near;
}

// How many of the glyph's strokes must show it where it was drawn: nine in ten of them, rounded up. Finding
// and reading ask the same, so that a glyph found is one that can be read.
int strokesNeeded(int count) {
    return (count * 9 + 9) / 10;
}

bool mostStrokes(int matched, int count) {
    return count >= 4 && matched >= strokesNeeded(count);
}

std::atomic<int> searches{0};

} // namespace

GlyphShapes::GlyphShapes(const QIcon& glyph) {
    if (glyph.isNull())
        return;
    QList<QSize> sizes = glyph.availableSizes();
    if (sizes.isEmpty())
        sizes << QSize(64, 64);
    std::sort(sizes.begin(), sizes.end(),
              [](const QSize& a, const QSize& b) { return a.width() * a.height() < b.width() * b.height(); });
    for (const QSize& size : sizes) {
        const QImage picture =
            glyph.pixmap(size, 1.0).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (!picture.isNull())
            pictures << picture;
    }
    keys << glyph.cacheKey();
}

QImage GlyphShapes::at(int side) const {
    if (pictures.isEmpty() || side <= 0)
        return {};
    // As the icon draws itself: its smallest picture at least as large, scaled down smoothly; a larger square
    // than any picture gets the largest, stretched.
    const auto larger = std::find_if(pictures.cbegin(), pictures.cend(), [side](const QImage& picture) {
        return picture.width() >= side && picture.height() >= side;
    });
    const QImage& picture = larger != pictures.cend() ? *larger : pictures.constLast();
    QImage square;
    if (picture.size() == QSize(side, side)) {
        square = picture;
    } else if (larger != pictures.cend()) {
        square = picture.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else {
        square = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
        square.fill(Qt::transparent);
        QPainter painter(&square);
        painter.drawImage(square.rect(), picture);
    }
    return square.convertToFormat(QImage::Format_ARGB32);
}

namespace {

std::optional<Backdrop> iconBackdrop(xcb_connection_t* c, const QRect& icon, const GlyphShapes& glyph,
                                     const QRect& screen) {
    // The tray's manager window is often an input-only window of its own, not the panel, and a tray as small
    // as its icons has the wallpaper right beside them: what the screen shows where the icon sits is the
    // tray's background, which shows through the glyph's transparent pixels. Only those are read: the
    // glyph's own pixels would tip the reading towards whatever colour it was drawn in, on a panel of two
    // tones that stand apart.
    QRect area = icon;
    const QImage pixels = screenPixels(c, area, screen);
    if (pixels.isNull())
        return std::nullopt;
    if (glyph.isNull()) {
        const auto colour = dominantColour(pixels);
        return colour ? std::optional<Backdrop>(Backdrop{*colour, {}}) : std::nullopt;
    }
    // The glyph fills the largest square the icon holds, in its middle; the screen may show only part of it.
    const int side = qMin(icon.width(), icon.height());
    const QPoint corner = icon.topLeft() + QPoint((icon.width() - side) / 2, (icon.height() - side) / 2);
    return backdropAround(pixels, glyph.at(side), corner - area.topLeft());
}

} // namespace

std::optional<Backdrop> panelBackdrop(const QRect& icon, const GlyphShapes& glyph) {
    xcb_connection_t* c = X11Display::connection();
    if (icon.isEmpty() || !c)
        return std::nullopt;
    return iconBackdrop(c, icon, glyph, screenRect(c));
}

namespace {

// Whether the icon in the area (global coordinates) is hidden from a reading: not embedded in another
// program's window (a tray gone or still coming back leaves it on the root), or a window of any program
// (the card or a menu of ours too) over it.
bool iconHidden(xcb_connection_t* c, const QRect& icon) {
    const xcb_window_t root = X11Display::root();
    // The windows at the icon's middle, from the root's child down: the tray's window on top and the icon,
    // ours, at the bottom. Asked with the root's stacking order.
    const QPoint middle = icon.center();
    const auto treeCookie = xcb_query_tree(c, root);
    const auto topCookie = xcb_translate_coordinates(c, root, root, int16_t(middle.x()), int16_t(middle.y()));
    auto tree = ask(xcb_query_tree_reply, c, treeCookie);
    auto top = ask(xcb_translate_coordinates_reply, c, topCookie);
    if (!tree || !top)
        return true;
    const xcb_window_t topLevel = top->child;
    const auto own = ownClient(c);
    if (topLevel == XCB_NONE || (own && clientOf(c, topLevel) == *own))
        return true;
    const auto above = askAbove(c, tree.get(), topLevel);
    xcb_window_t deepest = topLevel;
    for (int depth = 0; depth < 16; ++depth) {
        auto below =
            ask(xcb_translate_coordinates_reply, c,
                xcb_translate_coordinates(c, root, deepest, int16_t(middle.x()), int16_t(middle.y())));
        if (!below || below->child == XCB_NONE)
            break;
        deepest = below->child;
    }
    const bool covered = !above || covers(c, *above, icon);
    return covered || (own && clientOf(c, deepest) != *own);
}

bool sameBackdrop(const Backdrop& a, const Backdrop& b) {
    return a.colour == b.colour && a.pixels == b.pixels;
}

} // namespace

Reading readIcon(const QRect& icon, const GlyphShapes& glyph, const std::optional<Backdrop>& last) {
    xcb_connection_t* c = X11Display::connection();
    if (icon.isEmpty() || !c)
        return {};
    const QRect onScreen = screenRect(c);
    auto backdrop = iconBackdrop(c, icon, glyph, onScreen);
    // What was taken last, shown again: nothing to drop, whatever lies there; only a change is looked into.
    if (!backdrop || (last && sameBackdrop(*backdrop, *last)))
        return {backdrop, false, false};
    if (iconHidden(c, icon & onScreen))
        return {std::nullopt, false, true};
    return {backdrop, false, false};
}

std::optional<QColor> panelColour(const QRect& icon, const QIcon& glyph) {
    const auto backdrop = panelBackdrop(icon, GlyphShapes(glyph));
    return backdrop ? std::optional<QColor>(backdrop->colour) : std::nullopt;
}

namespace {

// The largest shown window of the tray's program: the window, where its inside starts on the screen, and
// its size.
struct ProgramWindow {
    xcb_window_t window = XCB_NONE;
    xcb_window_t topLevel = XCB_NONE;
    QPoint origin;
    QSize size;
};

std::optional<ProgramWindow> largestWindow(xcb_connection_t* c, uint32_t tray, const QRect& onScreen) {
    // The server gives every client a block of window numbers of its own: the tray's block names its program.
    const uint32_t mask = xcb_get_setup(c)->resource_id_mask;
    const uint32_t program = tray & ~mask;
    struct Shown {
        xcb_window_t window;
        QPoint origin; // of its inside, on the screen
        xcb_window_t topLevel;
    };
    QList<Shown> level{{X11Display::root(), QPoint(), XCB_NONE}};
    std::optional<ProgramWindow> largest;
    qint64 largestArea = 0;
    // Only shown windows are entered, level by level with the questions of a level sent together; a panel's
    // embedded parts sit a few levels down, and the walk stops well before any desktop's tree could make it
    // slow.
    int asked = 0;
    for (int depth = 0; depth < 8 && !level.isEmpty() && asked < 4096; ++depth) {
        QList<xcb_query_tree_cookie_t> trees;
        for (const Shown& parent : level)
            trees << xcb_query_tree(c, parent.window);
        QList<Shown> children;
        for (int i = 0; i < trees.size(); ++i) {
            auto tree = ask(xcb_query_tree_reply, c, trees[i]);
            if (!tree)
                continue;
            const xcb_window_t* ids = xcb_query_tree_children(tree.get());
            for (int k = 0; k < xcb_query_tree_children_length(tree.get()); ++k)
                children << Shown{ids[k], level[i].origin, depth == 0 ? ids[k] : level[i].topLevel};
        }
        asked += int(children.size());
        QList<xcb_get_window_attributes_cookie_t> attributes;
        QList<xcb_get_geometry_cookie_t> geometries;
        for (const Shown& child : children) {
            attributes << xcb_get_window_attributes(c, child.window);
            geometries << xcb_get_geometry(c, child.window);
        }
        QList<Shown> next;
        for (int i = 0; i < children.size(); ++i) {
            auto attribute = ask(xcb_get_window_attributes_reply, c, attributes[i]);
            auto geometry = ask(xcb_get_geometry_reply, c, geometries[i]);
            if (!attribute || !geometry || attribute->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            const QPoint origin = children[i].origin + QPoint(geometry->x + geometry->border_width,
                                                              geometry->y + geometry->border_width);
            next << Shown{children[i].window, origin, children[i].topLevel};
            const QRect area = QRect(origin, QSize(geometry->width, geometry->height)) & onScreen;
            if ((children[i].window & ~mask) == program &&
                attribute->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT &&
                qint64(area.width()) * area.height() > largestArea) {
                largest = ProgramWindow{children[i].window, children[i].topLevel, origin,
                                        QSize(geometry->width, geometry->height)};
                largestArea = qint64(area.width()) * area.height();
            }
        }
        level = next;
    }
    return largest;
}

} // namespace

std::optional<Survey> survey(uint32_t tray, const GlyphShapes& glyph) {
    xcb_connection_t* c = X11Display::connection();
    if (!c)
        return std::nullopt;
    const QRect onScreen = screenRect(c);
    if (onScreen.isEmpty())
        return std::nullopt;
    const auto largest = largestWindow(c, tray, onScreen);
    if (!largest)
        return std::nullopt;
    QRect area(largest->origin, largest->size);
    const QImage pixels = screenPixels(c, area, onScreen);
    if (pixels.isNull())
        return std::nullopt;
    Survey surveyed;
    surveyed.window = largest->window;
    surveyed.topLevel = largest->topLevel;
    surveyed.size = largest->size;
    const auto square = glyph.isNull() ? std::nullopt : findGlyph(pixels, glyph);
    const auto colour =
        square
            ? backdropAround(pixels, glyph.at(square->width()), square->topLeft()).value_or(Backdrop()).colour
            : dominantColour(pixels).value_or(QColor());
    if (!colour.isValid())
        return std::nullopt;
    surveyed.colour = colour;
    if (square)
        surveyed.square = square->translated(area.topLeft() - largest->origin);
    return surveyed;
}

std::optional<QColor> programColour(uint32_t tray, const QIcon& glyph) {
    const auto surveyed = survey(tray, GlyphShapes(glyph));
    return surveyed ? std::optional<QColor>(surveyed->colour) : std::nullopt;
}

Reading read(const Survey& surveyed, const GlyphShapes& glyph, const std::optional<Backdrop>& last) {
    xcb_connection_t* c = X11Display::connection();
    if (!c || !surveyed.window)
        return {std::nullopt, true};
    // Where the window is now, whether it is still shown and of the same size, and the screen's size: asked
    // together.
    const auto attributesCookie = xcb_get_window_attributes(c, surveyed.window);
    const auto geometryCookie = xcb_get_geometry(c, surveyed.window);
    const auto placeCookie = xcb_translate_coordinates(c, surveyed.window, X11Display::root(), 0, 0);
    const auto screenCookie = xcb_get_geometry(c, X11Display::root());
    auto attributes = ask(xcb_get_window_attributes_reply, c, attributesCookie);
    auto geometry = ask(xcb_get_geometry_reply, c, geometryCookie);
    auto place = ask(xcb_translate_coordinates_reply, c, placeCookie);
    auto screen = ask(xcb_get_geometry_reply, c, screenCookie);
    if (!attributes || !geometry || !place || !screen || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        QSize(geometry->width, geometry->height) != surveyed.size)
        return {std::nullopt, true};
    const QRect onScreen(0, 0, screen->width, screen->height);
    const QPoint origin(place->dst_x, place->dst_y);
    const QRect window(origin, surveyed.size);
    if (!surveyed.square) {
        // No glyph to leave out: the panel's middle row tells its colour, and its tones (a panel of stripes
        // is no panel of one colour, whichever of them most of the row shows).
        QRect row(window.left(), window.top() + window.height() / 2, window.width(), 1);
        const QImage pixels = screenPixels(c, row, onScreen);
        const auto colour = pixels.isNull() ? std::nullopt : dominantColour(pixels);
        return {colour ? std::optional<Backdrop>(
                             Backdrop{*colour, pixelsWhere(pixels, [](int, int) { return true; })})
                       : std::nullopt,
                false};
    }
    const QRect square = surveyed.square->translated(origin);
    // The square and two pixels around it: a row the glyph fills across is read beside it.
    QRect area = square.adjusted(-2, -2, 2, 2) & window;
    const QImage pixels = screenPixels(c, area, onScreen);
    if (pixels.isNull())
        return {std::nullopt, false};
    const QImage drawn = glyph.at(square.width());
    const QPoint at = square.topLeft() - area.topLeft();
    // The glyph still in its square: most of its strokes are where they were.
    const Strokes strokes = strokesOf(drawn);
    int matched = 0, inside = 0;
    for (qsizetype i = 0; i < strokes.points.size(); ++i) {
        const QPoint p = strokes.points[i] + at;
        if (!pixels.rect().contains(p))
            continue;
        ++inside;
        matched += sameStroke(pixels.pixel(p), strokes.colours[i]);
    }
    const auto backdrop =
        mostStrokes(matched, inside) ? backdropAround(pixels, drawn, at) : std::optional<Backdrop>();
    // What was taken last, shown again: nothing to drop, whatever lies there; only a change is looked into.
    if (backdrop && last && sameBackdrop(*backdrop, *last))
        return {backdrop, false};
    // A window stacked above the panel's over the square hides the panel (and the glyph's strokes). The
    // panel's window moved to another top-level window of its program is surveyed again.
    auto tree = ask(xcb_query_tree_reply, c, xcb_query_tree(c, X11Display::root()));
    const auto above = tree ? askAbove(c, tree.get(), surveyed.topLevel) : std::nullopt;
    if (!above)
        return {std::nullopt, true};
    if (covers(c, *above, area))
        return {std::nullopt, false, true};
    return {backdrop, false};
}

std::optional<QColor> dominantColour(const QImage& image, const QRect& leaveOut) {
    return dominantOf(pixelsWhere(image, [&](int x, int y) { return !leaveOut.contains(x, y); }));
}

std::optional<QColor> dominantColour(const QImage& image, const QIcon& glyph, int side, const QPoint& at) {
    if (side <= 0)
        return dominantColour(image);
    const auto backdrop = backdropAround(image, GlyphShapes(glyph).at(side), at);
    return backdrop ? std::optional<QColor>(backdrop->colour) : std::nullopt;
}

std::optional<Backdrop> backdrop(const QImage& image, const GlyphShapes& glyph, int side, const QPoint& at) {
    if (side <= 0 || glyph.isNull())
        return std::nullopt;
    return backdropAround(image, glyph.at(side), at);
}

std::optional<QRect> findGlyph(const QImage& given, const QIcon& glyph) {
    return findGlyph(given, GlyphShapes(glyph));
}

std::optional<QRect> findGlyph(const QImage& given, const GlyphShapes& glyph) {
    ++searches;
    const QImage image = given.convertToFormat(QImage::Format_RGB32);
    struct Found {
        QRect square;
        int matched = 0;
    } best;
    const int largest = qMin(image.width(), image.height());
    QList<const QRgb*> lines(image.height());
    for (int y = 0; y < image.height(); ++y)
        lines[y] = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int side = largest; side >= 8; --side) {
        const Strokes strokes = strokesOf(glyph.at(side));
        const int count = int(strokes.points.size());
        if (count < 4)
            continue;
        // Most of the strokes must match, and more of them than at any square found so far.
        const int needed = qMax(strokesNeeded(count), best.matched + 1);
        if (needed > count)
            continue;
        const int allowedMisses = count - needed;
        for (int top = 0; top + side <= image.height(); ++top)
            for (int left = 0; left + side <= image.width(); ++left) {
                int misses = 0;
                for (int i = 0; i < count && misses <= allowedMisses; ++i) {
                    const QPoint& p = strokes.points[i];
                    misses += !sameStroke(lines[top + p.y()][left + p.x()], strokes.colours[i]);
                }
                if (misses <= allowedMisses && count - misses > best.matched)
                    best = {QRect(left, top, side, side), count - misses};
            }
    }
    if (best.matched == 0)
        return std::nullopt;
    return best.square;
}

int glyphSearches() {
    return searches.load();
}

namespace {

std::optional<QColor> dominantOf(const QList<QRgb>& pixels) {
    // Colours counted in bins of 16 levels per channel, so that a shaded or dithered panel counts as one
    // colour; the answer is the exact colour seen most in the fullest bin. Not the bin's mean: the glyph's
    // smoothed edges fall into the panel's bin too, and would shift it a shade towards the glyph's own
    // colour, enough to tip the next choice on a panel near the middle.
    QList<int> counts(4096, 0);
    const auto binOf = [](QRgb p) { return (qRed(p) >> 4) << 8 | (qGreen(p) >> 4) << 4 | qBlue(p) >> 4; };
    for (const QRgb p : pixels)
        ++counts[binOf(p)];
    const auto fullest = std::max_element(counts.cbegin(), counts.cend());
    if (*fullest == 0)
        return std::nullopt;
    const int bin = int(fullest - counts.cbegin());
    QHash<QRgb, int> exact;
    for (const QRgb p : pixels)
        if (binOf(p) == bin)
            ++exact[p];
    QRgb most = 0;
    int seen = 0;
    for (auto it = exact.cbegin(); it != exact.cend(); ++it)
        if (it.value() > seen || (it.value() == seen && it.key() < most)) {
            most = it.key();
            seen = it.value();
        }
    return QColor(most);
}

} // namespace

} // namespace X11Tray
