#pragma once
// What the checks read back from the store's results: journal lines as JSON objects and their ids, and the
// ids of memo lists. None of these touch the disk.

#include "foundation/Item.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct SidebarEntry;

namespace SelfTest {

// The lines of a journal text: split at every line feed, empty pieces left out.
QStringList journalLines(const QString& text);
// One line read as a JSON document; nothing when it is not one or its top level is not an object.
std::optional<QJsonObject> journalLineObject(const QString& line);
// The "id" of a line object when it is a text.
std::optional<QString> journalLineID(const QJsonObject& object);
// The ids of a memo list, in list order.
QStringList memoIDs(const QList<Item>& items);
// The sidebar's rows as short words: "ask", "all", "pinned", "H:" + section (+ "(접힘)" when collapsed), "day",
// "folder", "stickies", "import:" + section; a run of days or of folders is written once.
QStringList kinds(const QList<SidebarEntry>& entries);

} // namespace SelfTest
