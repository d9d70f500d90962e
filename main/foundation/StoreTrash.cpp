/*
 * Marks stored items as removed and moves their folders to the system Trash. trash holds the store
 * lock throughout. It rewrites the item's meta with a removal time and passes the stored item to
 * appendLine. It records note and sticky identifiers as sorted tombstones in the shared state,
 * then moves the folder through the given mover or moveToTrash. isGone answers from the meta on
 * disk alone: a missing meta file counts as gone, and a readable one counts as gone once it
 * carries a removal time.
 */
#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Store.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace Store {

namespace {

// An absent list starts empty. A value already present is not appended again, and the list is
// re-sorted on every call so stored tombstones stay in order.
void addTombstone(std::optional<QStringList>& list, const QString& value) {
    QStringList values = list.value_or(QStringList());
    if (!values.contains(value))
        values.append(value);
    std::sort(values.begin(), values.end());
    list = values;
}

} // namespace

std::optional<QString> moveToTrash(const QString& dir) {
    // Without the XDG data folder Qt would "trash" into the current folder and report success.
    QDir().mkpath(Paths::dataHome());
    QFile folder(dir);
    // A failure with an empty error string still yields a message, so callers can always treat a
    // returned value as an error.
    if (!folder.moveToTrash())
        return folder.errorString().isEmpty() ? QStringLiteral("could not move to the Trash")
                                              : folder.errorString();
    return std::nullopt;
}

bool trash(const Item& item, const QDateTime& at, const TrashMover& mover) {
    std::lock_guard guard(lock());
    const QString folder = resolveDir(resolveDir(item.dir, item.id), item.id);
    auto read = readMetaRaw(folder);
    // Only a missing or unreadable meta returns false. Every later path returns true, even when
    // the move to the Trash fails.
    if (!read) {
        log("trash: " + item.id + " has no meta, nothing to do");
        return false;
    }
    read->removedAt = isoString(at);
    const WriteResult written = writeMeta(*read);
    const Item& stored = written.item;
    appendLine(stored);
    if (stored.kind == ItemKind::note && stored.notesId)
        updateState([&](State& state) { addTombstone(state.notesRemoved, *stored.notesId); });
    if (stored.kind == ItemKind::sticky && stored.stickyFile)
        updateState([&](State& state) { addTombstone(state.stickiesRemoved, *stored.stickyFile); });

    const QString place = resolveDir(stored.dir, stored.id);
    // An empty result means the folder left. On failure the removal mark written above stays, so
    // the item is marked removed yet still on disk.
    const auto error = mover ? mover(place) : moveToTrash(place);
    if (!error) {
        log("trash: " + stored.id + " moved to Trash");
        // Without its mark on disk the memo must not stay listed from the index either.
        if (!written.ok())
            index().remove(stored.dir);
    } else {
        log("trash: " + stored.id + " marked removed but could not move to Trash: " + *error);
    }
    return true;
}

bool isGone(const Item& item) {
    const QString first = resolveDir(item.dir, item.id);
    // A meta file that exists but cannot be read counts as still present, not gone.
    if (!QFile::exists(first + "/" + ItemFile::meta))
        return true;
    auto read = readMetaRaw(resolveDir(first, item.id));
    if (!read)
        return false;
    return read->removedAt.has_value();
}

} // namespace Store
