#include "imports/RtfWriter.h"

#include <cstdint>

namespace Rtf {
namespace {

// Decodes one UTF-8 sequence at i; a malformed one gives U+FFFD and moves on by one byte.
char32_t nextCodePoint(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > s.size()) {
        ++i;
        return U'\uFFFD';
    }
    char32_t c = length == 1 ? b : b & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        const auto t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80) {
            ++i;
            return U'\uFFFD';
        }
        c = (c << 6) | (t & 0x3F);
    }
    i += length;
    return c > 0x10FFFF ? U'\uFFFD' : c;
}

void unicodeUnit(std::string& out, uint16_t unit) {
    out += "\\u" + std::to_string(int16_t(unit)) + "?";
}

void escape(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const char32_t c = nextCodePoint(text, i);
        if (c == '\n') {
            out += "\\par\n";
        } else if (c == '\t') {
            out += "\\tab ";
        } else if (c == '\\' || c == '{' || c == '}') {
            out += '\\';
            out += char(c);
        } else if (c == '\r' || c < 0x20) {
            // control characters have no place in the text
        } else if (c < 0x80) {
            out += char(c);
        } else if (c < 0x10000) {
            unicodeUnit(out, uint16_t(c));
        } else {
            const char32_t v = c - 0x10000;
            unicodeUnit(out, uint16_t(0xD800 + (v >> 10)));
            unicodeUnit(out, uint16_t(0xDC00 + (v & 0x3FF)));
        }
    }
}

} // namespace

std::string write(std::string_view utf8Text, const std::optional<PictureRef>& picture) {
    std::string out = "{\\rtf1\\ansi\\ansicpg1252\\uc1\\deff0\n"
                      "{\\fonttbl\\f0\\fswiss\\fcharset0 Helvetica;}\n"
                      "\\pard\\f0\\fs28 ";
    escape(out, utf8Text);
    if (picture) {
        // The picture as an attachment group; \'ac is the character that stands for it in the text.
        out += "\\par\n{{\\NeXTGraphic ";
        escape(out, picture->name);
        out += " \\width" + std::to_string(picture->width * 20) + " \\height" +
               std::to_string(picture->height * 20) + "\n}\\'ac}";
    }
    out += "}\n";
    return out;
}

} // namespace Rtf
