#pragma once
// The memos and inputs the checks build: each builder fills a record in one fixed way, so a check states
// only what differs. Times count from the run's reference time, never from the clock.

#include "foundation/Item.h"
#include "imports/AppleScriptReply.h"
#include "selftest/Run.h"

#include <QDateTime>
#include <QList>
#include <QStringList>
#include <QTimeZone>

#include <optional>

namespace SelfTest {

// A memo in memory, `ago` seconds before the reference time, link strength strong, folder "/tmp/x/" + id,
// with the photo "photo.png" when asked.
Item photoItem(const Run& run, const QString& id, double ago, ItemKind kind, bool photo);
// A memo in memory at the given time, link strength none, folder "/tmp/x/" + id, no photo; a text memo
// says "글 " + id; removed at that same time when asked.
Item at(const QString& id, const QDateTime& date, ItemKind kind, bool removed = false);
// A memo in memory with only its id, kind and creation time: no text, no photo, link strength none, no
// folder.
Item blank(const QString& id, ItemKind kind, const QDateTime& date);
// A memo in memory, daysAgo days before the reference time, with the text, link strength none, folder
// "/tmp/ask/" + id; a note also gets its first non-empty line as title and its time as modification time.
Item mk(const Run& run, const QString& id, const QString& text, ItemKind kind, double daysAgo,
        const std::optional<QString>& folder = std::nullopt);
// The day-old memo: a text memo "하루 전 메모" stored and journaled a day before the reference time. The
// memo as built, its folder as the store first made it.
Item old1Store(const Run& run);

// A memo stored and journaled `at` seconds after the reference time: made photo-only, given a small drawn
// photo when asked, then the kind and the text (none when nothing). The memo as built, before the store
// may have moved its folder.
Item mkMemo(const Run& run, const std::optional<QString>& text, bool photo, ItemKind kind, double at);

// The Korea-time calendar of the schedule and memo-list checks.
QTimeZone kstZone();
// That calendar minute, second 0, in Korea time.
QDateTime d(int year, int month, int day, int hour, int minute);

// The modification time of a memo's "meta.json" to the nanosecond, as the file system keeps it; nothing when
// it cannot be read. A rewrite within the same millisecond still shows.
std::optional<std::pair<qint64, qint64>> metaModified(const QString& dir);

// The ids the memo list's search finds among the listed memos, in its order; none for a query without terms.
QStringList sx(const QString& query);

// A reply list holding the descriptors in order, and a reply text: the shapes a Notes script answers in.
AppleEventDescriptor ls(const QList<AppleEventDescriptor>& items);
AppleEventDescriptor str(const QString& text);

} // namespace SelfTest
