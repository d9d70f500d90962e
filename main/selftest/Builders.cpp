#include "selftest/Builders.h"

#include "foundation/Dates.h"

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

} // namespace SelfTest
