#pragma once
// The status-bar glyph: a speech bubble with its tail at the lower left and a dot inside, drawn for any side.

#include "platform/ColorScheme.h"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

#include <optional>

class QPainter;

// Draws the glyph of the given side into a square whose top-left corner is `origin`, in colour c; with an
// outline colour, a thin edge of it runs around every stroke and the dot.
void paintMenuBarGlyph(QPainter& painter, const QPointF& origin, qreal side, const QColor& c,
                       const std::optional<QColor>& outline = std::nullopt);
// An image of side × side points (at the pixel ratio given). Without a tint it is a template image: black,
// to be coloured by whoever shows it.
QImage menuBarGlyph(qreal side = 18, const std::optional<QColor>& tint = std::nullopt,
                    qreal devicePixelRatio = 1);
inline bool isTemplateGlyph(const std::optional<QColor>& tint) {
    return !tint.has_value();
}
// The demo edition's tint: the system orange.
inline QColor systemOrange() {
    return QColor::fromRgbF(1.0, 0.584, 0.0);
}
// The glyph at the sizes a system tray asks for. No panel tints a template glyph the way the design's menu
// bar does, so it is painted in the look chosen for the panel it sits on; a tint is kept whatever the panel.
QIcon menuBarIcon(const std::optional<QColor>& tint, const ColorScheme::Look& look);

// The application's own icon, the same in both editions: the glyph in white on a rounded orange tile. Windows
// that show the application icon (the update and notice windows, alerts) take it from the application.
QImage applicationIconImage(int side);
QIcon applicationIcon();

namespace IconRender {
// Writes the 168 × 88 preview (glyph on white, white glyph on near-black) to path, and "menubar.png" and
// "menubar@2x.png" beside it; write failures are skipped. Answers "wrote " and the path.
QString renderIcon(const QString& path);
} // namespace IconRender
