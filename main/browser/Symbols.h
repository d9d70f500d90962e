#pragma once
// The small named pictures of the memo browser (kind symbols, chevrons, pin, play, folder), drawn as
// vector shapes so they look the same on every desktop whatever icon theme is installed.

#include <QColor>
#include <QImage>
#include <QString>

#include <optional>

namespace Symbols {

enum class Weight { light, regular, medium, semibold, bold };

// The symbol drawn at the given point size in the colour, or nothing when the name is not one we draw. It is
// made at the ratio of the screen it will be painted on; without one (0), at that of the densest screen
// present, so that no screen shows it enlarged.
std::optional<QImage> image(const QString& name, double pointSize, Weight weight, const QColor& color,
                            qreal ratio = 0);
bool has(const QString& name);

} // namespace Symbols

// Colours of the memo browser: the accent green and the semantic colours of a window, light or dark.
namespace BrowserColors {
// The appearance the colours are for. The application keeps its light look; a render that draws a window
// in the dark one sets this while it builds and draws that window.
inline bool dark = false;
QColor green();
QColor label(double alpha = 1.0);
QColor secondaryLabel();
QColor tertiaryLabel();
QColor windowBackground();
QColor sidebarBackground();
// The background of text being edited.
QColor textBackground();
} // namespace BrowserColors
