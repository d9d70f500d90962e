#include "browser/BrowserFonts.h"

#include <QGuiApplication>

#include <cmath>

namespace BrowserFonts {

QFont system(double size, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(std::max(1, int(std::lround(size))));
    font.setWeight(weight);
    return font;
}

QFont digits(double size, QFont::Weight weight) {
    // Qt 6.4 cannot ask a font for tabular digits; the system font's digits are used as they come.
    return system(size, weight);
}

} // namespace BrowserFonts
