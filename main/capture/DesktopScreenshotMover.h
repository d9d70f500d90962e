#pragma once
// Moves the screenshots lying on the Desktop into the chosen folder, never overwriting anything there,
// and points the memos taken from them at their new place.

#include <QList>
#include <QString>

#include <functional>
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
// Makes `to` when it is missing: the user has just chosen it. It never waits for a writer: a file that must
// be copied and is still being written to is not moved (a failure) and stays where it is.
Result move(const QString& from, const QString& to);
// Runs the step that takes a file out of its folder (its rename, or its removal once it is copied) and gives
// its result (0, or an error number): a watcher of that folder learns that the name is free again.
using Leaving = std::function<int(const std::function<int()>& step)>;

// Moves one screenshot into the folder the same way, without touching memos: its new path, or none (logged,
// the error number in `error`). The folder is never made here: one that is not there gets nothing. The file
// itself is never followed through a link, and only a regular file is copied.
std::optional<QString> moveFile(const QString& file, const QString& folder, const Leaving& leaving = {},
                                int* error = nullptr);
// The same for a file named in a folder held open (`dir`); the name holds no "/".
std::optional<QString> moveFileAt(int dir, const QString& name, const QString& folder,
                                  const Leaving& leaving = {}, int* error = nullptr);
// A file still written to is copied once it is left alone, and the original removed only once its copy holds
// every byte: a file still written to after a while stays where it is (a failure, not for want of room).
// Whether a move failed for want of room (then it is tried again later).
bool forWantOfRoom(int error);
// Puts right what moves across file systems left when their run ended (each is noted while it runs): a copy
// not yet in place is removed, and the original of one in place whole is removed where it is still the file
// copied. Nothing is ever removed for its name alone. How many copies were removed.
int finishCopiesCutShort();
// Tests make copies as on a file system without unnamed files: under a hidden name while they are written.
inline bool namedCopiesOnly = false;
// Tests stop a move across file systems at a step ("copying": the first bytes are written; "placed": the copy
// is in place and the original not yet removed), as a kill would.
inline std::function<void(const QString& step)> betweenSteps;
// Points the memos taken from moved files at their new places; how many were rewritten.
int pointMemos(const QList<Moved>& moved);

} // namespace DesktopScreenshotMover
