#pragma once
// Every question asked, answered or not, newest first and at most 20, in "ask-history.json" in the data
// folder. Nothing is kept in memory: each call reads the file.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct AskEntry {
    QString question;
    std::optional<QString> answer; // citations still "[id]"
    QStringList cited;
    std::optional<QString> status; // "ok", "error" or "noMatch"
    qint64 sentCount = 0;
    QString at; // ISO 8601 in UTC

    bool operator==(const AskEntry& other) const = default;
};

namespace AskHistory {

inline constexpr int maxEntries = 20;

QString url();
// The readable entries, newest first; an entry that cannot be read is passed over, not the whole list.
QList<AskEntry> load();
// Puts the entry first and keeps the newest 20. A file holding anything unreadable is kept aside under a
// time-stamped name before it is replaced; one that exists but cannot be read at all is left alone.
void add(const AskEntry& entry);

} // namespace AskHistory
