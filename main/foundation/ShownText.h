#pragma once
// Texts from outside (a feed, a notice, a note or sticky) as windows show them.

#include <QString>

// A direction embedding, override or isolate (U+202A–U+202E, U+2066–U+2069): inside a text from outside it
// can make a shown name read backwards ("evil.exe" as "exe.live").
inline bool isBidiControl(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}
// The text without direction embeddings, overrides and isolates, otherwise unchanged.
QString shownText(const QString& text);
