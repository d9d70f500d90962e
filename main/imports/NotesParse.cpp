/*
 * Turns AppleScript replies from Notes into folders and note records, and recognises trash folders
 * by their localized names. The small readers (list, string, boolean, date) each accept a missing
 * reply and fall back to text forms. records() reads a reply of five parallel lists column by
 * column and takes the bodies from a separate reply. Dates arrive either as Apple dates or as
 * localized text, which parseDate reads first with a Korean pattern and then with English formats;
 * quote() prepares a string for a script.
 */
#include "imports/NotesParse.h"

#include "foundation/Text.h"

#include <QRegularExpression>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <memory>

namespace NotesParse {

const QSet<QString>& trashNames() {
    // The names are normalized to NFC once, so a match does not depend on how a reply composes the
    // characters.
    static const QSet<QString> names = [] {
        QSet<QString> set;
        for (const char* name : {"Recently Deleted", "최근 삭제된 항목", "最近删除", "最近削除した項目",
                                 "Zuletzt gelöscht", "Supprimés récemment", "Eliminados recientemente"})
            set.insert(nfc(QString::fromUtf8(name)));
        return set;
    }();
    return names;
}

bool isTrashFolder(const QString& name) {
    // Trims and normalizes before the lookup, so a localized name with spaces around it still
    // counts.
    return trashNames().contains(nfc(trimmed(name)));
}

// Descriptor lists are 1-based. A missing or empty reply gives an empty list, and a null item is
// skipped, so later positions shift up by one.
QList<AppleEventDescriptor> list(const std::optional<AppleEventDescriptor>& reply) {
    QList<AppleEventDescriptor> out;
    if (!reply || reply->numberOfItems() < 1)
        return out;
    for (int i = 1; i <= reply->numberOfItems(); ++i)
        if (auto item = reply->descriptorAtIndex(i))
            out.append(*item);
    return out;
}

std::optional<QString> string(const std::optional<AppleEventDescriptor>& reply) {
    if (!reply)
        return std::nullopt;
    return reply->stringValue();
}

// The boolean descriptor types are checked first, then text forms, where any other text is false;
// only a descriptor with no string value falls through to booleanValue.
bool boolean(const std::optional<AppleEventDescriptor>& reply) {
    if (!reply)
        return false;
    if (reply->descriptorType() == AppleEventDescriptor::typeTrue)
        return true;
    if (reply->descriptorType() == AppleEventDescriptor::typeFalse)
        return false;
    if (const auto text = reply->stringValue()) {
        const QString lower = text->toLower();
        return lower == u"true" || lower == u"yes" || lower == u"1" || lower == QStringLiteral("참");
    }
    return reply->booleanValue();
}

// A long date is used directly when it converts. Otherwise text is parsed, and text that fails to
// parse gives nullopt without dateValue being tried.
std::optional<QDateTime> date(const std::optional<AppleEventDescriptor>& reply) {
    if (!reply)
        return std::nullopt;
    if (reply->descriptorType() == AppleEventDescriptor::typeLongDateTime)
        if (auto when = reply->dateValue())
            return when;
    if (const auto text = reply->stringValue())
        return parseDate(*text);
    return reply->dateValue();
}

namespace {

icu::UnicodeString toICU(const QString& text) {
    // Passes the UTF-16 code units as they are, because QString::size counts code units just as
    // ICU does.
    return icu::UnicodeString(reinterpret_cast<const char16_t*>(text.utf16()), int32_t(text.size()));
}

std::optional<QDateTime> assemble(const QString& zone, int year, int month, int day, int hour, int minute,
                                  int second) {
    UErrorCode status = U_ZERO_ERROR;
    // The calendar adopts the created zone, so it is freed with the calendar.
    icu::GregorianCalendar calendar(icu::TimeZone::createTimeZone(toICU(zone)), status);
    if (U_FAILURE(status))
        return std::nullopt;
    // clear() resets every field, milliseconds included, so the result has whole seconds; ICU
    // months are 0-based, hence month - 1.
    calendar.clear();
    calendar.set(year, month - 1, day, hour, minute, second);
    const UDate when = calendar.getTime(status);
    if (U_FAILURE(status))
        return std::nullopt;
    // UDate is milliseconds since the epoch, so it becomes a UTC QDateTime directly.
    return QDateTime::fromMSecsSinceEpoch(qint64(when), Qt::UTC);
}

} // namespace

std::optional<QDateTime> parseDate(const QString& text, const QString& timeZone) {
    QString s = nfc(text);
    // U+202F, a narrow no-break space that can stand before AM/PM, becomes a plain space so the
    // patterns match.
    s.replace(QChar(0x202F), QLatin1Char(' '));
    s = trimmed(s);

    // Year, month and day with their suffixes, an optional weekday word, an optional half-day
    // marker, and h:mm with optional seconds; the match need not cover the whole string.
    static const QRegularExpression korean(
        QStringLiteral("(\\d{4})년\\s*(\\d{1,2})월\\s*(\\d{1,2})일(?:\\s*\\S+요일)?\\s*(오전|오후)?\\s*(\\d{"
                       "1,2}):(\\d{2})(?::(\\d{2}))?"),
        QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch m = korean.match(s);
    if (m.hasMatch()) {
        int hour = m.captured(5).toInt();
        const QString half = m.captured(4);
        // Converts from 12-hour time: afternoon 3 becomes 15, afternoon 12 stays 12, morning 12
        // becomes 0, and with no marker the hour is taken as 24-hour time.
        if (half == QStringLiteral("오후") && hour < 12)
            hour += 12;
        if (half == QStringLiteral("오전") && hour == 12)
            hour = 0;
        const int second = m.hasCaptured(7) ? m.captured(7).toInt() : 0;
        return assemble(timeZone, m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), hour,
                        m.captured(6).toInt(), second);
    }
    // The English forms are tried in order with a fixed POSIX locale, so month and weekday names
    // read the same on any system; the first that parses wins.
    for (const char* pattern : {"EEEE, MMMM d, yyyy 'at' h:mm:ss a", "EEEE, MMMM d, yyyy 'at' h:mm a",
                                "EEEE, MMMM d, yyyy h:mm:ss a", "MMMM d, yyyy 'at' h:mm:ss a"}) {
        if (auto when = cachedFormatter(QString::fromLatin1(pattern), QStringLiteral("en_US_POSIX"), timeZone)
                            .parse(s))
            return when;
    }
    return std::nullopt;
}

QList<NoteFolder> folders(const AppleEventDescriptor& reply) {
    QList<NoteFolder> out;
    // Each folder entry is a list of id, name and count. Shorter entries, entries without an id or
    // name, and trash folders are dropped.
    for (const AppleEventDescriptor& item : list(reply)) {
        const QList<AppleEventDescriptor> entry = list(item);
        if (entry.size() < 3)
            continue;
        const auto id = entry.at(0).stringValue();
        const auto name = entry.at(1).stringValue();
        if (!id || !name || isTrashFolder(*name))
            continue;
        out.append(NoteFolder{*id, *name, entry.at(2).int32Value()});
    }
    return out;
}

QList<NoteRecord> records(const AppleEventDescriptor& reply, const std::optional<AppleEventDescriptor>& texts,
                          const QString& folderId, const QString& folder) {
    QList<NoteRecord> out;
    const QList<AppleEventDescriptor> top = list(reply);
    // The reply holds five parallel lists: ids, names, created, modified and locked. A reply with
    // fewer lists gives no records.
    if (top.size() < 5)
        return out;
    const QList<AppleEventDescriptor> ids = list(top.at(0)), names = list(top.at(1)),
                                      created = list(top.at(2)), modified = list(top.at(3)),
                                      locked = list(top.at(4));
    const QList<AppleEventDescriptor> bodies = texts ? list(texts) : QList<AppleEventDescriptor>();
    // Rows past the shortest list are dropped, so lists of unequal length give fewer notes rather
    // than fields taken from different notes.
    const qsizetype n = std::min({ids.size(), names.size(), created.size(), modified.size(), locked.size()});
    for (qsizetype i = 0; i < n; ++i) {
        const auto id = ids.at(i).stringValue();
        // A note without an id is skipped, but i still advances, so the bodies stay aligned by
        // position.
        if (!id)
            continue;
        NoteRecord record;
        record.id = *id;
        record.locked = boolean(locked.at(i));
        record.name = names.at(i).stringValue().value_or(QString());
        record.created = date(created.at(i));
        record.modified = date(modified.at(i));
        // Locked notes never get a body, and when the bodies list is shorter than the others, the
        // later notes get no body.
        if (!record.locked && i < bodies.size())
            record.plaintext = bodies.at(i).stringValue();
        record.folderId = folderId;
        record.folder = folder;
        out.append(record);
    }
    return out;
}

// Backslashes are doubled first, so the backslash added before each quote is not doubled in turn;
// a"b becomes "a\"b".
QString quote(const QString& text) {
    QString out = text;
    out.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    out.replace(QLatin1String("\""), QLatin1String("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

} // namespace NotesParse
