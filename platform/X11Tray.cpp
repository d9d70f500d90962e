#include "platform/X11Tray.h"

#include "platform/X11Display.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QPainter>

#include <xcb/xcb.h>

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

// The screen's pixels in the area (global coordinates), cut to the screen; a null image where they cannot be
// read. area is set to what was read.
QImage screenPixels(xcb_connection_t* c, QRect& area) {
    auto screen = ask(xcb_get_geometry_reply, c, xcb_get_geometry(c, X11Display::root()));
    if (!screen)
        return {};
    // A read reaching past the screen's edge fails as a whole.
    area &= QRect(0, 0, screen->width, screen->height);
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

// The glyph as a tray draws it into a square of the side given.
QImage drawn(const QIcon& glyph, int side) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    glyph.paint(&painter, image.rect());
    painter.end();
    return image;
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

std::optional<QColor> dominantWhere(const QImage& given, const std::function<bool(int, int)>& counted);

} // namespace

std::optional<QColor> panelColour(const QRect& icon, const QIcon& glyph) {
    // The tray's manager window is often an input-only window of its own, not the panel, and a tray as small
    // as its icons has the wallpaper right beside them: what the screen shows where the icon sits is the
    // tray's background, which shows through the glyph's transparent pixels. Only those are read: the
    // glyph's own pixels would tip the reading towards whatever colour it was drawn in, on a panel of two
    // tones that stand apart.
    xcb_connection_t* c = X11Display::connection();
    if (icon.isEmpty() || !c)
        return std::nullopt;
    QRect area = icon;
    const QImage pixels = screenPixels(c, area);
    if (pixels.isNull())
        return std::nullopt;
    if (glyph.isNull())
        return dominantColour(pixels);
    // The glyph fills the largest square the icon holds, in its middle; the screen may show only part of it.
    const int side = qMin(icon.width(), icon.height());
    const QPoint corner = icon.topLeft() + QPoint((icon.width() - side) / 2, (icon.height() - side) / 2);
    return dominantColour(pixels, glyph, side, corner - area.topLeft());
}

std::optional<QColor> programColour(uint32_t tray, const QIcon& glyph) {
    xcb_connection_t* c = X11Display::connection();
    if (!c)
        return std::nullopt;
    // The server gives every client a block of window numbers of its own: the tray's block names its program.
    const uint32_t mask = xcb_get_setup(c)->resource_id_mask;
    const uint32_t program = tray & ~mask;
    auto screen = ask(xcb_get_geometry_reply, c, xcb_get_geometry(c, X11Display::root()));
    if (!screen)
        return std::nullopt;
    const QRect onScreen(0, 0, screen->width, screen->height);
    struct Shown {
        xcb_window_t window;
        QPoint origin; // of its inside, on the screen
    };
    QList<Shown> level{{X11Display::root(), QPoint()}};
    QRect largest;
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
                children << Shown{ids[k], level[i].origin};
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
            next << Shown{children[i].window, origin};
            const QRect area = QRect(origin, QSize(geometry->width, geometry->height)) & onScreen;
            if ((children[i].window & ~mask) == program &&
                attribute->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT &&
                qint64(area.width()) * area.height() > qint64(largest.width()) * largest.height())
                largest = area;
        }
        level = next;
    }
    QRect area = largest;
    if (area.isEmpty())
        return std::nullopt;
    const QImage pixels = screenPixels(c, area);
    if (pixels.isNull())
        return std::nullopt;
    if (const auto square = glyph.isNull() ? std::nullopt : findGlyph(pixels, glyph))
        return dominantColour(pixels, glyph, square->width(), square->topLeft());
    return dominantColour(pixels);
}

std::optional<QColor> dominantColour(const QImage& image, const QRect& leaveOut) {
    return dominantWhere(image, [&](int x, int y) { return !leaveOut.contains(x, y); });
}

std::optional<QColor> dominantColour(const QImage& image, const QIcon& glyph, int side, const QPoint& at) {
    if (side <= 0)
        return dominantColour(image);
    const QList<bool> alone = leftAlone(drawn(glyph, side));
    return dominantWhere(image, [&](int x, int y) {
        const int gx = x - at.x(), gy = y - at.y();
        return gx < 0 || gy < 0 || gx >= side || gy >= side || alone[gy * side + gx];
    });
}

std::optional<QRect> findGlyph(const QImage& given, const QIcon& glyph) {
    const QImage image = given.convertToFormat(QImage::Format_RGB32);
    // The glyph's strokes where they are drawn nearly whole: there the screen shows the glyph's own colour,
    // whatever lies under it, give or take the tray's scaling.
    constexpr int solid = 230;
    constexpr int near = 40;
    struct Found {
        QRect square;
        int matched = 0;
    } best;
    const int largest = qMin(image.width(), image.height());
    for (int side = largest; side >= 8; --side) {
        const QImage mine = drawn(glyph, side);
        QList<QPoint> strokes;
        QList<QRgb> colours;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                if (const QRgb p = mine.pixel(x, y); qAlpha(p) >= solid) {
                    strokes << QPoint(x, y);
                    colours << p;
                }
        if (strokes.size() < 4)
            continue;
        // Most of the strokes must match, and more of them than at any square found so far.
        const int needed = qMax(int(strokes.size()) * 9 / 10, best.matched + 1);
        for (int top = 0; top + side <= image.height(); ++top)
            for (int left = 0; left + side <= image.width(); ++left) {
                int matched = 0;
                for (int i = 0; i < strokes.size(); ++i) {
                    const QRgb seen = image.pixel(left + strokes[i].x(), top + strokes[i].y());
                    if (qAbs(qRed(seen) - qRed(colours[i])) <= near &&
                        qAbs(qGreen(seen) - qGreen(colours[i])) <= near &&
                        qAbs(qBlue(seen) - qBlue(colours[i])) <= near)
                        ++matched;
                    // Too many misses already.
                    if (i + 1 - matched > int(strokes.size()) - needed)
                        break;
                }
                if (matched >= needed && matched > best.matched)
                    best = {QRect(left, top, side, side), matched};
            }
    }
    if (best.matched == 0)
        return std::nullopt;
    return best.square;
}

namespace {

std::optional<QColor> dominantWhere(const QImage& given, const std::function<bool(int, int)>& counted) {
    const QImage image = given.format() == QImage::Format_RGB32 || given.format() == QImage::Format_ARGB32
                             ? given
                             : given.convertToFormat(QImage::Format_RGB32);
    // Colours counted in bins of 16 levels per channel, so that a shaded or dithered panel counts as one
    // colour; the answer is the exact colour seen most in the fullest bin. Not the bin's mean: the glyph's
    // smoothed edges fall into the panel's bin too, and would shift it a shade towards the glyph's own
    // colour, enough to tip the next choice on a panel near the middle.
    QList<int> counts(4096, 0);
    const auto binOf = [](QRgb p) { return (qRed(p) >> 4) << 8 | (qGreen(p) >> 4) << 4 | qBlue(p) >> 4; };
    const auto eachPixel = [&](const auto& take) {
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                if (counted(x, y))
                    take(line[x] & RGB_MASK);
        }
    };
    eachPixel([&](QRgb p) { ++counts[binOf(p)]; });
    const auto fullest = std::max_element(counts.cbegin(), counts.cend());
    if (*fullest == 0)
        return std::nullopt;
    const int bin = int(fullest - counts.cbegin());
    QHash<QRgb, int> exact;
    eachPixel([&](QRgb p) {
        if (binOf(p) == bin)
            ++exact[p];
    });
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
