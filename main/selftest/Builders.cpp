#include "selftest/Builders.h"

#include "foundation/Dates.h"
#include "foundation/Store.h"

namespace SelfTest {

Item photoItem(const Run& run, const QString& id, double ago, ItemKind kind, bool photo) {
    Item item;
    item.id = id;
    item.createdAt = isoString(run.now.addMSecs(-qRound64(ago * 1000.0)));
    item.kind = kind;
    if (photo)
        item.photoFile = QStringLiteral("photo.png");
    item.linkStrength = LinkStrength::strong;
    item.dir = "/tmp/x/" + id;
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

Item old1Store(const Run& run) {
    Item item =
        Store::newItem(run.now.addSecs(-86400), ItemKind::photoOnly, SourceContext::empty(), LinkStrength::none);
    item.kind = ItemKind::text;
    item.text = QStringLiteral("하루 전 메모");
    Store::appendLine(Store::writeMeta(item).item);
    return item;
}

QTimeZone kstZone() {
    return QTimeZone(kstZoneID.toUtf8());
}

QDateTime d(int year, int month, int day, int hour, int minute) {
    return kstDate(year, month, day, hour, minute);
}

} // namespace SelfTest
