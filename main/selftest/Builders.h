#pragma once
// The memos and inputs the checks build: each builder fills a record in one fixed way, so a check states
// only what differs. Times count from the run's reference time, never from the clock.

#include "foundation/Item.h"
#include "selftest/Run.h"

#include <QDateTime>
#include <QTimeZone>

namespace SelfTest {

// A memo in memory, `ago` seconds before the reference time, link strength strong, folder "/tmp/x/" + id,
// with the photo "photo.png" when asked.
Item photoItem(const Run& run, const QString& id, double ago, ItemKind kind, bool photo);
// A memo in memory at the given time, link strength none, folder "/tmp/x/" + id, no photo; a text memo
// says "글 " + id; removed at that same time when asked.
Item at(const QString& id, const QDateTime& date, ItemKind kind, bool removed = false);
// The day-old memo: a text memo "하루 전 메모" stored and journaled a day before the reference time. The
// memo as built, its folder as the store first made it.
Item old1Store(const Run& run);

// The Korea-time calendar of the schedule and memo-list checks.
QTimeZone kstZone();
// That calendar minute, second 0, in Korea time.
QDateTime d(int year, int month, int day, int hour, int minute);

} // namespace SelfTest
