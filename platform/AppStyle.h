#pragma once
// The application's one look, drawn in one place: a style over Fusion that gives push buttons, fields and
// scroll bars the desktop design's metrics, with a light palette and the interface font. Every window gets
// it from the application; no window styles its own controls.

#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

class QPushButton;

namespace AppStyle {

// The interface font is a list of faces, each character drawn by the first that has it. Latin text, digits
// and punctuation come from a Latin face with a medium weight (the Korean face has none, and draws "…" at
// mid-height); Hangul comes from the Korean face whose widths come closest to the design's system font, so
// labels fit the frames the design gives them. The last face stands in where the Korean one is missing.
inline const QString latinFamily = QStringLiteral("Inter");
inline const QString fontFamily = QStringLiteral("NanumBarunGothic");
inline const QString fallbackFamily = QStringLiteral("NanumGothic");
inline constexpr int fontPixelSize = 13;
QStringList families();

// The interface font at a size in logical pixels (fractions round to the nearest pixel) and weight.
QFont font(double pixelSize, QFont::Weight weight = QFont::Normal);
// The same with digits of one width, for counts and times that change in place or stand in a column. The
// Latin face's digits are proportional (Qt cannot switch on its tabular ones), the Korean face's are not.
QFont digitsFont(double pixelSize, QFont::Weight weight = QFont::Normal);

// The palette of the dark appearance, for a render that draws a window in it; the application is light.
QPalette darkPalette();

// Installs the style, the palette and the font on the running QApplication. Call once, before any window.
void install();

// The small inline button (a title's or a hint's button): a capsule fitted to its title, 17 high.
void setInline(QPushButton* button);

// The window's default button: drawn in the accent colour, and pressed by Return and keypad Enter wherever
// the focus is in its window (a Qt default button answers Return only inside a dialog). A text view that
// takes Return for a line break keeps it.
void setDefault(QPushButton* button);
// Whether the button is its window's default button and Return presses it (its key equivalent).
bool takesReturn(const QPushButton* button);

} // namespace AppStyle
