#pragma once
// The memos and inputs the checks build: each builder fills a record in one fixed way, so a check states
// only what differs. Times count from the run's reference time, never from the clock.

#include "foundation/Item.h"
#include "selftest/Run.h"

namespace SelfTest {

// A memo in memory, `ago` seconds before the reference time, link strength strong, folder "/tmp/x/" + id,
// with the photo "photo.png" when asked.
Item photoItem(const Run& run, const QString& id, double ago, ItemKind kind, bool photo);

} // namespace SelfTest
