#pragma once
// Which recent photo-only memo a memo started from the hot key belongs to.

#include "foundation/Item.h"

#include <QDateTime>
#include <QList>

#include <optional>

// The newest photo-only memo with a photo made at most weakLinkWindow seconds before now (and not after it);
// on a tie the first in the list. Nothing when none qualifies.
std::optional<Item> attachTarget(const ItemList& items, const QDateTime& now);
