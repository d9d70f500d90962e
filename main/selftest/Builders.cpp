/*
 * Builds the memo records and reply descriptors that the self-test checks start from. The
 * in-memory builders only fill fields, and they place each time relative to run.now, so results do
 * not depend on when the run happens. old1Store and mkMemo go through the store instead:
 * Store::newItem makes the folder, the fields are set, then writeMeta and appendLine put the memo
 * on disk and in the journal, in that order. The rest are small helpers: a time zone, a nanosecond
 * stat of meta.json, the ids a search finds, and reply lists built from descriptors.
 */
#include "selftest/Builders.h"

#include "foundation/Dates.h"
#include "browser/Archive.h"
#include "foundation/Store.h"
#include "selftest/Projections.h"
#include "tooling/Fixtures.h"

#include <QFile>

#include <sys/stat.h>

namespace SelfTest {

Item photoItem(const Run& run, const QString& id, double ago, ItemKind kind, bool photo) {
    Item item;
    item.id = id;
    // Seconds become rounded milliseconds before the subtraction, so ago 1.5 places the memo 1500
    // ms before run.now.
    item.createdAt = isoString(run.now.addMSecs(-qRound64(ago * 1000.0)));
    item.kind = kind;
    if (photo)
        item.photoFile = QStringLiteral("photo.png");
    item.linkStrength = LinkStrength::strong;
    item.dir = "/tmp/x/" + id;
    return item;
}

Item blank(const QString& id, ItemKind kind, const QDateTime& date) {
    Item item;
    item.id = id;
    item.createdAt = isoString(date);
    item.kind = kind;
    item.linkStrength = LinkStrength::none;
    return item;
}

Item at(const QString& id, const QDateTime& date, ItemKind kind, bool removed) {
    Item item;
    item.id = id;
    item.createdAt = isoString(date);
    item.kind = kind;
    if (kind == ItemKind::text)
        item.text = QStringLiteral("글 ") + id;
    item.linkStrength = LinkStrength::none;
    item.dir = "/tmp/x/" + id;
    if (removed)
        item.removedAt = isoString(date);
    return item;
}

Item mk(const Run& run, const QString& id, const QString& text, ItemKind kind, double daysAgo,
        const std::optional<QString>& folder) {
    Item item;
    item.id = id;
    item.text = text;
    item.kind = kind;
    // Days become milliseconds: daysAgo 0.5 gives 0.5 × 86400 × 1000 = 43,200,000 ms, which is
    // twelve hours before run.now.
    item.createdAt = isoString(run.now.addMSecs(-qRound64(daysAgo * 86400.0 * 1000.0)));
    item.linkStrength = LinkStrength::none;
    item.dir = "/tmp/ask/" + id;
    item.folder = folder;
    if (kind == ItemKind::note) {
        // Empty lines are skipped, so "\nTitle\nbody" gives the title "Title"; empty text leaves
        // the title null.
        const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
        item.noteTitle = lines.isEmpty() ? QString() : lines.first();
        item.modifiedAt = item.createdAt;
    }
    return item;
}

Item old1Store(const Run& run) {
    // The item is created as photoOnly and then turned into text. The journal gets the item that
    // writeMeta returns, but the function returns the local copy, which keeps the folder newItem
    // chose.
    Item item =
        Store::newItem(run.now.addSecs(-86400), ItemKind::photoOnly, SourceContext::empty(), LinkStrength::none);
    item.kind = ItemKind::text;
    item.text = QStringLiteral("하루 전 메모");
    Store::appendLine(Store::writeMeta(item).item);
    return item;
}

Item mkMemo(const Run& run, const std::optional<QString>& text, bool photo, ItemKind kind, double at) {
    // at is in seconds and may be negative; it is added to run.now after rounding to milliseconds.
    Item item = Store::newItem(run.now.addMSecs(qRound64(at * 1000.0)), ItemKind::photoOnly,
                               SourceContext::empty(), LinkStrength::none);
    if (photo) {
        // The PNG is drawn inside the memo's own folder, handed to attachPhoto, and then deleted,
        // so only what attachPhoto kept stays behind.
        const QString drawn = item.dir + QStringLiteral("/s.png");
        Fixtures::writePNG(Fixtures::picture(QStringLiteral("가"), Qt::white, Qt::gray, QSize(64, 40)), drawn);
        Store::attachPhoto(item, drawn);
        QFile::remove(drawn);
    }
    item.kind = kind;
    item.text = text;
    // Unlike in old1Store, the result of writeMeta is discarded here, and the journal line is
    // written from the local item.
    Store::writeMeta(item);
    Store::appendLine(item);
    return item;
}

QTimeZone kstZone() {
    return QTimeZone(kstZoneID.toUtf8());
}

QDateTime d(int year, int month, int day, int hour, int minute) {
    return kstDate(year, month, day, hour, minute);
}

std::optional<std::pair<qint64, qint64>> metaModified(const QString& dir) {
    struct stat st {};
    // The POSIX st_mtim field keeps nanoseconds; any stat failure, such as a missing meta.json,
    // returns nothing.
    if (::stat(QFile::encodeName(dir + "/" + ItemFile::meta).constData(), &st) != 0)
        return std::nullopt;
    return std::pair<qint64, qint64>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

QStringList sx(const QString& query) {
    const auto found = Archive::search(Store::loadAll(), query);
    // Archive::search answers nothing for a query with no terms, which becomes an empty list here.
    return found ? memoIDs(*found) : QStringList();
}

AppleEventDescriptor ls(const QList<AppleEventDescriptor>& items) {
    AppleEventDescriptor list = AppleEventDescriptor::list();
    // Descriptor list positions start at 1, so items[0] goes in at position 1.
    for (int i = 0; i < items.size(); ++i)
        list.insertDescriptor(items[i], i + 1);
    return list;
}

AppleEventDescriptor str(const QString& text) {
    return AppleEventDescriptor::string(text);
}

} // namespace SelfTest
