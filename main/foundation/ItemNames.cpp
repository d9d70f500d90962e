/*
 * Turns a memo record into a readable path under the store's roots, and supplies the pieces that
 * path is built from. folder picks the layout by the record's kind, takes a title through
 * firstLine and sanitize, and joins it between a day or time head and a "(hint)" tail made by
 * shortID. fitBytes keeps each name within maxNameBytes bytes of UTF-8 without splitting a
 * user-perceived character. idHint reads such a tail back out of a folder name.
 */
#include "foundation/ItemNames.h"

#include "foundation/Dates.h"
#include "foundation/Store.h"
#include "foundation/Text.h"

#include <QStringList>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>

#include <memory>

namespace {

// An empty extension becomes "png", and the result is cut to the bytes left after the head: "사진."
// takes 7 bytes, leaving 248 for the extension.
QString pictureExtension(const QString& extension, int roomBytes) {
    const QString lower = extension.isEmpty() ? QStringLiteral("png") : extension.toLower();
    return ItemNames::fitBytes(lower, roomBytes);
}

// Only tabs and space separators count as blanks. Line breaks do not, so trimBlanks leaves them in
// place.
bool isBlank(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimBlanks(const QString& text) {
    qsizetype start = 0, end = text.size();
    while (start < end && isBlank(text[start]))
        ++start;
    while (end > start && isBlank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

// LF, VT, FF, CR, NEL, and the Unicode line and paragraph separators.
bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

} // namespace

namespace ItemFile {

QString photo(const QString& extension) {
    const QString head = QStringLiteral("사진.");
    return head + pictureExtension(extension, ItemNames::maxNameBytes - int(head.toUtf8().size()));
}

QString image(int number, const QString& extension) {
    const QString head = QStringLiteral("그림 ") + QString::number(number) + ".";
    return head + pictureExtension(extension, ItemNames::maxNameBytes - int(head.toUtf8().size()));
}

} // namespace ItemFile

namespace ItemNames {

QString fitBytes(const QString& text, int maxBytes) {
    // Counted along the text, so a long text costs one pass; only the place of the cut asks ICU.
    qsizetype bytes = 0, end = 0;
    while (end < text.size()) {
        const char16_t u = text[end].unicode();
        const bool pair = QChar::isHighSurrogate(u) && end + 1 < text.size() &&
                          QChar::isLowSurrogate(text[end + 1].unicode());
        // UTF-8 size per UTF-16 unit: below 0x80 one byte, below 0x800 two, a valid surrogate pair
        // four, anything else (a lone surrogate included) three.
        const int size = u < 0x80 ? 1 : u < 0x800 ? 2 : pair ? 4 : 3;
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        end += pair ? 2 : 1;
    }
    // When the whole text fits, it comes back unchanged and ICU is never asked. For "가나다" with
    // maxBytes 7, the scan stops at end 2 after 6 bytes, so the cut happens below.
    if (end == text.size())
        return text;
    // No room, or not even the first unit fits, gives an empty name.
    if (maxBytes <= 0 || end == 0)
        return QString();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // If ICU cannot make the iterator, the result is empty rather than a cut that might split a
    // character.
    if (!it || U_FAILURE(status))
        return QString();
    // The UnicodeString aliases the QString's UTF-16 buffer read-only, so nothing is copied; text
    // outlives it here.
    const icu::UnicodeString source(false, reinterpret_cast<const UChar*>(text.utf16()),
                                    int32_t(text.size()));
    it->setText(source);
    // The last whole user-perceived character ends at or before the first unit that does not fit.
    const int32_t cut = it->isBoundary(int32_t(end)) ? int32_t(end) : it->preceding(int32_t(end));
    return text.left(cut == icu::BreakIterator::DONE ? 0 : cut);
}

// An id with either prefix gives up to six UTF-16 units after it: "n-abcdef99" gives "abcdef".
QString shortID(const QString& id) {
    if (id.startsWith(QLatin1String("n-")) || id.startsWith(QLatin1String("s-")))
        return id.mid(2, 6);
    // Otherwise the part after the last dash is used when it holds 3 to 12 letters or digits, e.g.
    // "memo-x7k2p" gives "x7k2p". An empty tail fails the length test.
    const qsizetype dash = id.lastIndexOf(u'-');
    if (dash >= 0) {
        const QString tail = id.mid(dash + 1);
        const auto units = tail.toUcs4();
        bool alnum = true;
        for (char32_t c : units)
            if (!QChar::isLetterOrNumber(c))
                alnum = false;
        if (alnum && units.size() >= 3 && units.size() <= 12)
            return tail;
    }
    // Last resort: keep only letters and digits and return the last six code points, e.g.
    // "ab_cd.ef!gh" becomes "abcdefgh" and then "cdefgh".
    QString kept;
    for (char32_t c : id.toUcs4())
        if (QChar::isLetterOrNumber(c))
            kept += QString::fromUcs4(&c, 1);
    const auto units = kept.toUcs4();
    const qsizetype from = units.size() > 6 ? units.size() - 6 : 0;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(units.constData()) + from,
                             units.size() - from);
}

QString sanitize(const std::optional<QString>& text, int max, const QString& fallback) {
    // Example: "..a/b\n c." becomes "..a-b  c.", is joined as "..a-b c.", loses its leading dots
    // to give "a-b c.", and ends as "a-b c".
    QString s = nfc(text.value_or(QString()));
    s.replace(u'/', u'-');
    s.replace(u':', u'-');
    QString spaced;
    spaced.reserve(s.size());
    // Control and format characters and every line break become spaces, so the split below treats
    // them as white space.
    for (char32_t c : s.toUcs4()) {
        const int type = u_charType(UChar32(c));
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || isLineBreak(c))
            spaced += u' ';
        else
            spaced += QString::fromUcs4(&c, 1);
    }
    QStringList pieces;
    QString piece;
    // Splitting on white space and rejoining with single spaces collapses runs and drops spaces at
    // both ends.
    for (char32_t c : spaced.toUcs4()) {
        if (u_isUWhiteSpace(UChar32(c))) {
            if (!piece.isEmpty())
                pieces << piece;
            piece.clear();
        } else {
            piece += QString::fromUcs4(&c, 1);
        }
    }
    if (!piece.isEmpty())
        pieces << piece;
    s = pieces.join(u' ');
    // The trim after removing leading dots is needed because ". x" leaves " x".
    while (s.startsWith(u'.'))
        s.remove(0, 1);
    s = trimBlanks(s);
    // The cut to max characters comes first, then the cut to bytes.
    if (graphemeCount(s) > max)
        s = trimBlanks(prefixChars(s, max));
    // A name must also fit the file system's 255 bytes, which long clusters can pass within max characters.
    s = trimBlanks(fitBytes(s, maxNameBytes));
    while (s.endsWith(u'.'))
        s.chop(1);
    s = trimBlanks(s);
    return s.isEmpty() ? fallback : s;
}

// Only a line feed not preceded by a carriage return splits, so "a\r\nb" stays one piece with its
// CR LF, which sanitize turns into spaces. The result is the first piece that is non-empty after
// trimming, or nullopt for null or all-blank text.
std::optional<QString> firstLine(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    // A carriage return directly before a line feed makes one character with it, which does not split.
    QStringList pieces;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text->size(); ++i) {
        if (text->at(i) == u'\n' && !(i > 0 && text->at(i - 1) == u'\r')) {
            pieces << text->mid(start, i - start);
            start = i + 1;
        }
    }
    pieces << text->mid(start);
    for (const QString& piece : pieces) {
        const QString line = trimBlanks(piece);
        if (!line.isEmpty())
            return line;
    }
    return std::nullopt;
}

QString kindWord(const Item& item) {
    // Voice and photo-only records get their own word, and every other kind gets the text-memo
    // word.
    switch (item.kind) {
    case ItemKind::voice:
        return QStringLiteral("음성 메모");
    case ItemKind::photoOnly:
        return QStringLiteral("사진만");
    default:
        return QStringLiteral("텍스트 메모");
    }
}

// The parts are joined by a period: 9:05 gives "09.05".
QString hhmm(const QDateTime& date) {
    // The shared formatter serialises its own use.
    return cachedFormatter(QStringLiteral("HH.mm"), QStringLiteral("en_US_POSIX"), localZoneID())
        .format(date);
}

IdHint idHint(const QString& folderName) {
    // For "x (ab)": size 6, open 1, so inside is mid(3, 2) = "ab". With at most 12 code points and
    // no dash it is taken as a short id; otherwise it is the full id. A name without such a tail
    // is returned whole as the full id.
    const qsizetype open = folderName.lastIndexOf(QLatin1String(" ("));
    if (folderName.endsWith(u')') && open >= 0) {
        const QString inside = folderName.mid(open + 2, folderName.size() - open - 3);
        if (inside.toUcs4().size() > 12 || inside.contains(u'-'))
            return {inside, std::nullopt};
        return {std::nullopt, inside};
    }
    return {folderName, std::nullopt};
}

namespace {

// Keeps "title (hint)" names within the byte limit by shortening the title, never the id hint.
QString joinName(const QString& head, const QString& title, const QString& tail) {
    // The fixed part counts the head, the two separating spaces and the tail. Head "09.05" with
    // tail "(abc123)" uses 15 bytes, leaving 240 for the title.
    const int fixed = int((head + " " + " " + tail).toUtf8().size());
    QString fitted = fitBytes(title, maxNameBytes - fixed);
    fitted = trimBlanks(fitted);
    QString name = head + " " + fitted + " " + tail;
    // This final cut covers a head and tail that pass the limit on their own, since the title is
    // then empty.
    return fitBytes(name, maxNameBytes);
}

} // namespace

QString folder(const Item& item, bool fullID) {
    const QString hint = fullID ? item.id : shortID(item.id);
    const QString tail = "(" + hint + ")";
    const QDateTime created = item.created();
    const QString day = localDayKey(created);
    // A sticky's title is the first line of its text, falling back to noteTitle, capped at 40
    // characters under the day.
    if (item.kind == ItemKind::sticky) {
        auto line = firstLine(item.text);
        const QString title = sanitize(line ? line : item.noteTitle, 40, QStringLiteral("빈 스티커"));
        return Store::stickiesRoot() + "/" + joinName(day, title, tail);
    }
    if (item.kind == ItemKind::note) {
        // The Notes folder name is sanitized as its own path part, and the title prefers noteTitle
        // over the text's first line.
        const QString notesFolder = sanitize(item.folder, 40, QStringLiteral("메모"));
        const QString title =
            sanitize(item.noteTitle ? item.noteTitle : firstLine(item.text), 40, QStringLiteral("제목 없음"));
        return Store::appleNotesRoot() + "/" + notesFolder + "/" + joinName(day, title, tail);
    }
    // An own memo's name is its time, its kind word and its hint, under a folder for its day, so
    // the name does not depend on its text.
    return Store::orvalinRoot() + "/" + day + "/" + joinName(hhmm(created), kindWord(item), tail);
}

} // namespace ItemNames
