/*
 * Text helpers built on Qt strings, with grapheme and normalization work handed to ICU. QString
 * and ICU strings both hold UTF-16, so toICU and fromICU copy code units one for one. For the same
 * reason, the boundary offsets ICU reports are valid QString indexes. eachBoundary drives a
 * per-thread character break iterator for prefixChars and graphemeCount; the other helpers work on
 * the QString alone.
 */
#include "foundation/Text.h"

#include "platform/FileRead.h"

#include <QFile>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <memory>

namespace {

icu::UnicodeString toICU(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
}

QString fromICU(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// Visits grapheme boundaries after the start; stops when visit answers false.
template <typename Visit> void eachBoundary(const QString& text, Visit visit) {
    UErrorCode status = U_ZERO_ERROR;
    // Created once per thread and reused. If ICU cannot create it, no boundary is visited, so
    // graphemeCount gives 0 and prefixChars returns the whole text.
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!iterator)
        return;
    const icu::UnicodeString source = toICU(text);
    iterator->setText(source);
    iterator->first();
    for (int32_t at = iterator->next(); at != icu::BreakIterator::DONE; at = iterator->next())
        if (!visit(at))
            return;
}

} // namespace

QString trimmed(const QString& text) {
    // QChar::isSpace covers the Unicode separators, tab through carriage return and NEL.
    qsizetype start = 0, end = text.size();
    while (start < end && text[start].isSpace())
        ++start;
    while (end > start && text[end - 1].isSpace())
        --end;
    // For "  a\nb \t" the scans stop at 'a' and 'b', giving "a\nb"; an all-space text gives an
    // empty string.
    return text.mid(start, end - start);
}

QString htmlEscaped(const QString& text) {
    QString out = text;
    // The ampersand goes first, or the entities added below would be escaped again: "<" would end
    // as "&amp;lt;".
    out.replace(u'&', QStringLiteral("&amp;"));
    out.replace(u'<', QStringLiteral("&lt;"));
    out.replace(u'>', QStringLiteral("&gt;"));
    out.replace(u'"', QStringLiteral("&quot;"));
    return out;
}

QString quotedList(const QStringList& texts) {
    QStringList quoted;
    for (const QString& text : texts)
        quoted << u'"' + text + u'"';
    // An empty list gives "[]".
    return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}

QString prefixChars(const QString& text, int count) {
    if (count <= 0)
        return QString();
    int seen = 0;
    qsizetype cut = text.size();
    // Stops at the count-th boundary after the start. For "e", a combining acute, then "x" (three
    // units) and count 1, the first boundary is 2, so the prefix is the two-unit accented e. A
    // text with fewer clusters than count keeps cut at its full length.
    eachBoundary(text, [&](int32_t at) {
        if (++seen == count) {
            cut = at;
            return false;
        }
        return true;
    });
    return text.left(cut);
}

QString cutToLength(const QString& text, qsizetype count) {
    if (text.size() <= count)
        return text;
    // A negative count is treated as 0, giving just the ellipsis. For "ab" plus one emoji (four
    // units) and count 3, unit 2 is a high surrogate, so the cut moves back to 2 and the result is
    // "ab…".
    qsizetype end = std::max<qsizetype>(count, 0);
    if (end > 0 && text[end - 1].isHighSurrogate())
        --end;
    return text.left(end) + QStringLiteral("…");
}

int graphemeCount(const QString& text) {
    int count = 0;
    eachBoundary(text, [&](int32_t) {
        ++count;
        return true;
    });
    return count;
}

QString nfc(const QString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    // When ICU cannot supply the normalizer, the text comes back unchanged.
    if (U_FAILURE(status))
        return text;
    return fromICU(normalizer->normalize(toICU(text), status));
}

QString nfd(const QString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return text;
    return fromICU(normalizer->normalize(toICU(text), status));
}

QString shownText(const QString& text) {
    // Text without any of these controls is returned as it is, without building a copy.
    if (std::none_of(text.begin(), text.end(), isBidiControl))
        return text;
    QString out = text;
    out.removeIf(isBidiControl);
    return out;
}

std::optional<QString> readTextFile(const QString& path) {
    const auto bytes = FileRead::whole(path);
    if (!bytes)
        return std::nullopt;
    // Qt decodes the bytes with its replacement rules, so invalid UTF-8 still yields a string
    // rather than none.
    return QString::fromUtf8(*bytes);
}
