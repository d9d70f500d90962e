#include "foundation/AttachRule.h"

#include "foundation/Settings.h"

std::optional<Item> attachTarget(const ItemList& items, const QDateTime& now) {
    // The choice is held as a reference into the list and copied once, when it is answered.
    const Item* best = nullptr;
    QDateTime bestCreated;
    for (const Item& item : items) {
        if (item.kind != ItemKind::photoOnly || !item.photoFile)
            continue;
        const QDateTime created = item.created();
        const double age = double(created.msecsTo(now)) / 1000.0;
        if (age < 0 || age > weakLinkWindow)
            continue;
        // Only a strictly newer one replaces the choice, so the first of equals wins.
        if (!best || created > bestCreated) {
            best = &item;
            bestCreated = created;
        }
    }
    return best ? std::optional<Item>(*best) : std::nullopt;
}
