/*
 * Draws one speech-bubble glyph as paths on an 18-unit design grid scaled to any side, and builds
 * the tray icon, the application icon and preview files from it. paintMenuBarGlyph is the only
 * drawing routine. menuBarGlyph puts it in a transparent image, menuBarIcon gathers images at tray
 * sizes, applicationIconImage sets it on an orange tile, and renderIcon writes PNG files.
 */
#include "shell/MenuBarGlyph.h"

#include <QFileInfo>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

void paintMenuBarGlyph(QPainter& painter, const QPointF& origin, qreal side, const QColor& c,
                       const std::optional<QColor>& outline) {
    // One design unit in the caller's units: side 36 gives s = 2.
    const qreal s = side / 18.0;
    // The design's coordinates count y upward from the bottom edge; flip them once here.
    const auto at = [&](qreal x, qreal y) { return QPointF(origin.x() + x * s, origin.y() + side - y * s); };
    QPainterPath path;
    // With y flipped, (1.5, 15.5) is the bubble's top-left corner; it spans 4.5 to 15.5 upward. At
    // side 18 the rect starts at (1.5, 2.5).
    path.addRoundedRect(QRectF(at(1.5, 4.5 + 11), QSizeF(15 * s, 11 * s)), 4 * s, 4 * s);
    // The tail is a separate closed triangle whose top edge sits half a unit above the bubble's
    // bottom edge, inside it; both are only stroked, never filled.
    path.moveTo(at(5, 5));
    path.lineTo(at(4, 1.2));
    path.lineTo(at(8.5, 5));
    path.closeSubpath();
    const QRectF dot(at(7.6, 8.6 + 2.8), QSizeF(2.8 * s, 2.8 * s));
    // Saved and restored so the hint, pen and brush set here do not leak into the caller's
    // painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline pass uses a pen wider by 2·grow and a dot larger by grow on each side. The
    // colour pass drawn over it then leaves a rim grow wide. The miter join keeps the tail's tip
    // and corners sharp.
    const auto draw = [&](const QColor& colour, qreal grow) {
        QPen pen(colour, 1.6 * s + 2 * grow);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.strokePath(path, pen);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(dot.adjusted(-grow, -grow, grow, grow));
    };
    // The edge: one device pixel at least, so that it survives the smallest tray sizes.
    if (outline)
        draw(*outline, qMax(1.0, 0.75 * s));
    draw(c, 0);
    painter.restore();
}

QImage menuBarGlyph(qreal side, const std::optional<QColor>& tint, qreal devicePixelRatio) {
    // Side 18 at ratio 2 gives a 36-pixel image. Setting the ratio lets the painter keep working
    // in points, and the rounding never goes below one pixel.
    const int pixels = qMax(1, qRound(side * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(devicePixelRatio);
    QPainter painter(&image);
    paintMenuBarGlyph(painter, QPointF(0, 0), side, tint.value_or(QColor(Qt::black)));
    painter.end();
    return image;
}

QIcon menuBarIcon(const std::optional<QColor>& tint, const ColorScheme::Look& look) {
    QIcon icon;
    for (int side : {16, 18, 22, 24, 32, 36, 48, 64}) {
        // A tinted icon is painted at ratio 1 with no outline. An untinted one takes the panel
        // look's colour and outline, yet is still marked as a mask, since the flag follows the
        // tint alone.
        if (tint) {
            icon.addPixmap(QPixmap::fromImage(menuBarGlyph(side, *tint)));
            continue;
        }
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paintMenuBarGlyph(painter, QPointF(0, 0), side, look.colour, look.outline);
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    icon.setIsMask(isTemplateGlyph(tint));
    return icon;
}

QImage applicationIconImage(int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // A tile with the margin desktop icons keep around their shape.
    const qreal inset = side * 0.08;
    const QRectF tile(inset, inset, side - 2 * inset, side - 2 * inset);
    QLinearGradient fill(tile.topLeft(), tile.bottomLeft());
    fill.setColorAt(0, QColor(255, 178, 64));
    fill.setColorAt(1, QColor(244, 122, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(tile, tile.width() * 0.225, tile.width() * 0.225);
    const qreal glyph = tile.width() * 0.66;
    paintMenuBarGlyph(painter, tile.center() - QPointF(glyph / 2, glyph / 2), glyph, Qt::white);
    painter.end();
    return image;
}

QIcon applicationIcon() {
    QIcon icon;
    for (int side : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(applicationIconImage(side)));
    return icon;
}

namespace IconRender {

QString renderIcon(const QString& path) {
    const qreal side = 72;
    // 168 wide, so half = 84: the black glyph sits at x = 8 on white, and the white copy at x =
    // 100 on near-black.
    QImage preview(168, 88, QImage::Format_ARGB32_Premultiplied);
    preview.fill(Qt::transparent);
    {
        QPainter painter(&preview);
        const int half = preview.width() / 2;
        painter.fillRect(QRect(0, 0, half, preview.height()), Qt::white);
        painter.fillRect(QRect(half, 0, preview.width() - half, preview.height()),
                         QColor::fromRgbF(0.12, 0.12, 0.12, 1));
        painter.drawImage(QRectF(8, 8, side, side), menuBarGlyph(side));
        // The white copy: the glyph, then white drawn in only where the glyph is.
        QImage white = menuBarGlyph(side);
        {
            QPainter tint(&white);
            // SourceIn keeps each pixel's alpha from the glyph and takes its colour from the fill.
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(white.rect(), Qt::white);
        }
        painter.drawImage(QRectF(half + 16, 8, side, side), white);
    }
    // The save results are not checked.
    preview.save(path, "PNG");
    const QString folder = QFileInfo(path).absolutePath();
    for (int scale : {1, 2}) {
        const QString suffix = scale == 2 ? QStringLiteral("@2x") : QString();
        // Untinted black template images of 18 and 36 pixels.
        menuBarGlyph(18.0 * scale).save(folder + "/menubar" + suffix + ".png", "PNG");
    }
    return QStringLiteral("wrote ") + path;
}

} // namespace IconRender
