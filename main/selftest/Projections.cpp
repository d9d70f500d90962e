/*
 * Read-back helpers for the checks. Journal text is split into lines, and each line is parsed as a
 * JSON object with its id taken out. Memo lists are reduced to their ids, and sidebar rows to
 * short words, with runs collapsed.
 */
#include "selftest/Projections.h"

#include "browser/ArchiveWindow.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace SelfTest {

QStringList journalLines(const QString& text) {
    // Empty pieces are dropped, so "a\n\nb\n" gives ["a", "b"] and a trailing line feed adds no
    // line.
    return text.split(u'\n', Qt::SkipEmptyParts);
}

std::optional<QJsonObject> journalLineObject(const QString& line) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
    // A parse error, or a valid document whose top level is an array or a plain value, both give
    // nothing.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QString> journalLineID(const QJsonObject& object) {
    const QJsonValue id = object.value(QStringLiteral("id"));
    // A missing id, or one stored as a number, gives nothing rather than a converted text.
    if (!id.isString())
        return std::nullopt;
    return id.toString();
}

QStringList memoIDs(const QList<Item>& items) {
    QStringList ids;
    ids.reserve(items.size());
    for (const Item& item : items)
        ids << item.id;
    return ids;
}

QStringList kinds(const QList<SidebarEntry>& entries) {
    QStringList words;
    for (const SidebarEntry& entry : entries) {
        QString word;
        switch (entry.kind) {
        case SidebarEntry::Kind::ask:
            word = QStringLiteral("ask");
            break;
        case SidebarEntry::Kind::all:
            word = QStringLiteral("all");
            break;
        case SidebarEntry::Kind::pinned:
            word = QStringLiteral("pinned");
            break;
        case SidebarEntry::Kind::header:
            word = QStringLiteral("H:") + toString(entry.section) +
                   (entry.collapsed ? QStringLiteral("(접힘)") : QString());
            break;
        case SidebarEntry::Kind::day:
            word = QStringLiteral("day");
            break;
        case SidebarEntry::Kind::notesFolder:
            word = QStringLiteral("folder");
            break;
        case SidebarEntry::Kind::stickiesAll:
            word = QStringLiteral("stickies");
            break;
        case SidebarEntry::Kind::importRow:
            word = QStringLiteral("import:") + toString(entry.section);
            break;
        }
        // Only neighbours collapse: day, day, folder, day gives day, folder, day. Headers and
        // import rows are always kept.
        const bool run = word == QStringLiteral("day") || word == QStringLiteral("folder");
        if (run && !words.isEmpty() && words.last() == word)
            continue;
        words << word;
    }
    return words;
}

} // namespace SelfTest
