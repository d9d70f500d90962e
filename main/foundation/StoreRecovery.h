#pragma once
// What the store puts right after a kill or a full disk: the journal read past a broken line, and a memo's
// files brought to agree again after a write that was stopped midway.

#include "foundation/Store.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

namespace Store {

// writeMeta for a memo whose text was emptied: its text file goes in the same change, taken aside before the
// record is put in place and removed after it, so a kill between leaves a mark the next launch puts right.
WriteResult writeMetaWithoutText(const Item& item);
// Tests stop a write between two of its steps ("text taken aside", "record in place"), as a kill would.
inline std::function<void(const QString& step)> betweenWriteSteps;

// The journal's records, oldest first: each line that is a whole JSON object with an "id". A line that is
// not (one cut short by a kill, or by a full disk in an earlier release) is passed over without losing the
// lines after it, and a record glued onto its end is still found.
QList<QJsonObject> journalRecords(const QByteArray& bytes);
QList<QJsonObject> readJournal();

// What a write stopped by a kill left in a memo folder: its hidden temporaries go, and a text that may then
// disagree with "meta.json", the record, is written again from it (logged). True when anything was left.
bool putRightAfterKill(const QString& folder);
// The same for every memo folder: at launch, with the instance's lock held. Each folder is put right under
// the store's lock, so a write of this process is never taken for a stopped one.
void putRightWhatKillsLeft();

} // namespace Store
