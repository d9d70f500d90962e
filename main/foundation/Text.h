#pragma once
// Small text helpers shared by the store, mail and the windows.

#include <QString>
#include <QStringList>

#include <optional>

// Without leading and trailing white space and line breaks; inner line breaks stay.
QString trimmed(const QString& text);
// & < > and " as entities, the ampersand first; the apostrophe stays.
QString htmlEscaped(const QString& text);
// The first count user-perceived characters (grapheme clusters).
QString prefixChars(const QString& text, int count);
// The text when it holds at most count UTF-16 units, else its first count units (never half a surrogate pair)
// followed by "…". Cheap on any length, for texts from outside that are laid out or stored.
QString cutToLength(const QString& text, qsizetype count);
// Number of grapheme clusters.
int graphemeCount(const QString& text);
// Canonical composition (NFC) and decomposition (NFD).
QString nfc(const QString& text);
QString nfd(const QString& text);
// The texts each in double quotes, as a bracketed list: ["a", "b"]. Nothing inside is escaped.
QString quotedList(const QStringList& texts);
// A control character, or a line or paragraph separator: what must never reach one header line.
inline bool breaksHeaderLine(QChar c) {
    const QChar::Category category = c.category();
    return category == QChar::Other_Control || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}
// A direction embedding, override or isolate (U+202A–U+202E, U+2066–U+2069): inside a text from outside it
// can make a shown name read backwards ("evil.exe" as "exe.live").
inline bool isBidiControl(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}
// A text from outside (a feed, a notice, a note or sticky) as windows show it: without direction embeddings,
// overrides and isolates, otherwise unchanged.
QString shownText(const QString& text);
// A whole file read as UTF-8 text; none when it cannot be opened.
std::optional<QString> readTextFile(const QString& path);
