/*
 * Draws the memo browser's named symbols as vector shapes into transparent, antialiased images,
 * and gives the browser's light or dark colours. image() checks the name against a fixed list,
 * picks a device pixel ratio, makes a square canvas 1.2 times the point size on a side and sets a
 * round-capped pen whose width follows the weight; draw() then paints the shape named, in
 * coordinates that are fractions of that side. The colour functions read BrowserColors::dark at
 * each call, so changing it affects only colours asked for afterwards.
 */
#include "browser/Symbols.h"

#include "foundation/Accent.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <cmath>

namespace Symbols {

namespace {

// The names has() and image() accept; draw() has a branch for each of these thirteen.
const QStringList& names() {
    static const QStringList list = {"square.and.pencil",  "mic",           "photo",        "note.text",
                                     "square.text.square", "chevron.right", "chevron.down", "pin.fill",
                                     "play.fill",          "pause.fill",    "folder",       "trash",
                                     "doc.on.doc"};
    return list;
}

// The pen scales with the canvas side, not the point size: a 20 pt symbol has side 24, so regular
// is 24/11 ≈ 2.18 and bold ≈ 3.71.
double strokeFor(Weight weight, double size) {
    const double base = size / 11.0;
    switch (weight) {
    case Weight::light:
        return base * 0.8;
    case Weight::regular:
        return base;
    case Weight::medium:
        return base * 1.2;
    case Weight::semibold:
        return base * 1.4;
    case Weight::bold:
        return base * 1.7;
    }
    // Reached only by a value outside the enumerators.
    return base;
}

// Draws into a square of side s with the pen already set.
void draw(QPainter& p, const QString& name, double s, const QColor& color) {
    // The box inset by this margin bounds the photo, note.text and square.text.square shapes.
    const double m = s * 0.12; // margin
    const QRectF box(m, m, s - 2 * m, s - 2 * m);
    if (name == "chevron.right") {
        QPainterPath path;
        path.moveTo(s * 0.35, s * 0.15);
        path.lineTo(s * 0.68, s * 0.5);
        path.lineTo(s * 0.35, s * 0.85);
        p.drawPath(path);
    } else if (name == "chevron.down") {
        QPainterPath path;
        path.moveTo(s * 0.15, s * 0.35);
        path.lineTo(s * 0.5, s * 0.68);
        path.lineTo(s * 0.85, s * 0.35);
        p.drawPath(path);
    } else if (name == "pin.fill") {
        // Only pin, play and pause set a brush and so come out filled; every other shape is
        // stroked, since image() left the brush empty.
        p.setBrush(color);
        p.drawEllipse(QRectF(s * 0.3, s * 0.08, s * 0.4, s * 0.4));
        p.drawLine(QPointF(s * 0.5, s * 0.48), QPointF(s * 0.5, s * 0.92));
    } else if (name == "play.fill") {
        p.setBrush(color);
        QPainterPath path;
        path.moveTo(s * 0.25, s * 0.12);
        path.lineTo(s * 0.85, s * 0.5);
        path.lineTo(s * 0.25, s * 0.88);
        path.closeSubpath();
        p.drawPath(path);
    } else if (name == "pause.fill") {
        p.setBrush(color);
        p.drawRect(QRectF(s * 0.24, s * 0.14, s * 0.16, s * 0.72));
        p.drawRect(QRectF(s * 0.6, s * 0.14, s * 0.16, s * 0.72));
    } else if (name == "mic") {
        p.drawRoundedRect(QRectF(s * 0.36, s * 0.08, s * 0.28, s * 0.5), s * 0.14, s * 0.14);
        // Qt measures arc angles in sixteenths of a degree; starting at 180° and sweeping 180°
        // counter-clockwise draws the lower half circle under the capsule.
        p.drawArc(QRectF(s * 0.22, s * 0.28, s * 0.56, s * 0.46), 180 * 16, 180 * 16);
        p.drawLine(QPointF(s * 0.5, s * 0.74), QPointF(s * 0.5, s * 0.9));
        p.drawLine(QPointF(s * 0.36, s * 0.9), QPointF(s * 0.64, s * 0.9));
    } else if (name == "photo") {
        p.drawRoundedRect(box.adjusted(0, s * 0.08, 0, -s * 0.08), s * 0.08, s * 0.08);
        QPainterPath hill;
        hill.moveTo(box.left(), box.bottom() - s * 0.12);
        hill.lineTo(s * 0.42, s * 0.5);
        hill.lineTo(s * 0.6, s * 0.66);
        hill.lineTo(s * 0.72, s * 0.56);
        hill.lineTo(box.right(), box.bottom() - s * 0.2);
        p.drawPath(hill);
        p.drawEllipse(QPointF(s * 0.68, s * 0.36), s * 0.06, s * 0.06);
    } else if (name == "square.and.pencil") {
        p.drawRoundedRect(QRectF(m, s * 0.22, s * 0.64, s * 0.64), s * 0.08, s * 0.08);
        p.drawLine(QPointF(s * 0.42, s * 0.58), QPointF(s * 0.88, s * 0.12));
    } else if (name == "note.text") {
        // A page of Notes: a band across the top, then lines of text.
        p.drawRoundedRect(box, s * 0.1, s * 0.1);
        p.drawLine(QPointF(box.left(), s * 0.3), QPointF(box.right(), s * 0.3));
        // The last line, at 0.76, stops at 0.55 instead of 0.7, so it is drawn shorter than the
        // two above it.
        for (double y : {0.48, 0.62, 0.76})
            p.drawLine(QPointF(s * 0.3, s * y), QPointF(s * (y > 0.7 ? 0.55 : 0.7), s * y));
    } else if (name == "square.text.square") {
        // A sticky: a square with its lower right corner turned up, lines of text in it.
        QPainterPath path;
        path.moveTo(box.left(), box.top());
        path.lineTo(box.right(), box.top());
        // The outline cuts across from (right, 0.64s) to (0.64s, bottom); the two lines after it
        // draw the turned-up corner inside that cut.
        path.lineTo(box.right(), s * 0.64);
        path.lineTo(s * 0.64, box.bottom());
        path.lineTo(box.left(), box.bottom());
        path.closeSubpath();
        p.drawPath(path);
        p.drawLine(QPointF(s * 0.64, box.bottom()), QPointF(s * 0.64, s * 0.64));
        p.drawLine(QPointF(s * 0.64, s * 0.64), QPointF(box.right(), s * 0.64));
        for (double y : {0.32, 0.46})
            p.drawLine(QPointF(s * 0.28, s * y), QPointF(s * 0.72, s * y));
    } else if (name == "folder") {
        QPainterPath path;
        path.moveTo(m, s * 0.25);
        path.lineTo(s * 0.4, s * 0.25);
        path.lineTo(s * 0.48, s * 0.35);
        path.lineTo(s - m, s * 0.35);
        path.lineTo(s - m, s * 0.82);
        path.lineTo(m, s * 0.82);
        path.closeSubpath();
        p.drawPath(path);
    } else if (name == "trash") {
        p.drawLine(QPointF(s * 0.18, s * 0.24), QPointF(s * 0.82, s * 0.24));
        p.drawRect(QRectF(s * 0.26, s * 0.24, s * 0.48, s * 0.62));
        p.drawLine(QPointF(s * 0.4, s * 0.12), QPointF(s * 0.6, s * 0.12));
    } else if (name == "doc.on.doc") {
        p.drawRoundedRect(QRectF(s * 0.3, s * 0.1, s * 0.52, s * 0.62), s * 0.06, s * 0.06);
        p.drawRoundedRect(QRectF(s * 0.18, s * 0.28, s * 0.52, s * 0.62), s * 0.06, s * 0.06);
    }
}

} // namespace

bool has(const QString& name) {
    return names().contains(name);
}

std::optional<QImage> image(const QString& name, double pointSize, Weight weight, const QColor& color,
                            qreal ratio) {
    // An unknown name or a size of zero or less yields nothing rather than an empty image.
    if (!has(name) || pointSize <= 0)
        return std::nullopt;
    // A ratio of 0 or less means "unknown": with a GUI application it becomes the largest ratio of
    // any screen, and otherwise, as in a core-only run, it stays 1.
    if (ratio <= 0) {
        ratio = 1;
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            for (const QScreen* screen : QGuiApplication::screens())
                ratio = std::max(ratio, screen->devicePixelRatio());
    }
    // For example 13 pt gives ceil(15.6) = 16; at ratio 2 the buffer is 32 × 32 pixels while its
    // logical size stays 16 × 16.
    const int side = int(std::ceil(pointSize * 1.2));
    QImage image(QSize(side, side) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    // A new QImage holds undefined pixels, so it is cleared before anything is drawn.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, strokeFor(weight, side), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    draw(p, name, side, color);
    p.end();
    return image;
}

} // namespace Symbols

namespace BrowserColors {
QColor green() {
    return orvalinGreen();
}
QColor label(double alpha) {
    // Black in light mode, white in dark, at 85% of the requested alpha: alpha 0.5 gives an
    // opacity of 0.425.
    const float ink = dark ? 1.0f : 0.0f;
    return QColor::fromRgbF(ink, ink, ink, float(0.85 * alpha));
}
QColor secondaryLabel() {
    return dark ? QColor::fromRgbF(1, 1, 1, 0.55f) : QColor::fromRgbF(0, 0, 0, 0.5f);
}
QColor tertiaryLabel() {
    return dark ? QColor::fromRgbF(1, 1, 1, 0.25f) : QColor::fromRgbF(0, 0, 0, 0.26f);
}
QColor windowBackground() {
    return dark ? QColor(0x32, 0x32, 0x32) : QColor(0xec, 0xec, 0xec);
}
QColor sidebarBackground() {
    return dark ? QColor(0x2b, 0x2b, 0x2d) : QColor(0xe3, 0xe3, 0xe6);
}
QColor textBackground() {
    return dark ? QColor(0x1e, 0x1e, 0x1e) : QColor(Qt::white);
}
} // namespace BrowserColors
