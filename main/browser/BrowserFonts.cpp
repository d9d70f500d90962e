/*
 * Maps the browser's two font kinds, plain text and even-width digits, onto the application
 * style's fonts.
 */
#include "browser/BrowserFonts.h"

#include "platform/AppStyle.h"

namespace BrowserFonts {

QFont system(double size, QFont::Weight weight) {
    return AppStyle::font(size, weight);
}

QFont digits(double size, QFont::Weight weight) {
    return AppStyle::digitsFont(size, weight);
}

} // namespace BrowserFonts
