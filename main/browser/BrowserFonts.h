#pragma once
// Fonts of the memo browser, sized in logical pixels (a design point is one logical pixel).

#include <QFont>

namespace BrowserFonts {

// The system font at the size; fractional sizes round to the nearest pixel.
QFont system(double size, QFont::Weight weight = QFont::Normal);
// The system font for counts and lengths (digits of one width where the font offers them).
QFont digits(double size, QFont::Weight weight = QFont::Normal);

} // namespace BrowserFonts
