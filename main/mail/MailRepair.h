#pragma once
// Older versions marked the memos of a summary as sent even when its delivery failed and the mail was only
// parked in the outbox. At launch those parked summaries are found again (older file format: no kind tag,
// a failed route as the reason) and the memos marked at the file's time lose their mark, so the next
// summary takes them again. Each file is handled once.

#include "foundation/Store.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace MailRepair {

// How far a memo's digestedAt may lie before and after the time in the file's name, in seconds.
inline constexpr double windowFrom = -1.0;
inline constexpr double windowTo = 5.0;

struct Requeued {
    QString file;
    QStringList itemIds;
    bool operator==(const Requeued& other) const = default;
};

QList<Requeued> requeueFailedDigests(const QString& outbox = Store::outboxDir());

} // namespace MailRepair
