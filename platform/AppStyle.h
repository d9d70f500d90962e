#pragma once
// The application's one look, drawn in one place: a style over Fusion that gives push buttons, fields and
// scroll bars the desktop design's metrics, with a light palette and the interface font. Every window gets
// it from the application; no window styles its own controls.

#include <QString>

class QPushButton;

namespace AppStyle {

// The interface font: the Korean face whose widths come closest to the design's system font, so labels
// fit the frames the design gives them. The second face stands in where the first is missing.
inline const QString fontFamily = QStringLiteral("NanumBarunGothic");
inline const QString fallbackFamily = QStringLiteral("NanumGothic");
inline constexpr int fontPixelSize = 13;

// Installs the style, the palette and the font on the running QApplication. Call once, before any window.
void install();

// The small inline button (a title's or a hint's button): a capsule fitted to its title, 17 high.
void setInline(QPushButton* button);

} // namespace AppStyle
