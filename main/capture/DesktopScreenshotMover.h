#pragma once
// Moves the screenshots lying on the Desktop into the chosen folder, never overwriting anything there,
// and points the memos taken from them at their new place.

#include <QList>
#include <QString>

#include <optional>

namespace DesktopScreenshotMover {

struct Moved {
    QString from;
    QString to;
    bool operator==(const Moved&) const = default;
};

struct Result {
    QList<Moved> moved;
    int failed = 0;
    int memosUpdated = 0;
};

// The regular screenshot files directly inside a folder (no links), sorted by name.
QStringList candidates(const QString& folder);
int count(const QString& folder);
// A path in the folder for the name that does not exist yet: the name itself, else "base 2.ext",
// "base 3.ext"…
QString uniqueDestination(const QString& name, const QString& folder);
// Makes `to` when it is missing: the user has just chosen it.
Result move(const QString& from, const QString& to);
// Moves one screenshot into the folder the same way, without touching memos: its new path, or none (logged).
// The folder is never made here: one that is not there gets nothing.
std::optional<QString> moveFile(const QString& file, const QString& folder);
// Points the memos taken from moved files at their new places; how many were rewritten.
int pointMemos(const QList<Moved>& moved);

} // namespace DesktopScreenshotMover
