/*
 * Finds memo folders on disk and renames them. resolveDir follows recorded moves from an old path,
 * falls back to the index by id or by a hint taken from the folder name, and otherwise returns the
 * path it was given. tidyFolder renames a new-layout folder to the name it should have and records
 * the move so old paths still resolve. It then drops the index entry for the old path and removes
 * the old parent if it is now empty. removeIfEmpty deletes a folder holding nothing but
 * ".DS_Store", but never one of the roots.
 */
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/StorageMoves.h"
#include "foundation/Store.h"
#include "foundation/StoreRecovery.h"
#include "platform/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <sys/stat.h>

namespace Store {

QString resolveDir(const QString& dir, const std::optional<QString>& id) {
    if (dir.isEmpty() || exists(dir))
        return dir;
    QString current = dir;
    // At most eight hops, so a cycle in the recorded moves cannot loop forever.
    for (int step = 0; step < 8; ++step) {
        auto target = StorageMoves::shared().target(current);
        if (!target)
            target = StorageMoves::shared().target(QDir::cleanPath(current));
        if (!target)
            break;
        // The first target that exists wins; a chain that ends without one falls through to the
        // index lookup.
        if (exists(*target))
            return *target;
        current = *target;
    }
    std::optional<QString> found;
    if (id && !id->isEmpty()) {
        found = index().dirIfBuilt(*id, std::nullopt);
    } else {
        const ItemNames::IdHint hint = ItemNames::idHint(QFileInfo(dir).fileName());
        found = index().dirIfBuilt(hint.full, hint.shortID);
    }
    if (found && exists(*found))
        return *found;
    return dir;
}

QString moveFolder(const QString& from, const QString& to) {
    // A plain rename would silently replace an empty folder at the target.
    if (const int error = renameNoReplace(QFile::encodeName(from), QFile::encodeName(to)))
        return QString::fromLocal8Bit(std::strerror(error));
    // An empty string means the rename succeeded.
    return {};
}

Item tidyFolder(const Item& item) {
    const QString current = item.dir;
    if (!isInNewLayout(current))
        return item;
    const QString wanted = ItemNames::folder(item, false);
    if (wanted == current || !exists(current))
        return item;
    const QString target = freeFolder(item);
    // Returning here means the folder already has its free name, so there is nothing to move.
    if (target == current)
        return item;
    const QFileInfo from(current), to(target);
    const auto failed = [&](const QString& error) {
        log("storage: rename failed " + from.fileName() + " → " + to.fileName() + ": " + error);
        return item;
    };
    if (!QDir().mkpath(to.absolutePath()))
        return failed(QStringLiteral("could not create the folder ") + to.absolutePath());
    // What a stopped write left does not move along.
    putRightAfterKill(current);
    if (const QString error = moveFolder(current, target); !error.isEmpty())
        return failed(error);
    // Recording the move lets resolveDir still find the memo from its old path.
    StorageMoves::shared().add(current, target);
    StorageMoves::shared().saveAfterMove();
    index().remove(current);
    // The parent left behind goes only if it is now empty.
    removeIfEmpty(from.absolutePath());
    log("storage: renamed " + from.fileName() + " → " + QFileInfo(to.absolutePath()).fileName() + "/" +
        to.fileName());
    return item.with(target);
}

void removeIfEmpty(const QString& dir) {
    const QString path = QDir::cleanPath(dir);
    QStringList kept = newRoots();
    kept << QDir::cleanPath(dataDir()) << QDir::cleanPath(itemsRoot());
    for (const QString& root : kept)
        if (path == QDir::cleanPath(root))
            return;
    // A link (to a folder elsewhere) is not one of ours to empty: its ".DS_Store" is not ours either.
    struct stat info {};
    // lstat reports a link itself rather than its target, so a link to a folder is left alone.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    const QStringList entries =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& entry : entries)
        if (entry != QLatin1String(".DS_Store"))
            return;
    // ".DS_Store" is the only entry left by now, so removing it leaves the folder empty for rmdir.
    QFile::remove(path + "/.DS_Store");
    ::rmdir(QFile::encodeName(path).constData());
}

} // namespace Store
